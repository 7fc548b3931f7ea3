/* SPDX-License-Identifier: MIT */
// Frames the printer sends, built on the library's own codec.
#pragma once

#include <optional>

#include "options.h"

namespace kovra::vp {

// The detection probe's payload: ACKed, never answered with a reply.
bool is_probe_payload(const Bytes& payload);

// The library's encoder; nullopt when the frame would not fit.
std::optional<Bytes> encode_plain(const Bytes& payload);

// Like encode_plain, but each run of more than three equal plain bytes is
// written as the byte and a repeat pair (ESC, 0x20 + extra copies, at most
// 223). Escaped bytes are never followed by a pair: a pair repeats the byte
// before it as transmitted, which for an escaped pair is its raised value.
// nullopt when the frame would not fit LINK_BUFFER_SIZE bytes.
std::optional<Bytes> encode_compressed(const Bytes& payload);

// The payload that the library's decoder finds in `frame`; empty when it
// rejects the frame.
Bytes decode(const Bytes& frame);

// The reply frame for `payload`, compressed or not, checked against the
// decoder; nullopt when no frame can carry it (the decoder would not give it
// back).
std::optional<Bytes> build_reply_frame(const Bytes& payload, bool compress);

}  // namespace kovra::vp
