// Decryption of an encrypted package before installation: one key file with a
// record per job, six jobs on their own threads, each waiting for one
// aes_decrypt child on its region of the package.
#include "package/encrypted.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "app/status.h"
#include "flash/layout.h"
#include "package/aes256.h"
#include "package/constants.h"
#include "package/integrity.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

// Plans the decryption jobs, writes their keys to a temporary file, runs the jobs in parallel and
// then clears the package's flag. UPDATE_DecryptPackage decides from CurrentVersions whether there
// is work, and UPDATE_DecryptBin carries it out. WriteJobs appends records and fills jobs in step,
// so job n finds its key in record n. The key file must be complete and closed before the first
// thread starts and must stay until the last is joined, because the children open it by path. The
// flag in the package is cleared only after every started job has succeeded.
static constexpr char kLogModule[] = "encrypted";

namespace {

constexpr char kMsgDecryptFailed[] = "Bin decrypte failed.";
constexpr char kMsgFlagDelFailed[] = "Bin encrypte flag del failed.";
constexpr char kMsgOpenFailed[] = "open file %s failed! \n";
constexpr char kMsgWriteFailed[] = "write file %s failed! ulWriteLen = %ld \n";
constexpr char kMsgToDecrypt[] = "To decrypt -f %s \n";
constexpr char kMsgJobFailed[] = "update decrypt %s failed!\n";
constexpr char kMsgCommandTooLong[] = "decrypt command for %s too long\n";
constexpr char kPartNameFormat[] = "%s-part%d";
constexpr char kDecryptCommand[] = "%s aes_decrypt -f %s -s %u -L %u -S %u -K %s -p %u";
constexpr char kMsgKeyDirFailed[] = "cannot make a private directory for %s: %s\n";
constexpr char kMsgNotVouched[] =
    "update decrypt %s failed: the decrypted bytes are not what the package's checks vouched "
    "for\n";
constexpr char kKeyDirPrefix[] = "update";
// The key file keeps its name, inside the tool's own directory.
constexpr char kKeyFileBaseName[] = "update_keyfac";
constexpr char kVarTmp[] = "/var/tmp";
constexpr char kTmp[] = "/tmp";

constexpr size_t kCommandSize = 1024;
constexpr size_t kFlagWipeBytes = 16;

// The table indexes the decryption needs; an index a board does not have is none.
struct DecryptIndexes {
    int64_t Uboot = -1;
    int64_t Kernel = -1;
    int64_t Program = -1;
};

int64_t SlotIndex(const PartitionLayout& layout, size_t slot) {
    const LayoutSlot& s = layout.Slots[slot];
    // A slot without a device yields -1, which no table position can equal, so that image is
    // skipped.
    return s.Device != nullptr ? static_cast<int64_t>(s.SubImageIndex) : -1;
}

DecryptIndexes IndexesOf(const PartitionLayout& layout) {
    DecryptIndexes idx;
    idx.Uboot = SlotIndex(layout, kSlotUboot);
    idx.Kernel = SlotIndex(layout, kSlotKernel);
    idx.Program = SlotIndex(layout, kSlotProgram);
    return idx;
}

// A key file record: the name area, then the key record.
using KeyFileRecord = std::array<unsigned char, kKeyFileRecordSize>;

// Holds the one assembled copy of a name and key, wiped on both returns of WriteRecord.
struct RecordGuard {
    KeyFileRecord Bytes{};
    RecordGuard() = default;
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;
    ~RecordGuard() { explicit_bzero(Bytes.data(), Bytes.size()); }
};

// Writes at the descriptor's current position, so the order of calls alone decides which record
// number a key gets. KeyOffsetOf relies on that order.
bool WriteRecord(int fd, std::span<const char, kKeyFileNameSize> name, const KeyRecord& key) {
    RecordGuard rec;
    std::copy(name.begin(), name.end(), rec.Bytes.begin());
    std::copy(key.begin(), key.end(), rec.Bytes.begin() + kKeyFileNameSize);
    const ssize_t n = WriteFull(fd, rec.Bytes.data(), rec.Bytes.size());
    if (n != static_cast<ssize_t>(rec.Bytes.size())) {
        PRINT_ONLY(kMsgWriteFailed, device::kKeyRecordFile, static_cast<long>(n));
        return false;
    }
    return true;
}

uint32_t KeyOffsetOf(size_t record) {
    // Skips the records before it and its own name area: record 0 has its key at 128, record 2 at
    // 2 * 192 + 128 = 512.
    return static_cast<uint32_t>(record * kKeyFileRecordSize + kKeyFileNameSize);
}

// A fresh key file that only its owner can read: whatever is in its place is
// removed first, so the key never lands in someone else's file.
UniqueFd CreateKeyFile(const char* path) {
    return CreateFreshFile(path, 0600);
}

// Fills the jobs and writes the key file; 0 or -1.
int WriteJobs(int fd, const char* package_path, const char* key_path,
              std::span<const SubImageEntry> table, const KeyRecord& record,
              const DecryptIndexes& idx, std::span<UPDATE_DecryptJob, kDecryptJobCount> jobs) {
    size_t n = 0;
    for (size_t j = 0; j < table.size(); ++j) {
        const auto index = static_cast<int64_t>(j);
        if (index == idx.Uboot || index == idx.Kernel) {
            if (n >= kDecryptJobCount) {
                return -1;  // an image after the program would have no job
            }
            jobs[n].PackagePath = package_path;
            jobs[n].Entry = table[j];
            jobs[n].KeyFile = key_path;
            jobs[n].KeyOffset = KeyOffsetOf(n);
            if (!WriteRecord(fd, table[j].FileName, record)) {
                return -1;
            }
            ++n;
        } else if (index == idx.Program) {
            if (n + kProgramPartCount > kDecryptJobCount) {
                return -1;
            }
            const auto parts = jobs.subspan(n).first<kProgramPartCount>();
            UPDATE_SplitProgram(parts, table[j]);
            if (const int r = UPDATE_WriteKeyParts(fd, record, parts); r != 0) {
                return r;
            }
            for (size_t k = n; k < kDecryptJobCount; ++k) {
                jobs[k].PackagePath = package_path;
                jobs[k].KeyFile = key_path;
                jobs[k].KeyOffset = KeyOffsetOf(k);
            }
            n = kDecryptJobCount;
        }
    }
    return 0;
}

// The key file's directory: one of the tool's own, in /var/tmp where no one
// else can rename or replace what the tool puts there (this user's, and
// sticky or writable by no one else), otherwise in /tmp, whose sticky bit
// the tool relies on. Never a fixed name in a shared directory: another user
// could swap the file between its writing and the children's reading, or
// keep its name taken.
const char* KeyDirParent() {
    struct stat st {};
    if (lstat(kVarTmp, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (OwnAlone(st) || (st.st_mode & S_ISVTX) != 0)) {
        return kVarTmp;
    }
    return kTmp;
}

// A region the jobs decrypt and a digest of its checked (encrypted) bytes:
// after the jobs the tool encrypts what they left and compares the digests.
// A digest, not a copy: the copy was one byte in 17 of the whole package,
// held through the jobs (about 4 MiB of a 64 MiB package, twice over while
// comparing), so the tool's memory grew with the package.
struct VouchedRegion {
    const SubImageEntry* Entry = nullptr;
    int64_t Start = 0;
    int64_t End = 0;
    std::array<unsigned char, kDigestSize> CipherDigest{};
    uint64_t CipherBytes = 0;
};

// The u-boot, kernel and program regions of the jobs, the program as one
// region (its parts continue one another's key).
std::vector<VouchedRegion> RegionsOf(std::span<const SubImageEntry> table,
                                     const DecryptIndexes& idx) {
    std::vector<VouchedRegion> regions;
    for (size_t j = 0; j < table.size(); ++j) {
        const auto index = static_cast<int64_t>(j);
        const SubImageEntry& e = table[j];
        uint32_t length = 0;
        if (index == idx.Uboot || index == idx.Kernel) {
            length = e.FileLength;
        } else if (index == idx.Program) {
            length = e.FileLength / package::kImageGroupSize * package::kImageGroupSize;
        }
        if (length != 0) {
            VouchedRegion r;
            r.Entry = &e;
            r.Start = e.FileOffset;
            r.End = static_cast<int64_t>(e.FileOffset) + length;
            regions.push_back(r);
        }
    }
    return regions;
}

int GatherAll(int fd, std::vector<VouchedRegion>& regions) {
    for (VouchedRegion& r : regions) {
        Sha256Stream sha;
        const int rc = GatherRegionWindows(fd, r.Start, r.End, package::kImageStride,
                                           [&](std::span<const uint8_t> bytes) {
                                               r.CipherBytes += bytes.size();
                                               return sha.Update(bytes);
                                           });
        if (rc != 0 || !sha.Finish(r.CipherDigest)) {
            return -1;
        }
    }
    return 0;
}

// The jobs' result is the checked bytes decrypted with the package's key:
// the tool encrypts what the jobs left, block by block with the same keys,
// and compares the digest of that with the checked bytes' (the cipher is a
// permutation under each key, so this holds exactly when the jobs' bytes are
// the checked bytes decrypted; encrypting spares the decryption's inverted
// key schedule). A child that used another key (or none) is caught here.
bool DecryptedAsVouched(int fd, const VouchedRegion& r, const KeyRecord& record) {
    Sha256Stream sha;
    WorkingKey key = FoldKeyRecord(record);
    Aes256Guard aes;
    uint64_t bytes_seen = 0;
    const int rc = GatherRegionWindows(
        fd, r.Start, r.End, package::kImageStride, [&](std::span<const uint8_t> plain) {
            bytes_seen += plain.size();
            for (size_t at = 0; at + kAesBlockSize <= plain.size(); at += kAesBlockSize) {
                std::array<uint8_t, kAesBlockSize> block{};
                std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), kAesBlockSize,
                            block.begin());
                EvolveKey(key);
                Aes256EncryptBlock(aes.get(), key, block);
                const bool fed = sha.Update(block);
                explicit_bzero(block.data(), block.size());
                if (!fed) {
                    return false;
                }
            }
            return true;
        });
    explicit_bzero(key.data(), key.size());
    std::array<unsigned char, kDigestSize> digest{};
    return rc == 0 && sha.Finish(digest) && bytes_seen == r.CipherBytes && digest == r.CipherDigest;
}

