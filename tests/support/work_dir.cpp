// SPDX-License-Identifier: MIT
#include "work_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovra::test {

// Gives a test a current directory of its own and fills in the ini files there. The constructor
// remembers the old directory and moves into a new one; the destructor goes the other way. Since
// the current directory belongs to the whole process, WorkDir objects whose lifetimes overlap must
// be destroyed in reverse order.
std::string settings_text(const std::string& port, const std::string& speed) {
    return "[PORTA]\n[" + port + "]\n\n[VELOCIDADE]\n[" + speed + "]\n";
}

WorkDir::WorkDir() {
    previous_ = std::filesystem::current_path().string();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so path_ is taken from tmpl afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    std::filesystem::current_path(path_);
}

WorkDir::~WorkDir() {
    std::error_code ec;
    // Moves out before deleting; the error_code forms keep a file system failure from throwing out
    // of the destructor.
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

void WorkDir::write_file(const std::string& name, const std::string& contents) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + name);
}

bool WorkDir::read_file(const std::string& name, std::string& contents) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    contents = s.str();
    return true;
}

void WorkDir::write_ports_ini(const std::string& comx, const std::string& comy) const {
    write_file("ports.ini", comx + "\n" + comy + (comy.empty() ? "" : "\n"));
}

void WorkDir::write_settings(const std::string& port, const std::string& speed) const {
    write_file("KOVRA.ini", settings_text(port, speed));
}

}  // namespace kovra::test
