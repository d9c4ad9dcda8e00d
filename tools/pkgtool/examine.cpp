/*
 * Reports what a package holds and whether it is intact, as text or as JSON. Both entry points
 * start with ReadHead, since the head supplies the stored CRC (inside the version text) and the
 * signature that the later checks compare against. PkgInfo carries on past damage, collects each
 * finding in a list and derives its exit status from that list, while PkgVerify makes just the CRC
 * and signature checks. CheckSignature serves both and returns a verdict with its wording instead
 * of printing. Several steps open the package again by its path, so the file must not change
 * during a run.
 */
#include "tools/pkgtool/examine.h"

#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "tools/pkgtool/build.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/keys.h"
#include "tools/pkgtool/report.h"

namespace {

// One MiB per read, so hashing a large image needs no more memory than a small one.
constexpr size_t kHashChunk = 1 << 20;

// The head as stored; false with a message when the file is shorter than the
// head's fixed part (through the sub-image count).
bool ReadHead(const char* package_path, PackageHeader& head) {
    // Zeroed first, so that fields past the end of a short file read as zero and not as leftovers
    // of the caller's.
    head = PackageHeader{};
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", package_path, std::strerror(errno));
        return false;
    }
    const ssize_t n = ::pread(fd.get(), &head, sizeof head, 0);
    if (n < 0) {
        std::fprintf(stderr, "pkgtool: cannot read %s: %s\n", package_path, std::strerror(errno));
        return false;
    }
    // A read shorter than the whole structure is accepted as long as it reaches the sub-image
    // table; the table itself is read separately by PkgReadTable.
    if (n < static_cast<ssize_t>(kSubImageTableOffset)) {
        std::fprintf(stderr, "pkgtool: %s is truncated: %zd bytes, too short for a package head\n",
                     package_path, n);
        return false;
    }
    return true;
}

// Splits the list at each separator. An empty list gives no names, and a separator at the very end
// adds no empty name, because the loop stops once nothing is left; two separators in a row do give
// an empty name between them.
std::vector<std::string> CompatNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const size_t sep = list.find(kVersionFieldSeparator);
        names.emplace_back(list.substr(0, sep));
        if (sep == std::string_view::npos) {
            break;
        }
        list.remove_prefix(sep + 1);
    }
    return names;
}

// Two lower-case digits per byte, leading zero kept: the byte 10 becomes "0a", and a 32-byte
// digest 64 characters.
std::string Hex(const unsigned char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// SHA-256 of [offset, offset + length) of the file; empty when unreadable.
std::string HashRange(int fd, uint64_t offset, uint64_t length) {
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashChunk]);
    // The 0 selects SHA-256; 1 would select SHA-224.
    bool ok = mbedtls_sha256_starts_ret(&ctx, 0) == 0;
    while (ok && length > 0) {
        // A range of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; the last read must not run into
        // the bytes of the next image.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashChunk, length));
        const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
        // A short read counts as failure, so a digest of only part of the range is never returned.
        ok = n == static_cast<ssize_t>(want) &&
             mbedtls_sha256_update_ret(&ctx, buf.get(), want) == 0;
        offset += want;
        length -= want;
    }
    std::array<unsigned char, 32> digest{};
    ok = ok && mbedtls_sha256_finish_ret(&ctx, digest.data()) == 0;
    // Reached on failure too, since the loop and the finish only clear ok and do not return early.
    mbedtls_sha256_free(&ctx);
    return ok ? Hex(digest.data(), digest.size()) : std::string();
}

// The signature against a public key: "ok", or why not.
struct SignatureCheck {
    // False when no key was given, which PkgInfo does not count as a problem; a check that was
    // made and failed is one.
    bool Checked = false;
    // Set in one place only, after the digests have been found equal.
    bool Ok = false;
    std::string Text;         // "ok", "FAILED: signed by another key ..."
    std::string Fingerprint;  // of the key given
};

