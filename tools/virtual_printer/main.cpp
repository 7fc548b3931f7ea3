// SPDX-License-Identifier: MIT
// virtual_printer: an emulated printer on a pseudo-terminal, for development
// and tests without a printer. See --help.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kovra.h"
#include "link_lock.h"
#include "options.h"
#include "printer_engine.h"
#include "recording.h"
#include "replay_engine.h"

namespace {

using kovra::vp::ReplayPrinter;
using kovra::vp::VirtualPrinter;

constexpr int kCannotServe = 1;  // no pseudo-terminal, or no link
constexpr int kBadInput = 2;     // wrong command line, or not a trace

// --background: where the serving child says it is ready; -1 otherwise.
int g_ready_fd = -1;

std::atomic<VirtualPrinter*> g_printer{nullptr};
std::atomic<ReplayPrinter*> g_replay{nullptr};

extern "C" void on_stop_signal(int) {
    // A printer started on the same link meanwhile waits for this one.
    kovra::vp::LinkLock::mark_leaving();
    if (auto* p = g_printer.load()) p->request_stop();
    if (auto* r = g_replay.load()) r->request_stop();
}

void say(const std::string& text) { std::fprintf(stderr, "virtual_printer: %s\n", text.c_str()); }

// Makes `link` point at `target`. An existing symlink is replaced (a stale
// one from an earlier run); any other file is left alone.
bool make_link(const std::string& link, const std::string& target, std::string& error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + " exists and is not a symlink";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = "cannot create " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Removes the link at the end, but only while it still points at our slave.
struct LinkGuard {
    std::string link;
    std::string target;
    ~LinkGuard() {
        if (link.empty()) return;
        char buf[4096];
        const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n < 0) return;
        buf[n] = '\0';
        if (target == buf) unlink(link.c_str());
    }
};

// Routes SIGINT and SIGTERM to the printer for as long as it exists.
template <typename Printer>
struct StopSignals {
    StopSignals(std::atomic<Printer*>& slot, Printer& printer) : slot_(slot) {
        slot_.store(&printer);
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    ~StopSignals() {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        slot_.store(nullptr);
    }
    std::atomic<Printer*>& slot_;
};

// Links, announces and runs a printer; the exit status.
template <typename Printer>
int serve(Printer& printer, std::atomic<Printer*>& slot, const std::string& link_path) {
    LinkGuard link;
    if (!link_path.empty()) {
        std::string error;
        if (!make_link(link_path, printer.slave_path(), error)) {
            say(error);
            return kCannotServe;
        }
        link.link = link_path;
        link.target = printer.slave_path();
    }
    StopSignals<Printer> signals(slot, printer);

    // The first line is the contract with scripts: the path to open. In the
    // background it goes to the waiting parent, and only once the printer
    // is about to read the line, so whatever the host sends from then on is
    // answered.
    const std::string first = printer.slave_path() + "\n";
    if (g_ready_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_ready_fd, first.data(), first.size());
        ::close(g_ready_fd);
        g_ready_fd = -1;
    } else {
        std::fputs(first.c_str(), stdout);
        std::fflush(stdout);
    }

    printer.run();
    kovra::vp::LinkLock::mark_leaving();
    if constexpr (std::is_same_v<Printer, ReplayPrinter>) return printer.exit_status();
    return 0;
}

// --background: forks; the parent waits until the child serves, prints the
// path and the child's process id and returns 0, or returns the child's
// status when it ended without serving. Returns -1 in the child.
int split_into_background() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        say(std::string("pipe failed: ") + std::strerror(errno));
        return kCannotServe;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        say(std::string("fork failed: ") + std::strerror(errno));
        return kCannotServe;
    }
    if (child == 0) {
        ::close(ready[0]);
        g_ready_fd = ready[1];
        setsid();  // no longer in the shell's job: its Ctrl-C and hang-up are not ours
        // Standard output closed for the caller: `$(virtual_printer --background)`
        // returns as soon as the parent is done. Standard error stays (--trace).
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        return -1;
    }
    ::close(ready[1]);
    std::string path;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n > 0) {
            path.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(ready[0]);
    if (path.empty() || path.back() != '\n') {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : kCannotServe;
    }
    std::printf("%s%ld\n", path.c_str(), static_cast<long>(child));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto cl =
        kovra::vp::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!cl) {
        std::fprintf(stderr, "virtual_printer: %s\nTry 'virtual_printer --help'.\n", error.c_str());
        return kBadInput;
    }
    if (cl->help) {
        std::fputs(kovra::vp::usage_text().c_str(), stdout);
        return 0;
    }
    if (cl->version) {
        std::printf("virtual_printer (libkovra) %s\n", KOVRA_Versao());
        return 0;
    }

    std::function<void(const std::string&)> trace;
    if (cl->trace) trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    std::optional<kovra::vp::Recording> recording;
    if (!cl->replay.file.empty()) {
        recording = kovra::vp::load_recording(cl->replay.file, error, cl->replay.pid);
        if (!recording) {
            say(error);
            return kBadInput;
        }
    }

    if (cl->background) {
        if (const int status = split_into_background(); status >= 0) return status;
    }

    signal(SIGPIPE, SIG_IGN);
    try {
        // Held until the link is gone again: two printers never share one.
        const auto lock = cl->link_path.empty() ? std::nullopt
                                                : kovra::vp::LinkLock::take(cl->link_path, error);
        if (!cl->link_path.empty() && !lock) {
            say(error);
            return kCannotServe;
        }
        if (recording) {
            ReplayPrinter printer(std::move(*recording), cl->replay, trace, say);
            return serve(printer, g_replay, cl->link_path);
        }
        kovra::vp::Options options = cl->options;
        options.keep_log = false;
        options.trace = trace;
        VirtualPrinter printer(std::move(options));
        return serve(printer, g_printer, cl->link_path);
    } catch (const std::exception& e) {
        say(e.what());
        return kCannotServe;
    }
}
