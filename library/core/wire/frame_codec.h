/* SPDX-License-Identifier: MIT */
// The frame codec: building the frame of a payload and checking and decoding
// a received one. Failures record their reason (EINVAL, EMSGSIZE, ENOMEM,
// EBADMSG); errno is the caller's to keep.
#pragma once

namespace kovra {

// A frame of `length` payload bytes in a new buffer of LINK_BUFFER_SIZE
// bytes (released with free()), its length in *frame_length; null (and 0)
// when it would not fit or memory is short.
unsigned char* encode_frame(const unsigned char* payload, int length, int* frame_length) noexcept;

// Checks the frame of `length` bytes and writes its payload over it; the
// payload length, or 0 for a bad frame (left unchanged).
int decode_frame(unsigned char* frame, int length) noexcept;

}  // namespace kovra
