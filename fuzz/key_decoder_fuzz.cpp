// Any bytes from the terminal, in pieces arriving at any times, through the key decoder.
// Input: a flags byte (bit 0: UTF-8), then pieces: a length byte (0..15), a gap in milliseconds
// (0..63), the piece's bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/console/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    pc::KeyDecoder decoder(std::chrono::milliseconds(25), (data[0] & 1) != 0);
    if (data[0] & 2) decoder.add_sequence("\x1b[A", 0x4800);
    pc::KeyDecoder::Clock::time_point now{};
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(data[at] & 15, size - at - 2);
        now += std::chrono::milliseconds(data[at + 1] & 63);
        decoder.feed(std::string_view(reinterpret_cast<const char*>(data + at + 2), length), now);
        at += 2 + length;
        while (decoder.next(now)) {
        }
        if (const auto deadline = decoder.deadline(); deadline && *deadline < now - std::chrono::hours(1)) {
            __builtin_trap();  // a decision left waiting long past its time
        }
    }
    now += std::chrono::seconds(1);
    while (decoder.next(now)) {
    }
    if (decoder.deadline()) __builtin_trap();  // after the escape delay nothing may wait
    return 0;
}
