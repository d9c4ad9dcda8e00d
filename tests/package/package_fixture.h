#pragma once

#include "tests/support/test_support.h"
// Small packages laid out byte by byte for the format and integrity tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "package/format.h"

namespace testpkg {

struct Image {
    std::string name;
    std::string bytes;
};

// A head with the given version text and compatibility list, one table entry
// per image (in order), and the images back to back from offset 4096.
inline std::string MakePackage(const std::string& version, const std::string& compat,
                               const std::vector<Image>& images) {
    PackageHeader head{};
    std::memcpy(head.VersionText.data(), version.data(),
                std::min(version.size(), head.VersionText.size()));
    std::memcpy(head.CompatList.data(), compat.data(),
                std::min(compat.size(), head.CompatList.size()));
    head.SubImageCount = static_cast<uint32_t>(images.size());
    std::string payload;
    for (size_t i = 0; i < images.size() && i < head.SubImages.size(); ++i) {
        SubImageEntry& e = head.SubImages[i];
        std::memcpy(e.FileName.data(), images[i].name.data(),
                    std::min(images[i].name.size(), e.FileName.size()));
        e.FileLength = static_cast<uint32_t>(images[i].bytes.size());
        e.FileOffset = static_cast<uint32_t>(kPackageHeadSize + payload.size());
        payload += images[i].bytes;
    }
    std::string file(reinterpret_cast<const char*>(&head), sizeof head);
    return file + payload;
}

// CRC-32/MPEG-2 bit by bit, straight from the definition (no table), as an
// independent reference for the table-driven pass.
inline uint32_t BitwiseMpeg2Crc(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFU;
    for (const char ch : data) {
        crc ^= static_cast<uint32_t>(static_cast<unsigned char>(ch)) << 24;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
    }
    return crc;
}

// Deterministic filler bytes.
inline std::string Pattern(size_t n, uint32_t seed) {
    return testsupport::RandomBytes(n, seed);
}

}  // namespace testpkg
