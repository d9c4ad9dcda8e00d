#pragma once
// The flash writer: puts one image into one partition through the board's
// flash programs, chosen by the flash kind and the partition's role.

#include <cstdint>

#include "flash/layout.h"

// Writes the byte range [fileOffset, fileOffset + length) of the package at
// source to device. partSize and flashOffset come from the slot's partition
// entry and the sub-image. 0 on success, -1 after the last failed try, the
// erase command's result when a NAND erase fails.
int UPDATE_WriteFlash(const char* device, const char* source, uint32_t partSize, uint32_t flashKind,
                      uint32_t fileOffset, uint32_t length, uint32_t flashOffset);

// The same for a separate image file (the debug run): fileOffset 0, length the
// file's size, flashOffset the partition's offset. Same results.
int UPDATE_WriteFlashFile(const char* device, const char* source, uint32_t partSize,
                          uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                          uint32_t flashOffset);

// Before anything is erased: 0 when the writer can take the image, or the
// writer's failure result after its failure messages for an image it would
// refuse for sure (larger than the partition as the layout and the device
// give it, not whole pages with their spare bytes for nandwrite -o, a range
// beyond its source, empty, outside its NOR window, past the whole blocks dd
// copies, a command too long for its buffer). The arguments are those of the
// writer; without commands, the command lines are not checked (a stage 1
// that hands over: stage 2 writes from a path of its own).
int UPDATE_CheckWriteFlash(const char* device, const char* source, uint32_t partSize,
                           uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                           uint32_t flashOffset, bool commands = true);
int UPDATE_CheckWriteFlashFile(const char* device, const char* source, uint32_t partSize,
                               uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                               uint32_t flashOffset);

// Unlocks the whole NOR chip at the end of a run. Returns value unchanged;
// nothing is done on boards that are not NOR.
int UPDATE_UnlockFlash(int value);

// The same operations with the partition roles taken from the given layout
// instead of the active one (the flash kind stays an argument).
int WriteFlashForLayout(const PartitionLayout& roles, const char* device, const char* source,
                        uint32_t partSize, uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                        uint32_t flashOffset);
int WriteFlashFileForLayout(const PartitionLayout& roles, const char* device, const char* source,
                            uint32_t partSize, uint32_t flashKind, uint32_t fileOffset,
                            uint32_t length, uint32_t flashOffset);
int UnlockFlashForLayout(const PartitionLayout& layout, int value);