// Runs from the cheapest cause to the costliest, so that Text names the first thing that stands in
// the way: no key, an unusable key, no signature, a signature this key does not open, an
// unreadable package, equal chunks, and last a digest that differs.
SignatureCheck CheckSignature(const char* package_path, const PackageHeader& head,
                              const char* public_key_path) {
    SignatureCheck c;
    if (public_key_path == nullptr) {
        c.Text = "not checked (give --pubkey KEY.pub)";
        return c;
    }
    c.Checked = true;
    std::string why;
    // An empty fingerprint means the key file could not be used, and why then holds the reason.
    c.Fingerprint = PkgKeyFingerprint(public_key_path, why);
    if (c.Fingerprint.empty()) {
        c.Text = "FAILED: " + why;
        return c;
    }
    // Tested before decrypting, which would otherwise blame another key for a package that was
    // never signed.
    if (std::all_of(head.DigSig.begin(), head.DigSig.end(),
                    [](unsigned char b) { return b == 0; })) {
        c.Text = "FAILED: not signed (built without --key)";
        return c;
    }
    DigestBuffer expected{};
    int decrypted = -1;
    {
        // The inner block ends this object's life right after the call, before any caller prints
        // its report.
        const PkgQuietStdout quiet;  // the device's own "rsa_pkcs1_decrypt failed, N"
        decrypted = rsa_decrypt(head.DigSig, expected, public_key_path);
    }
    if (decrypted != 0) {
        c.Text = std::string("FAILED: signed by another key than ") + public_key_path +
                 " (or its signature field is damaged)";
        return c;
    }
    // The digest is taken read-only: checking a package must not write to it.
    std::array<unsigned char, kDigestSize> digest{};
    EqualChunks equal;
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    // Computes the digest afresh with the signature field left out, because the signature is
    // stored inside the file it covers. The equal chunks are judged before the comparison, so a
    // matching digest cannot turn such a package into "ok".
    if (!fd || CountDigestWithoutDigSig(fd.get(), digest, &equal) != 0) {
        c.Text = std::string("FAILED: cannot read ") + package_path;
    } else if (equal.Found) {
        // The device refuses such a package whatever its signature says.
        c.Text = "FAILED (" + PkgEqualChunksText(package_path, equal) +
                 ": the digest cannot vouch for them)";
    } else if (!std::equal(digest.begin(), digest.end(), expected.begin())) {
        c.Text = "FAILED: the package changed after it was signed (its digest differs)";
    } else {
        c.Ok = true;
        c.Text = "ok";
    }
    return c;
}

// Stage 2 is the packaged tool: it writes the partitions of the layout it
// was built for, whatever the board.
std::string ToolLayoutText(const char* package_path, const SubImageTable& table) {
    // Gives text for each case instead of an error, as a package without the tool is still a valid
    // one to show. The index is compared with the count before Entry() is called with it, and a
    // length of 0 means that the image is not carried.
    PkgRoleIndexes roles;
    if (!table || PkgGetRoleIndexes(roles, -1) != 0 || roles.Tool >= table.SubImageCount ||
        table.Entry(roles.Tool).FileLength == 0) {
        return "none";
    }
    const int layout = PkgPackagedToolLayout(package_path);
    return layout < 0 ? "built for an unknown layout (no layout mark)"
                      : "built for layout " + std::to_string(layout);
}

}  // namespace

