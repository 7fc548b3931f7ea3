/* SPDX-License-Identifier: MIT */
// A fresh temporary working directory for the duration of a test; the
// library reads and writes KOVRA.ini and ports.ini there.
#pragma once

#include <string>

namespace kovra::test {

// KOVRA.ini naming `port` ("COM1", "COMX") and `speed` ("9600"), as the
// library writes it; tests/config/settings_file_test.cpp pins the format.
std::string settings_text(const std::string& port, const std::string& speed);

class WorkDir {
public:
    WorkDir();   // creates the directory and changes into it
    ~WorkDir();  // changes back and removes it with its contents
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return path_; }
    void write_file(const std::string& name, const std::string& contents) const;
    // Contents of a file, or nullopt-like empty + false when missing.
    bool read_file(const std::string& name, std::string& contents) const;
    // ports.ini naming the given device paths on lines 1 and 2.
    void write_ports_ini(const std::string& comx, const std::string& comy = "") const;
    // KOVRA.ini naming `port` and `speed` (settings_text).
    void write_settings(const std::string& port, const std::string& speed) const;

private:
    std::string path_;
    std::string previous_;
};

}  // namespace kovra::test
