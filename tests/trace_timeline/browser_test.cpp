// SPDX-License-Identifier: MIT
// The page as a person sees it, in a real headless Chromium: a session
// against virtual_printer --chaos with a fixed seed, whose truth the test
// knows (its own sends' results, and the printer's trace, which names each
// NAK and reply it sent), drawn by trace_timeline from one file that holds
// both sides of the line. Skipped where no browser runs, and
// in the sanitizer builds, where it would test the same page again slowly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovra.h"
#include "printer_run.h"
#include "process.h"
#include "work_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra::test::PrinterRun;
using kovra::test::program_path;
using kovra::test::run_process;
using kovra::test::WorkDir;

// KOVRA_CHROMIUM, else chromium on PATH; empty when there is none.
std::string chromium() {
    const char* given = std::getenv("KOVRA_CHROMIUM");
    if (given && *given) return access(given, X_OK) == 0 ? given : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/chromium";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// One headless Chromium run on a page, with a profile of its own; what it
// printed on standard output.
std::string browse(const std::string& browser, const WorkDir& dir, const std::string& profile,
                   const std::vector<std::string>& what, const std::string& page) {
    // Chromium refuses to start as root with its sandbox on; nobody else
    // needs it off.
    std::string command = std::string("exec \"$0\" --headless ") + (geteuid() == 0 ? "--no-sandbox " : "") +
                          "--disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--user-data-dir=" + dir.path() + "/" + profile;
    for (const auto& w : what) command += " " + w;
    command += " file://" + dir.path() + "/" + page + " 2>/dev/null";
    const auto r = run_process("/bin/sh", {"-c", command, browser}, dir.path(), 90s);
    EXPECT_EQ(r.status, 0) << "chromium " << page;
    return r.out;
}

// The value of attribute `name` on the first element that has it after `from`.
std::string attribute(const std::string& dom, const std::string& name, size_t from = 0) {
    const std::string key = " " + name + "=\"";
    const size_t at = dom.find(key, from);
    if (at == std::string::npos) return "(none)";
    const size_t start = at + key.size();
    return dom.substr(start, dom.find('"', start) - start);
}

// The numbers of the summary's cells data-count="..." in one table row.
std::string row_counts(const std::string& row) {
    std::string out;
    for (const char* name : {"exchanges", "failed-sends", "naks", "frames-host", "frames-printer"}) {
        const std::string key = std::string("data-count=\"") + name + "\">";
        const size_t at = row.find(key);
        if (!out.empty()) out += "/";
        out += at == std::string::npos ? "?" : row.substr(at + key.size(), row.find('<', at) - at - key.size());
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The truth from the printer's own trace: what it says it sent and took.
struct Truth {
    long naks = 0, frames_host = 0, frames_printer = 0;
};
Truth printer_truth(const std::string& trace) {
    Truth t;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t meaning = line.find("  ");
        const std::string words = meaning == std::string::npos ? "" : line.substr(meaning + 2);
        if (line.find(" printer>host ") != std::string::npos) {
            t.naks += words.starts_with("NAK");
            t.frames_printer += static_cast<long>(occurrences(words, "reply["));
        } else if (line.find(" host>printer ") != std::string::npos) {
            t.frames_host += static_cast<long>(occurrences(words, "frame[") + occurrences(words, "bad frame"));
        }
    }
    return t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TimelineInBrowser, ShowsTheCountsOfAChaosSession) {
#ifdef KOVRA_SANITIZED
    GTEST_SKIP() << "the browser test runs in the build without sanitizers: the page is the same";
#endif
    const std::string browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "no browser: /usr/bin/chromium (or $KOVRA_CHROMIUM) is not there";

    WorkDir dir;
    const std::string both = dir.path() + "/both.log";
    long sends = 0, failed = 0;
    {
        PrinterRun printer(dir.path(), "vp.tty",
                           {"--reply", "echo", "--trace", "--chaos", "11", "--chaos-rates",
                            "nak=0.45,noise=0.2,flip=0.1,drop=0.05,truncate=0.08,dup_ack=0.2,"
                            "back_to_back=0.2,repeat=0.3,pause=0.05"});
        setenv("KOVRA_TRACE", both.c_str(), 1);
        ASSERT_EQ(KOVRA_ConfigurarPorta(printer.link().c_str(), 115200, nullptr), 1) << KOVRA_UltimoErro();
        unsetenv("KOVRA_TRACE");
        unsigned char reply[LINK_BUFFER_SIZE];
        for (int i = 0; i < 40; ++i) {
            char command[32];
            std::snprintf(command, sizeof command, "VENDA %03d ITEM", i);
            ++sends;
            failed += KOVRA_EnviarComando(command) != 1;
            while (KOVRA_ObterRetorno(reply, sizeof reply, 0) > 0) {
            }
        }
        KOVRA_DestruirInterface();
        // Its trace is whole once it has seen the host go.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (printer.errors().find("the host closed the line") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            usleep(10'000);
        dir.write_file("printer.log", printer.errors());
    }
    std::ofstream(both, std::ios::app) << read_file(dir.path() + "/printer.log");
    const Truth truth = printer_truth(read_file(dir.path() + "/printer.log"));
    ASSERT_GT(failed, 0) << "the seed should make some send meet three NAKs";
    ASSERT_GT(truth.frames_printer, 40) << "replies sent again, split and cut should be there";

    const auto made = run_process("/bin/sh", {"-c", "exec \"$0\" both.log -o both.html 2>&1",
                                               program_path("trace_timeline")}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out;
    auto counts = [&](long k) {
        return std::to_string(k * sends) + "/" + std::to_string(k * failed) + "/" + std::to_string(k * truth.naks) +
               "/" + std::to_string(k * truth.frames_host) + "/" + std::to_string(k * truth.frames_printer);
    };
    RecordProperty("counts", counts(1));

    // One browser run (they are slow to start): the page's DOM once drawn, and its picture.
    const std::string dom = browse(browser, dir, "profile",
                                   {"--window-size=1280,900", "--screenshot=" + dir.path() + "/shot.png",
                                    "--dump-dom"},
                                   "both.html");
    EXPECT_EQ(attribute(dom, "data-rendered"), "ok") << attribute(dom, "data-rendered");
    EXPECT_NE(dom.find("id=\"overview\""), std::string::npos);
    // Both sides of one line in one file: a row for each process, and each
    // tells the printer's story; the root element adds them up.
    std::vector<std::string> rows;
    for (size_t at = dom.find("<tr data-process="); at != std::string::npos; at = dom.find("<tr data-process=", at + 1))
        rows.push_back(row_counts(dom.substr(at, dom.find("</tr>", at) - at)));
    EXPECT_EQ(rows, (std::vector<std::string>{counts(1), counts(1)}));
    EXPECT_EQ(attribute(dom, "data-exchanges") + "/" + attribute(dom, "data-failed-sends") + "/" +
                  attribute(dom, "data-naks") + "/" + attribute(dom, "data-frames-host") + "/" +
                  attribute(dom, "data-frames-printer"),
              counts(2));

    // A picture, not a blank page: many colours, much of it not white.
    const auto shot = run_process(
        "/usr/bin/env", {"python3", std::string(KOVRA_TEST_SOURCE_DIR) + "/png_colours.py", dir.path() + "/shot.png"});
    ASSERT_EQ(shot.status, 0) << shot.out;
    int colours = 0, inked = 0;
    ASSERT_EQ(std::sscanf(shot.out.c_str(), "%d colours %d%% inked", &colours, &inked), 2) << shot.out;
    EXPECT_GT(colours, 20) << shot.out;
    EXPECT_GT(inked, 5) << shot.out;
}

}  // namespace
