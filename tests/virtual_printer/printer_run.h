/* SPDX-License-Identifier: MIT */
// The virtual_printer program run by a test: linked into the test's working
// directory, its standard error (trace, messages) kept in a file there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class PrinterRun {
public:
    // Starts virtual_printer with `args` plus --link DIR/NAME and waits until
    // the link is there; throws when it does not come.
    PrinterRun(const std::string& dir, const std::string& name, const std::vector<std::string>& args);
    ~PrinterRun();  // SIGTERM, if it still runs
    PrinterRun(const PrinterRun&) = delete;
    PrinterRun& operator=(const PrinterRun&) = delete;

    // The link's path: what the host opens.
    const std::string& link() const { return link_; }
    // What it wrote on standard error so far.
    std::string errors() const;
    // Its exit status once it has ended by itself, waiting up to `limit`;
    // nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string link_;
    std::string errors_path_;
};

}  // namespace kovra::test
