// The wire trace that writes to a descriptor: a file opened for appending,
// or a copy of standard error. Each line goes out whole in one write(2),
// under a mutex, since the link's threads trace concurrently. The first
// write that fails closes the descriptor and the trace goes quiet: tracing
// never holds up or breaks the link.
#pragma once

#include <mutex>
#include <string>

#include "trace_annotator.h"
#include "unique_fd.h"
#include "wire_trace.h"

namespace kovra {

class DescriptorTrace final : public WireTrace {
public:
    explicit DescriptorTrace(UniqueFd fd) noexcept;

    void written(std::span<const unsigned char> bytes) noexcept override;
    void read(std::span<const unsigned char> bytes) noexcept override;
    void event(std::string_view text) noexcept override;

private:
    void transfer(std::string_view direction, TraceAnnotator& annotator,
                  std::span<const unsigned char> bytes) noexcept;
    // Under mutex_.
    void emit(std::string line) noexcept;

    std::mutex mutex_;
    UniqueFd fd_;
    bool pipe_ = false;  // a write may raise SIGPIPE
    TraceAnnotator host_{true};
    TraceAnnotator printer_{false};
};

}  // namespace kovra
