// SPDX-License-Identifier: MIT
// scripts/demo-run.sh against this build: the lines a newcomer is meant to
// see, and nothing left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Processes whose working directory is (or was) under `dir`.
std::vector<std::string> processes_in(const std::string& dir) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    for (dirent* e; (e = ::readdir(proc)) != nullptr;) {
        // Process directories in /proc are named by number, so entries such as "self" or "meminfo"
        // are passed over.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char target[4096];
        const std::string link = std::string("/proc/") + e->d_name + "/cwd";
        // readlink() adds no terminator, so one byte is held back for it. A process that has
        // exited meanwhile, or whose link may not be read, gives -1 and is skipped.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // A prefix match also finds subdirectories, and a removed directory, whose link text gets
        // " (deleted)" appended.
        if (std::string(target).starts_with(dir)) found.push_back(e->d_name);
    }
    ::closedir(proc);
    return found;
}

TEST(Demo, RunsEveryStepAndCleansUp) {
    const std::string bin = kovra::test::program_path("");
    const auto r = kovra::test::run_process("/bin/bash", {KOVRA_DEMO_SCRIPT, bin}, "", 45s);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;

    // Each line is searched for on its own, so their order is not checked. The payload shows up in
    // both notations: 72 101 108 108 111 in decimal is 48 65 6C 6C 6F in hex, five bytes.
    for (const char* line : {
             // byte_sender's bytes reached the printer as the probe frame (in
             // one read or several), and it answered.
             "| Selecionada COMX\n",
             "  frame[2A 34 36]\n",
             "printer>host 06  ACK\n",
             "| Criando instancia da interface retornou: 1\n",
             "| Interface destruida\n",
             "| Dados serão enviados (apos encapsulados): 72 101 108 108 111 \n",
             "| Retorno do Enviar Dados: 1\n",
             "| Callback  recebeu size= 5\n",
             "| Dados=72 101 108 108 111 \n",
             "reply[48 65 6C 6C 6F] 1/3\n",
             "ACK of the reply\n",
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Retorno do Abrir: -1"), std::string::npos) << r.out;

    // From "=== Setting up in /tmp/x ===" this cuts out "/tmp/x".
    const std::string key = "=== Setting up in ";
    const auto at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto end = r.out.find(" ===", at + key.size());
    const std::string work = r.out.substr(at + key.size(), end - at - key.size());
    // An empty path would make the checks below meaningless: stat() fails on it, and every working
    // directory starts with it.
    ASSERT_FALSE(work.empty());
    struct stat st{};
    EXPECT_NE(::stat(work.c_str(), &st), 0) << work << " was not removed";
    EXPECT_TRUE(processes_in(work).empty()) << "processes left running in " << work;
}

TEST(Demo, RefusesAWrongBinDirectory) {
    const auto r = kovra::test::run_process("/bin/bash", {KOVRA_DEMO_SCRIPT, "/nonexistent"}, "", 10s);
    // Empty output shows that the script stopped before announcing its setup.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
