#pragma once
// Entry points of the applets the multi-call binary dispatches to by its first
// word. argv[0] is the applet word itself.

int FlashcpMain(int argc, char** argv);        // flash/flashcp.cpp
int FlashEraseallMain(int argc, char** argv);  // flash/flash_eraseall.cpp
int AesDecryptMain(int argc, char** argv);     // package/aes_decrypt.cpp
