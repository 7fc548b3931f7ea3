#include "wire_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "trace_descriptor.h"

namespace kovra {

std::shared_ptr<WireTrace> WireTrace::from_environment() noexcept {
    const char* name = std::getenv("KOVRA_TRACE");
    if (name == nullptr || *name == '\0') return nullptr;
    // Standard error as it is now: a descriptor 2 that the application
    // closes and reuses later (for the port, say) never receives the trace.
    UniqueFd fd(std::strcmp(name, "-") == 0
                    ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                    : ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return nullptr;
    try {
        return std::make_shared<DescriptorTrace>(std::move(fd));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kovra
