// SPDX-License-Identifier: MIT
#include "other_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kovra::test {
namespace {

// Runs calls in forked children, so that the user id or the library's one instance can differ from
// the test's own, and brings the results back over pipes. outcome_unprivileged reads its child's
// report to the end and rebuilds an Outcome from it. PortHolder keeps its child alive from
// constructor to destructor: one pipe reports whether the port is held, and closing the other
// tells the child to let go.
constexpr uid_t kNobody = 65534;

// Continues after short writes and signals. Other errors end it silently, and the reader notices
// them by the missing bytes.
void write_whole(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += n;
        size -= static_cast<size_t>(n);
    }
}

// The end comes only when every copy of the write end is closed, which is why both processes close
// the pipe ends they do not use.
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The child's report: a header, then the reason's text up to the end.
struct Report {
    int dropped;  // 0: could not run unprivileged; the text says why
    int result;
    int error;
};

}  // namespace

std::optional<Outcome> outcome_unprivileged(const std::function<int()>& call, std::string& why_not) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(out[0]);
        // Dropped starts as 1 because a child that was not started as root has no privileges to
        // give up.
        Report report{1, 0, 0};
        std::string text;
        // The user id goes last: once it is changed, the process may no longer set its groups or
        // group id.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            report.dropped = 0;
            text = std::string("cannot drop to uid 65534: ") + std::strerror(errno);
        } else {
            const Outcome got = outcome_of(call);
            report.result = got.result;
            report.error = got.error;
            text = got.reason;
        }
        write_whole(out[1], &report, sizeof report);
        write_whole(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // Read before reaping: a child blocked on a full pipe would never exit if the parent waited
    // for it first.
    const std::string received = read_to_end(out[0]);
    ::close(out[0]);
    reap(pid);
    // A child that died in the call is the call's failure, not a reason to skip.
    if (received.size() < sizeof(Report)) return Outcome{-99, 0, "the child ended without a report"};
    Report report;
    std::memcpy(&report, received.data(), sizeof report);
    const std::string text = received.substr(sizeof report);
    if (!report.dropped) {
        why_not = text;
        return std::nullopt;
    }
    return Outcome{report.result, report.error, text};
}

PortHolder::PortHolder(const std::function<bool()>& take) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const char held = take() ? 1 : 0;
        write_whole(ready[1], &held, 1);
        // Holds until the parent closes its end.
        (void)read_to_end(release[0]);
        // Explicit because _exit runs no destructors or exit handlers.
        KOVRA_DestruirInterface();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_.reset(release[1]);
    pollfd p{ready[0], POLLIN, 0};
    char held = 0;
    // holding_ stays false if take failed, if 10 s pass, or if the child died, since read then
    // returns 0.
    if (::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &held, 1) == 1) holding_ = held == 1;
    ::close(ready[0]);
}

PortHolder::~PortHolder() {
    // Must come before the reap: the child exits only after this end closes, so waiting first
    // would never return.
    release_.reset();
    if (pid_ > 0) reap(pid_);
}

}  // namespace kovra::test