void* DecryptThreadEntry(void* arg) {
    // The result travels back in job.Status, not in the thread's return value. The job lives in
    // UPDATE_DecryptBin's array and must stay there until the join.
    UPDATE_DecryptThread(*static_cast<UPDATE_DecryptJob*>(arg));
    return nullptr;
}

}  // namespace

int UPDATE_SplitProgram(std::span<UPDATE_DecryptJob, kProgramPartCount> jobs,
                        const SubImageEntry& program) {
    // Cuts fall on group boundaries because a group holds one AES block and the key advances once
    // per group. For 2800 bytes at offset 1000 there are 10 groups, so base is 2 and extra is 2.
    // The parts get 3, 3, 2 and 2 groups, at offsets 1000, 1816, 2632 and 3176, and the last 80
    // bytes stay outside. With fewer than four groups the last parts have length 0.
    const uint32_t groups = program.FileLength / package::kImageGroupSize;
    const uint32_t base = groups / kProgramPartCount;
    const uint32_t extra = groups % kProgramPartCount;
    uint32_t offset = program.FileOffset;
    for (uint32_t i = 0; i < kProgramPartCount; ++i) {
        const uint32_t part_groups = base + (i < extra ? 1 : 0);
        SubImageEntry& e = jobs[i].Entry;
        // The whole entry is copied first so that each part keeps the program's name; only the
        // range is then replaced.
        e = program;
        e.FileOffset = offset;
        e.FileLength = part_groups * package::kImageGroupSize;
        offset += e.FileLength;
    }
    return 0;
}