// Returns early only when the head or the file cannot be read, or the JSON not written. Other
// damage goes into problems while the report goes on, so a truncated package still shows the
// images that are whole.
int PkgInfo(const char* package_path, const char* public_key_path, const std::string& json) {
    PackageHeader head;
    if (!ReadHead(package_path, head)) {
        return 1;
    }
    struct stat st {};
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "pkgtool: cannot read %s: %s\n", package_path, std::strerror(errno));
        return 1;
    }
    const auto file_size = static_cast<uint64_t>(st.st_size);
    const VersionFields f = SplitVersionText(head.VersionText);
    const std::string text(FieldText(head.VersionText));
    // Taken from the version text alone; the image bytes are not examined for it.
    const bool encrypted = IsEncryptFlag(FieldText(f.EncryptFlag));
    // An unsigned package leaves DigSig all zero.
    const bool has_sig =
        std::any_of(head.DigSig.begin(), head.DigSig.end(), [](unsigned char b) { return b != 0; });
    const std::vector<std::string> compat = CompatNames(FieldText(head.CompatList));
    const SubImageTable table = PkgReadTable(package_path);
    std::vector<std::string> problems;
    if (!table) {
        problems.push_back("its sub-image table cannot be read");
    }

    std::string images_text;
    std::string images_json = "[";
    // The table is tested in the condition as well, so an unreadable one leaves the image list
    // empty while the rest of the report still appears.
    for (uint32_t i = 0; table && i < table.SubImageCount; ++i) {
        const SubImageEntry& e = table.Entry(i);
        if (e.FileLength == 0) {
            continue;  // not carried
        }
        const std::string name(FieldText(e.FileName));
        // Added in 64 bits: offset 4294967000 with length 1000 ends at 4294968000, which 32 bits
        // would wrap to 704 and so pass as inside the file.
        const uint64_t end = static_cast<uint64_t>(e.FileOffset) + e.FileLength;
        std::string sha;
        // An image may end exactly at the file's last byte. One that runs past it is not hashed,
        // and its sha stays empty in the JSON.
        if (end > file_size) {
            problems.push_back("truncated: image " + std::to_string(i) + " (" + name +
                               ") ends at byte " + std::to_string(end) + ", the file has " +
                               std::to_string(file_size));
        } else {
            sha = HashRange(fd.get(), e.FileOffset, e.FileLength);
        }
        char line[512];
        // A very long name is cut to the buffer in the text report; the JSON below uses the full
        // one.
        std::snprintf(line, sizeof line, "  %-3u %-20s %10s  at %-10u flash offset %u\n", i,
                      name.c_str(), PkgUnitSize(e.FileLength).c_str(), e.FileOffset, e.FlashOffset);
        images_text += line;
        images_text += "      " +
                       std::string(sha.empty() ? "sha256 not taken (truncated)" : "sha256 " + sha) +
                       ", " + std::to_string(e.FileLength) + " bytes\n";
        // The string starts as "[", so a size above 1 means an entry is already there and a comma
        // is due. Counting by i would go wrong, since images that are not carried are skipped.
        images_json += std::string(images_json.size() > 1 ? ", " : "") +
                       "{\"index\": " + std::to_string(i) + ", \"name\": " + PkgJsonText(name) +
                       ", \"bytes\": " + std::to_string(e.FileLength) +
                       ", \"offset\": " + std::to_string(e.FileOffset) +
                       ", \"flash_offset\": " + std::to_string(e.FlashOffset) +
                       ", \"sha256\": " + PkgJsonText(sha) + "}";
    }
    images_json += "]";

    uint32_t crc = 0;
    // A CRC that cannot be computed is kept apart from one that differs: the first is shown as
    // unreadable, or null in the JSON, and both make the package count as not whole.
    const bool counted = UPDATE_CountCrc(fd.get(), crc) == 0;
    if (!counted) {
        problems.push_back("its CRC cannot be computed (unreadable)");
    } else if (crc != f.HeadCrc) {
        problems.push_back("corrupted: the CRC computed (" + std::to_string(crc) +
                           ") differs from the one stored (" + std::to_string(f.HeadCrc) + ")");
    }
    std::array<unsigned char, kDigestSize> digest{};
    EqualChunks equal;
    // Only the search for equal chunks matters here; the digest is compared with the signature in
    // CheckSignature, which computes its own. The chunks are thus reported even without a key, but
    // on their own do not add a problem.
    const bool digest_taken = CountDigestWithoutDigSig(fd.get(), digest, &equal) == 0;
    const std::string equal_text = !digest_taken ? "unreadable"
                                   : equal.Found ? PkgEqualChunksText(package_path, equal) +
                                                       "; no signature can vouch for this package"
                                                 : "none";
    const std::string tool_layout = ToolLayoutText(package_path, table);
    const SignatureCheck sig = CheckSignature(package_path, head, public_key_path);
    // Without a key the signature has no say in the exit status, so an unsigned package can still
    // return 0.
    if (sig.Checked && !sig.Ok) {
        problems.push_back("signature " + sig.Text);
    }

    if (json.empty()) {
        std::printf("package: %s, %s\n", package_path, PkgReadableSize(file_size).c_str());
        std::printf("version text: %s\n", text.substr(0, kVersionTextSize - 1).c_str());
        std::printf("inner version: %s\n", f.InnerVersion.data());
        std::printf("field 1: %s\n", f.Field1.data());
        std::printf("public version: %s\n", f.PubVersion.data());
        std::printf("field 4: %s\n", f.Field4.data());
        std::printf("encrypted: %s\n", encrypted ? "yes" : "no");
        std::printf("signed: %s\n", has_sig ? "yes" : "no");
        std::printf("compatible boards: %zu\n", compat.size());
        for (const std::string& c : compat) {
            std::printf("  %s\n", c.c_str());
        }
        std::printf("images: %s\n%s", table ? std::to_string(table.SubImageCount).c_str() : "?",
                    images_text.c_str());
        std::printf("packaged tool: %s\n", tool_layout.c_str());
        std::printf("crc stored: %u\n", f.HeadCrc);
        if (counted) {
            std::printf("crc computed: %u (%s)\n", crc, crc == f.HeadCrc ? "matches" : "differs");
        } else {
            std::printf("crc computed: unreadable\n");
        }
        std::printf("equal digest chunks: %s\n", equal_text.c_str());
        std::printf("signature: %s\n", sig.Text.c_str());
        if (!sig.Fingerprint.empty()) {
            std::printf("key: %s %s\n", public_key_path, sig.Fingerprint.c_str());
        }
        // The problems go to standard error, which leaves standard output with the report alone.
        for (const std::string& p : problems) {
            std::fprintf(stderr, "pkgtool: %s: %s\n", package_path, p.c_str());
        }
        std::fflush(stdout);
    } else {
        // The JSON carries the problems within itself, and its "whole" is true in the same case in
        // which the exit status is 0.
        const std::string out =
            "{\"package\": " + PkgJsonText(package_path) +
            ", \"bytes\": " + std::to_string(file_size) +
            ", \"version_text\": " + PkgJsonText(text.substr(0, kVersionTextSize - 1)) +
            ", \"inner_version\": " + PkgJsonText(f.InnerVersion.data()) +
            ", \"field1\": " + PkgJsonText(f.Field1.data()) +
            ", \"public_version\": " + PkgJsonText(f.PubVersion.data()) +
            ", \"field4\": " + PkgJsonText(f.Field4.data()) +
            ", \"encrypted\": " + (encrypted ? "true" : "false") +
            ", \"signed\": " + (has_sig ? "true" : "false") +
            ", \"compatible_boards\": " + PkgJsonList(compat) + ", \"images\": " + images_json +
            ", \"packaged_tool\": " + PkgJsonText(tool_layout) +
            ", \"crc\": {\"stored\": " + std::to_string(f.HeadCrc) +
            ", \"computed\": " + (counted ? std::to_string(crc) : "null") +
            "}, \"equal_digest_chunks\": " + PkgJsonText(equal_text) +
            ", \"signature\": {\"checked\": " + (sig.Checked ? "true" : "false") +
            ", \"ok\": " + (sig.Ok ? "true" : "false") + ", \"text\": " + PkgJsonText(sig.Text) +
            ", \"key_fingerprint\": " + PkgJsonText(sig.Fingerprint) +
            "}, \"problems\": " + PkgJsonList(problems) +
            ", \"whole\": " + (problems.empty() ? "true" : "false") + "}\n";
        if (!PkgWriteReport(json, out)) {
            return 1;
        }
    }
    return problems.empty() ? 0 : 1;
}

