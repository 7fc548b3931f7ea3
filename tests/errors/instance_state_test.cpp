// SPDX-License-Identifier: MIT
// Calls that the state of the one instance refuses: set-up while it is open
// (EALREADY), sends and fetches without it (ENOTCONN), and payloads that no
// frame holds (EMSGSIZE).
#include <cstdlib>
#include <string>
#include <vector>

#include "call_failure.h"

namespace kovra::test {
namespace {

// Feeds the CallFailure fixture three tables of calls that are refused because of the state of the
// one instance or the size of the payload. A row's prepare step brings the scene into the needed
// state, then the call is made once and its result, errno and reason are compared. No row closes
// the instance it opened: the fixture's TearDown does that.
void open_instance(Scene& s) { s.open_instance(); }

const CallCase kAlreadyOpen[] = {
    {"SetUpByPath", open_instance,
     [](Scene& s) { return KOVRA_ConfigurarPorta(s.device(), 9600, nullptr); },
     0, EALREADY, {"already open on {pty}"}},
    {"SetUpFromSettings",
     [](Scene& s) {
         s.comx(s.pty.slave_path());
         s.open_instance();
     },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); },
     0, EALREADY, {"already open on {pty}"}},
};
INSTANTIATE_TEST_SUITE_P(AlreadyOpen, CallFailure, testing::ValuesIn(kAlreadyOpen), case_name);

const std::vector<std::string> kNoInstance{"no interface instance is open"};

const CallCase kNotConnected[] = {
    {"SendText", nothing, [](Scene&) { return KOVRA_EnviarComando("STATUS"); },
     0, ENOTCONN, kNoInstance},
    {"SendBytes", nothing,
     [](Scene&) {
         const unsigned char bytes[] = {1, 2, 3};
         return KOVRA_EnviarDados(bytes, 3);
     },
     0, ENOTCONN, kNoInstance},
    {"Fetch", nothing,
     [](Scene&) {
         unsigned char reply[16];
         return KOVRA_ObterRetorno(reply, sizeof reply, 5);
     },
     0, ENOTCONN, kNoInstance},
};
INSTANTIATE_TEST_SUITE_P(NotConnected, CallFailure, testing::ValuesIn(kNotConnected), case_name);

// Each of these bytes takes two on the line.
const std::vector<unsigned char> k600Escaped(600, KOVRA_STX);

// 600 STX bytes come to 600 * 2 = 1200 bytes on the line before any framing, so they are refused
// although 600 plain bytes are far below the 1201 of the text row.
const CallCase kTooBig[] = {
    {"Text", open_instance,
     [](Scene&) { return KOVRA_EnviarComando(std::string(1201, 'A').c_str()); },
     0, EMSGSIZE, {"1201 bytes", "1200 bytes"}},
    {"EscapedBytes", open_instance,
     [](Scene&) { return KOVRA_EnviarDados(k600Escaped.data(), 600); },
     0, EMSGSIZE, {"600 bytes", "1200 bytes"}},
    {"FrameBuilder", nothing,
     [](Scene&) {
         // Starts at -1 so that the expected 0 can only come from format_command itself, which has
         // to clear the length when it returns null. A frame that does get built is freed and
         // gives 1, which fails the row.
         int length = -1;
         unsigned char* frame = format_command(k600Escaped.data(), 600, &length);
         if (frame == nullptr) return length;
         std::free(frame);
         return 1;
     },
     0, EMSGSIZE, {"600 bytes"}},
};
INSTANTIATE_TEST_SUITE_P(MessageTooLong, CallFailure, testing::ValuesIn(kTooBig), case_name);

}  // namespace
}  // namespace kovra::test