int UPDATE_WriteKeyParts(int key_fd, const KeyRecord& key_text_record,
                         std::span<const UPDATE_DecryptJob, kProgramPartCount> jobs) {
    // The first part gets the key text record as it is. Later records hold an already folded key
    // followed by zeros, and aes_decrypt folds those too, so FoldKeyRecord must return that same
    // key from such a record.
    KeyRecord r = key_text_record;
    WorkingKey k = FoldKeyRecord(r);
    int result = 0;
    for (size_t i = 0; i < kProgramPartCount && result == 0; ++i) {
        // Starts zeroed, so the bytes after the name go to the file as zeros.
        std::array<char, kKeyFileNameSize> name{};
        std::snprintf(name.data(), name.size(), kPartNameFormat,
                      std::string(FieldText(jobs[i].Entry.FileName)).c_str(), static_cast<int>(i));
        if (!WriteRecord(key_fd, name, r)) {
            result = -1;
            break;
        }
        // Steps the key over the groups of the part just written, giving the next part's starting
        // key. With parts of 3, 3, 2 and 2 groups, the records hold the key after 0, 3, 6 and 8
        // steps. The count must match the split exactly, or the following parts decrypt with the
        // wrong key.
        const uint32_t groups = jobs[i].Entry.FileLength / package::kImageGroupSize;
        for (uint32_t g = 0; g < groups; ++g) {
            EvolveKey(k);
        }
        r.fill(0);
        std::copy(k.begin(), k.end(), r.begin());
    }
    // A failed write breaks out of the loop instead of returning, so both key copies are wiped on
    // that path too.
    explicit_bzero(r.data(), r.size());
    explicit_bzero(k.data(), k.size());
    return result;
}

