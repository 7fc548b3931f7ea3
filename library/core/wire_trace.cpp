#include "wire_trace.h"

namespace kovra {

// Not yet written: tracing stays off.
std::shared_ptr<WireTrace> WireTrace::from_environment() noexcept { return nullptr; }

}  // namespace kovra
