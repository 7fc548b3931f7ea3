// SPDX-License-Identifier: MIT
// The frame codec's exported names.
#include "kovra.h"
#include "base/last_error.h"
#include "wire/frame_codec.h"

// Passes payloads and frames straight to the codec and returns its result unchanged; enviar_dados
// releases the frame it gets from format_command with std::free.
extern "C" unsigned char* format_command(const unsigned char* payload, int length, int* frame_length) {
    const kovra::ErrnoScope errno_scope;
    return kovra::encode_frame(payload, length, frame_length);
}

extern "C" int unformat_command(unsigned char* frame, int length) {
    const kovra::ErrnoScope errno_scope;
    return kovra::decode_frame(frame, length);
}
