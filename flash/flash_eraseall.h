#pragma once
// The flash_eraseall applet: erases a whole MTD partition, skipping bad blocks.

// The applet's entry point (argv[0] is the applet word): 0, or 1 on any error.
int FlashEraseallMain(int argc, char** argv);
