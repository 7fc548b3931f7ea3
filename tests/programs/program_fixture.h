/* SPDX-License-Identifier: MIT */
// What the program tests share: a working directory whose KOVRA.ini and
// ports.ini lead to an emulated printer on COMX, and the expected texts.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_bytes.h"
#include "printer_engine.h"
#include "process.h"
#include "work_dir.h"

namespace kovra::test {

// "%d " for each byte, as the programs list them.
inline std::string byte_list(const Bytes& bytes, bool as_signed) {
    std::string out;
    for (unsigned char b : bytes)
        out += std::to_string(as_signed ? static_cast<int>(static_cast<signed char>(b)) : static_cast<int>(b)) + " ";
    return out;
}

// One pass of the reply loop that found an announcement.
inline std::string reply_block(int announced, const Bytes& fetched) {
    return "Callback  recebeu size= " + std::to_string(announced) + "\nRecebido retorno com " +
           std::to_string(fetched.size()) + " bytes\nDados=" + byte_list(fetched, false) + "\n\n";
}

// True while the child has not ended; does not reap it.
inline bool still_running(int pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

class ProgramTest : public testing::Test {
protected:
    // An emulated printer behind COMX at 9600, named by both files.
    vp::VirtualPrinter& start_printer(vp::Options options) {
        printer_ = std::make_unique<vp::VirtualPrinter>(std::move(options));
        printer_->start();
        use_comx(printer_->slave_path());
        return *printer_;
    }
    void use_comx(const std::string& device) const {
        wd_.write_ports_ini(device);
        wd_.write_settings("COMX", "9600");
    }
    RunningProcess start(const std::string& program, const std::vector<std::string>& args = {}) const {
        return RunningProcess(program_path(program), args, wd_.path());
    }
    ProcessResult run(const std::string& program, const std::vector<std::string>& args = {}) const {
        return run_process(program_path(program), args, wd_.path(), std::chrono::seconds(20));
    }

    WorkDir wd_;
    std::unique_ptr<vp::VirtualPrinter> printer_;
};

}  // namespace kovra::test
