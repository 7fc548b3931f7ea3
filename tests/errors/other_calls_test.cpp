// SPDX-License-Identifier: MIT
// The remaining exported calls that fail at once: a byte written to no
// descriptor, a received frame that does not check, and a detection that
// finds no port to probe.
#include <array>

#include "call_failure.h"

namespace kovra::test {
namespace {

const CallCase kOtherCalls[] = {
    {"ByteToClosedDescriptor", nothing, [](Scene&) { return KOVRA_EnviarByte('A', -1); },
     0, EBADF, {"descriptor -1"}},
    {"FrameWithBadChecksum", nothing,
     [](Scene&) {
         std::array<unsigned char, LINK_BUFFER_SIZE> frame{KOVRA_STX, 'A', KOVRA_ETX, 0x47};
         return unformat_command(frame.data(), 4);
     },
     0, EBADMSG, {"checksum 47", "46"}},
    // The private /dev has no fixed ports and there is no ports.ini.
    {"DetectionWithNothingToProbe", nothing, [](Scene&) { return KOVRA_DetectarECF(); },
     0, ENODEV, {"no port could be opened", "ports.ini"}, true},
};
INSTANTIATE_TEST_SUITE_P(OtherCalls, CallFailure, testing::ValuesIn(kOtherCalls), case_name);

}  // namespace
}  // namespace kovra::test