// Needs a key path that is not null, which PkgExamineMain makes sure of. The signature is checked
// even when the CRC has failed, so one run shows both results.
int PkgVerify(const char* public_key_path, const char* package_path, const std::string& json) {
    PackageHeader head;
    if (!ReadHead(package_path, head)) {
        return 1;
    }
    // The device names no file when its key cannot be opened; say which.
    if (UniqueFile key(std::fopen(public_key_path, "re")); !key) {
        // The key file is opened just for this test and closed again when the if ends;
        // CheckSignature is given the path.
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", public_key_path,
                     std::strerror(errno));
        return 1;
    }
    const VersionFields f = SplitVersionText(head.VersionText);
    bool crc_ok = false;
    {
        const PkgQuietStdout quiet;
        // The expected CRC comes from the package's own head, so a match shows that the bytes
        // agree with the head, not who made them; that is left to the signature.
        crc_ok = UPDATE_CheckCrc(f.HeadCrc, package_path) == 0;
    }
    const SignatureCheck sig = CheckSignature(package_path, head, public_key_path);
    if (json.empty()) {
        std::printf("crc: %s\n", crc_ok ? "ok"
                                        : "FAILED: the package's bytes are not the ones "
                                          "it was built with");
        std::printf("signature: %s\n", sig.Text.c_str());
        if (!sig.Fingerprint.empty()) {
            std::printf("key: %s %s\n", public_key_path, sig.Fingerprint.c_str());
        }
        std::fflush(stdout);
    } else if (!PkgWriteReport(json, "{\"package\": " + PkgJsonText(package_path) +
                                         ", \"crc_ok\": " + (crc_ok ? "true" : "false") +
                                         ", \"signature_ok\": " + (sig.Ok ? "true" : "false") +
                                         ", \"signature\": " + PkgJsonText(sig.Text) +
                                         ", \"key_fingerprint\": " + PkgJsonText(sig.Fingerprint) +
                                         "}\n")) {
        // A report that could not be written gives 1 even if both checks passed.
        return 1;
    }
    return crc_ok && sig.Ok ? 0 : 1;
}
