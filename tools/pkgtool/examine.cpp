#include "tools/pkgtool/examine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tools/pkgtool/build.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/keys.h"

namespace {

// The head as stored; false with a message when the file is shorter than the
// head's fixed part (through the sub-image count).
bool ReadHead(const char* package_path, PackageHeader& head) {
    head = PackageHeader{};
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", package_path, std::strerror(errno));
        return false;
    }
    const ssize_t n = ::pread(fd.get(), &head, sizeof head, 0);
    if (n < static_cast<ssize_t>(kSubImageTableOffset)) {
        std::fprintf(stderr, "pkgtool: %s is too short for a package head\n", package_path);
        return false;
    }
    return true;
}

void PrintCompatList(std::string_view list) {
    size_t count = 0;
    std::string names;
    while (!list.empty()) {
        const size_t sep = list.find(kVersionFieldSeparator);
        names += "  " + std::string(list.substr(0, sep)) + "\n";
        ++count;
        if (sep == std::string_view::npos) {
            break;
        }
        list.remove_prefix(sep + 1);
    }
    std::printf("compatible boards: %zu\n%s", count, names.c_str());
}

// Stage 2 is the packaged tool: it writes the partitions of the layout it
// was built for, whatever the board.
void PrintToolLayout(const char* package_path, const SubImageTable& table) {
    PkgRoleIndexes roles;
    if (PkgGetRoleIndexes(roles, -1) != 0 || roles.Tool >= table.SubImageCount ||
        table.Entry(roles.Tool).FileLength == 0) {
        std::printf("packaged tool: none\n");
        return;
    }
    const int layout = PkgPackagedToolLayout(package_path);
    if (layout < 0) {
        std::printf("packaged tool: built for an unknown layout (no layout mark)\n");
    } else {
        std::printf("packaged tool: built for layout %d\n", layout);
    }
}

}  // namespace

int PkgInfo(const char* package_path) {
    PackageHeader head;
    if (!ReadHead(package_path, head)) {
        return -1;
    }
    const VersionFields f = SplitVersionText(head.VersionText);
    const std::string text(FieldText(head.VersionText));
    std::printf("version text: %s\n", text.substr(0, kVersionTextSize - 1).c_str());
    std::printf("inner version: %s\n", f.InnerVersion.data());
    std::printf("field 1: %s\n", f.Field1.data());
    std::printf("public version: %s\n", f.PubVersion.data());
    std::printf("field 4: %s\n", f.Field4.data());
    std::printf("encrypted: %s\n", IsEncryptFlag(FieldText(f.EncryptFlag)) ? "yes" : "no");
    // An unsigned package leaves DigSig all zero.
    const bool has_sig =
        std::any_of(head.DigSig.begin(), head.DigSig.end(), [](unsigned char b) { return b != 0; });
    std::printf("signed: %s\n", has_sig ? "yes" : "no");
    PrintCompatList(FieldText(head.CompatList));
    std::fflush(stdout);

    const SubImageTable table = UPDATE_GetSubImageTable(package_path);
    if (table) {
        std::printf("%-5s %-32s %12s %12s %12s\n", "index", "name", "length", "offset",
                    "flash offset");
        for (uint32_t i = 0; i < table.SubImageCount; ++i) {
            const SubImageEntry& e = table.Entry(i);
            std::printf("%-5u %-32s %12u %12u %12u\n", i,
                        std::string(FieldText(e.FileName)).c_str(), e.FileLength, e.FileOffset,
                        e.FlashOffset);
        }
        PrintToolLayout(package_path, table);
    }

    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    uint32_t crc = 0;
    const bool counted = fd && UPDATE_CountCrc(fd.get(), crc) == 0;
    std::printf("crc stored: %u\n", f.HeadCrc);
    if (counted) {
        std::printf("crc computed: %u (%s)\n", crc, crc == f.HeadCrc ? "matches" : "differs");
    } else {
        std::printf("crc computed: unreadable\n");
    }
    std::array<unsigned char, kDigestSize> digest{};
    EqualChunks equal;
    if (fd && CountDigestWithoutDigSig(fd.get(), digest, &equal) == 0) {
        std::printf("equal digest chunks: %s\n", equal.Found
                                                     ? (PkgEqualChunksText(package_path, equal) +
                                                        "; no signature can vouch for this package")
                                                           .c_str()
                                                     : "none");
    }
    std::fflush(stdout);
    return table && counted ? 0 : -1;
}

int PkgVerify(const char* public_key_path, const char* package_path) {
    PackageHeader head;
    if (!ReadHead(package_path, head)) {
        return -1;
    }
    // The device names no file when its key cannot be opened; say which.
    if (UniqueFile key(std::fopen(public_key_path, "re")); !key) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", public_key_path,
                     std::strerror(errno));
        return -1;
    }
    const VersionFields f = SplitVersionText(head.VersionText);
    const bool crc_ok = UPDATE_CheckCrc(f.HeadCrc, package_path) == 0;
    std::printf("crc: %s\n", crc_ok ? "ok" : "FAILED");
    std::fflush(stdout);

    // The digest is taken read-only: checking a package must not write to it.
    DigestBuffer expected{};
    std::array<unsigned char, kDigestSize> digest{};
    EqualChunks equal;
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    const bool sig_ok = rsa_decrypt(head.DigSig, expected, public_key_path) == 0 && fd &&
                        CountDigestWithoutDigSig(fd.get(), digest, &equal) == 0 && !equal.Found &&
                        std::equal(digest.begin(), digest.end(), expected.begin());
    // The device refuses such a package whatever its signature says.
    if (equal.Found) {
        std::printf("signature: FAILED (%s: the digest cannot vouch for them)\n",
                    PkgEqualChunksText(package_path, equal).c_str());
    } else {
        std::printf("signature: %s\n", sig_ok ? "ok" : "FAILED");
    }
    std::fflush(stdout);
    return crc_ok && sig_ok ? 0 : -1;
}
