// virtual_printer: an emulated printer on a pseudo-terminal, for development
// and tests without a printer. See --help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "options.h"
#include "printer_engine.h"

namespace {

std::atomic<kovra::vp::VirtualPrinter*> g_printer{nullptr};

extern "C" void on_stop_signal(int) {
    if (auto* p = g_printer.load()) p->request_stop();
}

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
struct StopSignals {
    explicit StopSignals(kovra::vp::VirtualPrinter& printer) {
        g_printer.store(&printer);
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    ~StopSignals() {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        g_printer.store(nullptr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto cl =
        kovra::vp::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!cl) {
        std::fprintf(stderr, "virtual_printer: %s\nTry 'virtual_printer --help'.\n", error.c_str());
        return 2;
    }
    if (cl->help) {
        std::fputs(kovra::vp::usage_text().c_str(), stdout);
        return 0;
    }

    kovra::vp::Options options = cl->options;
    options.keep_log = false;
    if (cl->trace) {
        options.trace = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    }

    signal(SIGPIPE, SIG_IGN);
    try {
        kovra::vp::VirtualPrinter printer(std::move(options));
        LinkGuard link;
        if (!cl->link_path.empty()) {
            if (!make_link(cl->link_path, printer.slave_path(), error)) {
                std::fprintf(stderr, "virtual_printer: %s\n", error.c_str());
                return 1;
            }
            link.link = cl->link_path;
            link.target = printer.slave_path();
        }
        StopSignals signals(printer);

        // The first line is the contract with scripts: the path to open.
        std::printf("%s\n", printer.slave_path().c_str());
        std::fflush(stdout);

        printer.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "virtual_printer: %s\n", e.what());
        return 1;
    }
    return 0;
}
