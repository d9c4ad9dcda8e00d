#pragma once
// CRC-32/MPEG-2 (polynomial 0x04C11DB7, bits not reflected, no final XOR) as
// a register update, so a pass can feed it chunk by chunk.

#include <cstdint>
#include <span>

// The register after the bytes of data, starting from crc (0xFFFFFFFF for a
// fresh pass). Runs the carry-less-multiply code where the CPU has it.
uint32_t CrcUpdate(uint32_t crc, std::span<const unsigned char> data);

// The same with eight bytes per step through tables: plain C++, the code of
// CPUs without carry-less multiplication.
uint32_t CrcUpdatePortable(uint32_t crc, std::span<const unsigned char> data);

// Whether this CPU runs CrcUpdate on the carry-less-multiply code; where it
// does not, CrcUpdate is CrcUpdatePortable.
bool CrcCarrylessAvailable();
