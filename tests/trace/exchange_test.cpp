// SPDX-License-Identifier: MIT
// The library's wire trace of a whole exchange, set against the emulated
// printer's own trace of it: both sides saw the same bytes in the same
// order. And a trace that cannot be written leaves the link working.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "printer_run.h"
#include "work_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra::test::Bytes;
using kovra::test::PrinterRun;
using kovra::test::WorkDir;

// Runs the library against an emulated echoing printer and checks what its trace holds and that
// the link works without one. exchange() drives the link, and direction_bytes() strips a trace
// down to the bytes of one direction, so that two traces can be compared even if they cut the
// stream into different chunks. The printer's own trace is read through errors(). KOVRA_TRACE is
// process-wide, so a test sets it before opening the port and removes it after teardown.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Every byte of one direction, in order, whatever the chunks.
Bytes direction_bytes(const std::string& trace, const std::string& direction) {
    Bytes out;
    for (const auto& l : lines_of(trace)) {
        // In " host>printer 06  ACK" the match is at 0, `from` is 14, and the two spaces at 16 end
        // the hex, leaving "06". With no such gap, the count worked out from npos runs past the
        // end and substr stops at the end of the line.
        const size_t at = l.find(" " + direction + " ");
        if (at == std::string::npos) continue;
        const size_t from = at + direction.size() + 2;
        std::istringstream hexes(l.substr(from, l.find("  ", from) - from));
        for (std::string h; hexes >> h;) out.push_back(static_cast<unsigned char>(std::stoi(h, nullptr, 16)));
    }
    return out;
}

// Sends each payload and fetches its echo; the results, in order.
std::vector<std::pair<int, Bytes>> exchange(const std::vector<Bytes>& payloads) {
    std::vector<std::pair<int, Bytes>> out;
    for (const Bytes& p : payloads) {
        const int sent = KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
        unsigned char buf[LINK_BUFFER_SIZE];
        const int n = KOVRA_ObterRetorno(buf, sizeof buf, 5);
        out.emplace_back(sent, Bytes(buf, buf + n));
    }
    return out;
}

// What exchange() gives when all went well: a send returns 1 and the echo equals the payload.
std::vector<std::pair<int, Bytes>> all_echoed(const std::vector<Bytes>& payloads) {
    std::vector<std::pair<int, Bytes>> out;
    for (const Bytes& p : payloads) out.emplace_back(1, p);
    return out;
}

// Four payloads, matching --exit-after 4 below. The second carries bytes that the line protocol
// itself uses, such as 02, 03 and 06; the run of 80 letters gives the "reply delivered (80 bytes)"
// event.
const std::vector<Bytes> kPayloads = {
    {'S', 'T', 'A', 'T', 'U', 'S'},
    {'E', 0x02, 0x03, 0x06, 0x10, 0x15, 0x1B, 'E'},
    Bytes(80, 'A'),
    {0xFE},
};

TEST(WireTraceExchange, TheLibraryAndThePrinterTraceTheSameBytes) {
    WorkDir dir;
    PrinterRun printer(dir.path(), "vp.tty",
                       {"--reply", "echo", "--compress", "--trace", "--exit-after", "4"});
    const std::string trace_path = dir.path() + "/kovra.log";
    setenv("KOVRA_TRACE", trace_path.c_str(), 1);
    ASSERT_EQ(KOVRA_ConfigurarPorta(printer.link().c_str(), 19200, nullptr), 1) << KOVRA_UltimoErro();
    EXPECT_EQ(exchange(kPayloads), all_echoed(kPayloads));
    KOVRA_DestruirInterface();
    unsetenv("KOVRA_TRACE");
    // It ends once the last reply exchange is over: its trace is whole.
    ASSERT_EQ(printer.wait(10s), 0) << printer.errors();

    const std::string library = read_file(trace_path);
    const std::string emulated = printer.errors();
    for (const char* direction : {"host>printer", "printer>host"}) {
        SCOPED_TRACE(direction);
        const Bytes bytes = direction_bytes(library, direction);
        // Two empty sequences would compare equal, so a trace with nothing in it has to fail here.
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, direction_bytes(emulated, direction)) << library << "\n" << emulated;
    }
    const auto lines = lines_of(library);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(" -- port opened " + printer.link() + " at 19200 baud"), std::string::npos)
        << lines.front();
    // The newline in each text ties the event to the end of its line.
    for (const char* event :
         {" -- transmission 1 of 3\n", " -- reply delivered (80 bytes)\n", " -- teardown\n"})
        EXPECT_NE(library.find(event), std::string::npos) << event;
}

TEST(WireTraceExchange, AnUnwritableTraceLeavesTheLinkWorking) {
    WorkDir dir;
    // A directory cannot be opened for writing; /dev/full opens, but writes to it fail with
    // ENOSPC.
    for (const std::string& trace : {dir.path(), std::string("/dev/full")}) {
        SCOPED_TRACE(trace);
        PrinterRun printer(dir.path(), "vp.tty", {"--reply", "echo"});
        setenv("KOVRA_TRACE", trace.c_str(), 1);
        ASSERT_EQ(KOVRA_ConfigurarPorta(printer.link().c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
        EXPECT_EQ(exchange(kPayloads), all_echoed(kPayloads));
        KOVRA_DestruirInterface();
        unsetenv("KOVRA_TRACE");
    }
}

}  // namespace
