// SPDX-License-Identifier: MIT
#include "trace/wire_trace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "trace/trace_descriptor.h"
#include "trace/trace_file.h"

namespace kovra {
namespace {

using Output = DescriptorTrace::Output;

// Standard error as it is now: a descriptor 2 that the application closes
// and reuses later (for the port, say) never receives the trace. Writes to
// it must not wait, yet O_NONBLOCK on the application's own descriptor would
// change its standard error too: a pipe or terminal is opened afresh, which
// gives the trace a file description of its own.
UniqueFd standard_error(Output& output) {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return UniqueFd();
    if (S_ISREG(st.st_mode)) {
        output = Output::nonblocking;  // a regular file never makes a write wait
        return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    }
    if (S_ISSOCK(st.st_mode)) {
        output = Output::socket;
        return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    }
    UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) {
        output = Output::nonblocking;
        return own;
    }
    output = Output::poll_first;  // no /proc: the shared description, looked at before each line
    return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::shared_ptr<WireTrace> WireTrace::from_environment() noexcept {
    // Not in a setuid or setgid program: the variable would let any user
    // create files where only the program's owner may.
    const char* name = secure_getenv("KOVRA_TRACE");
    if (name == nullptr || *name == '\0') return nullptr;
    Output output = Output::nonblocking;
    UniqueFd fd = std::strcmp(name, "-") == 0 ? standard_error(output) : open_trace_file(name);
    if (!fd) return nullptr;
    if (std::strcmp(name, "-") != 0) {
        struct stat st {};
        if (fstat(fd.get(), &st) == 0 && S_ISSOCK(st.st_mode)) output = Output::socket;
    }
    try {
        return std::make_shared<DescriptorTrace>(std::move(fd), output);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kovra
