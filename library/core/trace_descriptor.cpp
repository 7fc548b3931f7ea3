#include "trace_descriptor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "trace_line.h"

namespace kovra {
namespace {

std::string now_stamp() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return trace_stamp(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A write to a pipe or socket nobody reads raises SIGPIPE, whose default
// action ends the application. Blocked for this thread and taken back if
// this write raised it, so the write just fails with EPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && errno == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

DescriptorTrace::DescriptorTrace(UniqueFd fd) noexcept : fd_(std::move(fd)) {
    struct stat st {};
    pipe_ = fstat(fd_.get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

void DescriptorTrace::written(std::span<const unsigned char> bytes) noexcept {
    transfer("host>printer", host_, bytes);
}

void DescriptorTrace::read(std::span<const unsigned char> bytes) noexcept {
    transfer("printer>host", printer_, bytes);
}

void DescriptorTrace::transfer(std::string_view direction, TraceAnnotator& annotator,
                               std::span<const unsigned char> bytes) noexcept {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    try {
        emit(transfer_line(now_stamp(), direction, bytes, annotator.annotate(bytes)));
    } catch (...) {
        fd_.reset();  // out of memory: stop rather than trace half of the line
    }
}

void DescriptorTrace::event(std::string_view text) noexcept {
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    try {
        emit(event_line(now_stamp(), text));
    } catch (...) {
        fd_.reset();
    }
}

void DescriptorTrace::emit(std::string line) noexcept {
    line += '\n';
    ssize_t n;
    if (pipe_) {
        n = write_without_sigpipe(fd_.get(), line.data(), line.size());
    } else {
        do {
            n = ::write(fd_.get(), line.data(), line.size());
        } while (n < 0 && errno == EINTR);
    }
    // A line cut short is not finished with a second write: another
    // process appending to the same file could land in between.
    if (n != static_cast<ssize_t>(line.size())) fd_.reset();
}

}  // namespace kovra