void UPDATE_DecryptThread(UPDATE_DecryptJob& job) {
    std::array<char, kCommandSize> cmd{};
    const std::string name(FieldText(job.Entry.FileName));
    // The command goes through a shell, so the package path is quoted to remain one word. A
    // command that does not fit the buffer is not run, and the job fails with -1.
    if (BuildCommand(cmd, kDecryptCommand, device::kRamBusybox, ShellQuote(job.PackagePath).c_str(),
                     job.Entry.FileOffset, job.Entry.FileLength, package::kImageStride, job.KeyFile,
                     job.KeyOffset) != 0) {
        LOG_AND_PRINT(kMsgCommandTooLong, name.c_str());
        job.Status = -1;
    } else {
        job.Status = RunShellCommand(cmd.data());
    }
    if (job.Status != 0) {
        LOG_AND_PRINT(kMsgJobFailed, name.c_str());
    }
}

int UPDATE_DecryptBin(const char* package_path, std::span<const SubImageEntry> table,
                      std::string_view key_text) {
    const PartitionLayout* layout = ActiveLayout();
    if (layout == nullptr) {
        return -1;  // without the board's indexes nothing would be decrypted
    }
    KeyRecord record = BuildKeyTextRecord(key_text);
    std::array<UPDATE_DecryptJob, kDecryptJobCount> jobs{};
    const DecryptIndexes idx = IndexesOf(*layout);

    // The checked bytes of every region, before any job changes them.
    UniqueFd package(open(package_path, O_RDONLY | O_CLOEXEC));
    std::vector<VouchedRegion> regions = RegionsOf(table, idx);
    if (!package || GatherAll(package.get(), regions) != 0) {
        explicit_bzero(record.data(), record.size());
        PRINT_ONLY(kMsgOpenFailed, package_path);
        return -1;
    }

    PrivateDir key_dir;
    if (key_dir.Make(KeyDirParent(), kKeyDirPrefix) != 0) {
        explicit_bzero(record.data(), record.size());
        PRINT_ONLY(kMsgKeyDirFailed, device::kKeyRecordFile, strerror(errno));
        return -1;
    }
    const std::string key_path = key_dir.File(kKeyFileBaseName);
    UniqueFd key_fd = CreateKeyFile(key_path.c_str());
    if (!key_fd) {
        explicit_bzero(record.data(), record.size());
        PRINT_ONLY(kMsgOpenFailed, key_path.c_str());
        return -1;
    }
    const int written =
        WriteJobs(key_fd.get(), package_path, key_path.c_str(), table, record, idx, jobs);
    const bool closed = key_fd.Close() == 0;
    if (written != 0 || !closed) {
        explicit_bzero(record.data(), record.size());
        return -1;
    }

    std::array<pthread_t, kDecryptJobCount> threads{};
    std::array<bool, kDecryptJobCount> started{};
    int create_error = 0;
    for (size_t k = 0; k < kDecryptJobCount && create_error == 0; ++k) {
        if (jobs[k].Entry.FileLength == 0) {
            continue;  // to aes_decrypt a length of 0 means "to the end of the file"
        }
        LOG_AND_PRINT(kMsgToDecrypt, std::string(FieldText(jobs[k].Entry.FileName)).c_str());
        create_error = pthread_create(&threads[k], nullptr, DecryptThreadEntry, &jobs[k]);
        started[k] = create_error == 0;
    }
    bool all_done = true;
    for (size_t k = 0; k < kDecryptJobCount; ++k) {
        if (started[k]) {
            pthread_join(threads[k], nullptr);
            all_done = all_done && jobs[k].Status == 0;
        }
    }
    key_dir.Remove();
    for (const VouchedRegion& r : regions) {
        if (all_done && create_error == 0 && !DecryptedAsVouched(package.get(), r, record)) {
            LOG_AND_PRINT(kMsgNotVouched, std::string(FieldText(r.Entry->FileName)).c_str());
            all_done = false;
        }
    }
    explicit_bzero(record.data(), record.size());
    if (create_error != 0) {
        return create_error;
    }
    return all_done ? 0 : -1;
}

