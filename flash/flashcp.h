#pragma once
// The flashcp applet: its entry point and its command line.

#include <cstdint>

struct CopyOptions {
    uint32_t FileOffset = 0;
    uint32_t Length = 0;  // 0: the size of the file
    uint32_t FlashOffset = 0;
    const char* File = nullptr;
    const char* Device = nullptr;
};

// flashcp [-g file_offset] [-l file_length] [-o flash_offset] file device.
// 0 with opt filled, or 1 after the usage line on standard error.
int ParseFlashcpOptions(int argc, char** argv, CopyOptions& opt);

// The applet's entry point (argv[0] is the applet word): 0, or 1 on any error.
int FlashcpMain(int argc, char** argv);
