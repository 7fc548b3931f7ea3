/* SPDX-License-Identifier: MIT */
// A working directory and a pseudo-terminal for a failing call, with the
// placeholders that the expected reasons use: {dir} (the directory, as the
// library sees it) and {pty} (the slave's path).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovra.h"
#include "pty.h"
#include "work_dir.h"

namespace kovra::test {

struct Scene {
    WorkDir dir;
    Pty pty;
    const std::string dir_path = std::filesystem::canonical(dir.path()).string();

    void write(const std::string& name, const std::string& contents) const {
        dir.write_file(name, contents);
    }
    void settings(const std::string& port, const std::string& speed = "9600") const {
        dir.write_settings(port, speed);
    }
    // KOVRA.ini naming COMX, and ports.ini naming `device` for it.
    void comx(const std::string& device) const {
        settings("COMX");
        dir.write_ports_ini(device);
    }
    const char* device() const { return pty.slave_path().c_str(); }
    void open_instance() const {
        ASSERT_EQ(KOVRA_ConfigurarPorta(device(), 9600, nullptr), 1) << KOVRA_UltimoErro();
    }

    std::string expand(std::string text) const {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", dir_path},
                                         {"{pty}", pty.slave_path()}}) {
            for (auto at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }
};

}  // namespace kovra::test