int UPDATE_DelEncryptFlag(const char* package_path) {
    UniqueFd fd(open(package_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    // Zeroed because a short read is accepted: bytes beyond the end of the file then read as zero.
    std::array<char, kVersionTextSize> text{};
    const ssize_t n = PreadFull(fd.get(), text.data(), text.size(), kVersionTextOffset);
    if (n < 0) {
        return -1;
    }
    const std::string_view view = FieldText(std::span<const char>(text.data(), text.size() - 1));
    const size_t last = view.rfind(kVersionFieldSeparator);
    // A separator at position 0 is refused because last - 1 would wrap to npos, and the second
    // search would find the same separator again.
    if (last == std::string_view::npos || last == 0) {
        return -1;
    }
    // In "V1$KEY$ECI$" the last separator is at 10 and this one at 6, so the wipe starts at
    // position 7, on the flag itself.
    const size_t second = view.rfind(kVersionFieldSeparator, last - 1);
    if (second == std::string_view::npos) {
        return -1;
    }
    // Never past the version text: the bytes after it are the compatibility list.
    const size_t from = kVersionTextOffset + second + 1;
    const size_t len = std::min(kFlagWipeBytes, kVersionTextSize - from);
    const std::array<char, kFlagWipeBytes> zeros{};
    if (PwriteFull(fd.get(), zeros.data(), len, static_cast<off_t>(from)) !=
        static_cast<ssize_t>(len)) {
        return -1;
    }
    return 0;
}

int UPDATE_DecryptPackage(const char* package_path, const SubImageTable& table) {
    if (!IsEncryptFlag(FieldText(CurrentVersions.ImageEncryptFlag))) {
        return 0;
    }
    // The entries past StoredCount are all of length 0: nothing to decrypt.
    const std::span<const SubImageEntry> entries(table.Entries.get(),
                                                 table ? table.StoredCount : 0);
    // The key text is passed as a view, so it can be erased only after this call returns; that
    // happens on success and failure alike.
    const int decrypted =
        UPDATE_DecryptBin(package_path, entries, FieldText(CurrentVersions.KeyText));
    explicit_bzero(CurrentVersions.KeyText.data(), CurrentVersions.KeyText.size());
    if (decrypted != 0) {
        LOG_AND_PRINT("%s", kMsgDecryptFailed);
        FailRun(-1);
        return -1;
    }
    // Reached only when decryption succeeded, so a package with a failed job keeps its flag. Both
    // failure returns also leave the flag in CurrentVersions as it was.
    if (UPDATE_DelEncryptFlag(package_path) != 0) {
        LOG_AND_PRINT("%s", kMsgFlagDelFailed);
        FailRun(-1);
        return -1;
    }
    explicit_bzero(CurrentVersions.ImageEncryptFlag.data(),
                   CurrentVersions.ImageEncryptFlag.size());
    return 0;
}
