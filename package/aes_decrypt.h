#pragma once
// The aes_decrypt applet: its entry point and its command line of six
// option/value pairs.

#include <array>
#include <cstdint>

struct DecodePara {
    std::array<char, 256> File{};
    std::array<char, 128> Start{};
    std::array<char, 128> Length{};
    std::array<char, 128> Stride{};
    std::array<char, 128> KeyOffset{};
    const char* KeyFile = nullptr;
};

// The region and key record the applet works on, converted from DecodePara.
struct DecodeRegion {
    int64_t KeyOffset = 0;
    int64_t Start = 0;
    int64_t Length = 0;  // 0: up to the end of the file
    int64_t Stride = 0;  // 0: contiguous blocks
};

// Scans argv (argv[0] is the applet word) into para and converts its numbers
// into region. 0, or -1 after the applet's message (none without -K).
int ParseAesDecryptArgs(int argc, char** argv, DecodePara& para, DecodeRegion& region);

// The applet's entry point (argv[0] is the applet word): 0, or 255 on failure.
int AesDecryptMain(int argc, char** argv);
