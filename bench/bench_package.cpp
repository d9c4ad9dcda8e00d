// The package passes on a 64 MiB package: payload CRC (beside cksum on the
// same file), package digest (beside openssl dgst -sha256), and stride-mode
// decryption of a 64 MiB program image by four parallel jobs, beside the
// byte-per-seek walk it replaces.
// Files live under the build tree. Each pass's peak memory is taken from a
// child process that runs the pass once, for two package sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "package/aes256.h"
#include "package/constants.h"
#include "package/crc32.h"
#include "package/encrypted.h"
#include "package/integrity.h"
#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "runtime/text.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kPackageSize = 64 * kMiB;
constexpr size_t kSmallPackageSize = 16 * kMiB;
constexpr uint32_t kProgramOffset = 4096;
constexpr char kKeyText[] = "PQKDV500R002B01V5.0.2.1bench";

std::string DataPath(const std::string& name) {
    mkdir(BENCH_DATA_DIR, 0755);
    return std::string(BENCH_DATA_DIR) + "/" + name;
}

// A file of size pseudo-random bytes, made once.
std::string RandomFile(const std::string& name, size_t size) {
    const std::string path = DataPath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) {
        return path;
    }
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    std::vector<uint64_t> chunk(kMiB / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t done = 0; done < size; done += kMiB) {
        for (auto& v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const size_t n = std::min(kMiB, size - done);
        if (write(fd.get(), chunk.data(), n) != static_cast<ssize_t>(n)) {
            std::perror("bench data");
            std::exit(1);
        }
    }
    return path;
}

bool CopyFile(const std::string& from, const std::string& to) {
    UniqueFd in(open(from.c_str(), O_RDONLY));
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!in || !out) {
        return false;
    }
    std::vector<char> buf(4 * kMiB);
    ssize_t n;
    while ((n = read(in.get(), buf.data(), buf.size())) > 0) {
        if (write(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
            return false;
        }
    }
    return n == 0;
}

bool SameFiles(const std::string& a, const std::string& b) {
    UniqueFd fa(open(a.c_str(), O_RDONLY));
    UniqueFd fb(open(b.c_str(), O_RDONLY));
    std::vector<char> ba(kMiB), bb(kMiB);
    for (;;) {
        const ssize_t na = read(fa.get(), ba.data(), ba.size());
        const ssize_t nb = read(fb.get(), bb.data(), bb.size());
        if (na != nb || na < 0) {
            return false;
        }
        if (na == 0) {
            return true;
        }
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
            return false;
        }
    }
}

// Peak resident set of a child that runs pass once, in KiB. It starts with
// the benchmark process's own pages; a child that runs nothing (idle_KiB)
// shows how much of the figure that is.
long ChildPeakKiB(const std::function<void()>& pass) {
    const pid_t pid = fork();
    if (pid == 0) {
        pass();
        _exit(0);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
        return -1;
    }
    return ru.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- CRC and digest passes ----

void CrcPass(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    uint32_t crc = 0;
    if (UPDATE_CountCrc(fd.get(), crc) != 0) {
        std::abort();
    }
    benchmark::DoNotOptimize(crc);
}

// The payload in 256 KiB chunks through the given chunk function.
template <typename ChunkFn>
void ChunkedPass(const std::string& path, off_t from, ChunkFn&& chunk) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> buf(kCopyChunkSize);
    ssize_t n;
    while ((n = pread(fd.get(), buf.data(), buf.size(), from)) > 0) {
        chunk(std::span<const unsigned char>(buf.data(), static_cast<size_t>(n)));
        from += n;
    }
}

// The table path the CPUs without carry-less multiplication run.
void PortableCrcPass(const std::string& path) {
    uint32_t crc = 0xFFFFFFFFU;
    ChunkedPass(path, 4096,
                [&](std::span<const unsigned char> c) { crc = CrcUpdatePortable(crc, c); });
    benchmark::DoNotOptimize(crc);
}

// The pass as it was: one byte per step through one 256-entry table.
void BytewiseCrcPass(const std::string& path) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFU;
    ChunkedPass(path, 4096, [&](std::span<const unsigned char> c) {
        for (const unsigned char b : c) {
            crc = table[((crc >> 24) ^ b) & 0xFFU] ^ (crc << 8);
        }
    });
    benchmark::DoNotOptimize(crc);
}

void DigestPass(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::array<unsigned char, kDigestSize> digest{};
    if (UPDATE_CountSha256(fd.get(), digest) != 0) {
        std::abort();
    }
    benchmark::DoNotOptimize(digest);
}

// The same fold with mbedTLS's SHA-256: the pass as it was, and the
// alternative to libcrypto's.
void MbedtlsDigestPass(const std::string& path) {
    std::array<unsigned char, kDigestSize> digest{};
    digest.fill(package::kDigestInitialByte);
    ChunkedPass(path, 0, [&](std::span<const unsigned char> c) {
        std::array<unsigned char, kDigestSize> d{};
#if MBEDTLS_VERSION_MAJOR >= 3
        mbedtls_sha256(c.data(), c.size(), d.data(), 0);
#else
        mbedtls_sha256_ret(c.data(), c.size(), d.data(), 0);
#endif
        for (size_t i = 0; i < kDigestSize; ++i) {
            digest[i] ^= static_cast<unsigned char>(d[i] + package::kDigestAddend);
        }
    });
    benchmark::DoNotOptimize(digest);
}

void MemoryCounters(benchmark::State& state, const std::function<void(const std::string&)>& pass,
                    const std::string& small, const std::string& large) {
    state.counters["idle_KiB"] = static_cast<double>(ChildPeakKiB([] {}));
    state.counters["peak_KiB_16MiB"] = static_cast<double>(ChildPeakKiB([&] { pass(small); }));
    state.counters["peak_KiB_64MiB"] = static_cast<double>(ChildPeakKiB([&] { pass(large); }));
}

// Something run on the same file in every iteration beside the pass.
struct Rival {
    std::string Name;
    std::function<bool()> Run;
    double Seconds = 0;
};

// Times the pass (the benchmark's own figure) and each rival in every
// iteration, so that load on the machine weighs on all of them alike. The
// counters give every throughput in MiB/s and the pass's ratio to each rival.
void Race(benchmark::State& state, const std::function<void()>& pass, std::vector<Rival> rivals,
          double mib_per_run) {
    pass();  // warm the page cache
    double ours = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const double t = Seconds(std::chrono::steady_clock::now() - t0);
        ours += t;
        state.SetIterationTime(t);
        for (auto& r : rivals) {
            const auto r0 = std::chrono::steady_clock::now();
            if (!r.Run()) {
                state.SkipWithError((r.Name + " failed").c_str());
                return;
            }
            r.Seconds += Seconds(std::chrono::steady_clock::now() - r0);
        }
    }
    const double mib = mib_per_run * static_cast<double>(state.iterations());
    state.counters["MiB_per_s"] = mib / ours;
    for (const auto& r : rivals) {
        state.counters[r.Name + "_MiB_per_s"] = mib / r.Seconds;
        state.counters["ratio_to_" + r.Name] = r.Seconds / ours;
    }
}

Rival Command(const std::string& name, const std::string& command) {
    return {name, [command] { return std::system((command + " > /dev/null").c_str()) == 0; }};
}

Rival Pass(const std::string& name, void (*pass)(const std::string&), const std::string& path) {
    return {name, [pass, path] {
                pass(path);
                return true;
            }};
}

constexpr double kPackageMiB = static_cast<double>(kPackageSize) / kMiB;

// The CRC pass beside cksum (the same polynomial, not reflected), the portable
// table path and the one-byte loop it replaced, on the same file.
void BM_CrcPass(benchmark::State& state) {
    const std::string path = RandomFile("package64.bin", kPackageSize);
    Race(
        state, [&] { CrcPass(path); },
        {Command("cksum", "cksum " + ShellQuote(path)), Pass("portable", PortableCrcPass, path),
         Pass("bytewise", BytewiseCrcPass, path)},
        kPackageMiB);
    MemoryCounters(state, CrcPass, RandomFile("package16.bin", kSmallPackageSize), path);
}
BENCHMARK(BM_CrcPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The digest pass beside openssl dgst -sha256 and the mbedTLS fold.
void BM_DigestPass(benchmark::State& state) {
    const std::string path = RandomFile("package64.bin", kPackageSize);
    Race(
        state, [&] { DigestPass(path); },
        {Command("openssl", "openssl dgst -sha256 " + ShellQuote(path)),
         Pass("mbedtls", MbedtlsDigestPass, path)},
        kPackageMiB);
    MemoryCounters(state, DigestPass, RandomFile("package16.bin", kSmallPackageSize), path);
}
BENCHMARK(BM_DigestPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// ---- Stride-mode decryption of the program image by four jobs ----

// The program image laid out as in a package, encrypted as the builder does:
// its whole 272-byte groups in one walk with the key-text record.
struct StrideFixture {
    std::string Plain;
    std::string Encrypted;
    std::string Work;
    std::string KeyFile;
    std::array<UPDATE_DecryptJob, kProgramPartCount> Jobs{};
    std::array<KeyRecord, kProgramPartCount> Keys{};
};

StrideFixture MakeStrideFixture(size_t program_size, const std::string& tag) {
    StrideFixture f;
    const size_t file_size = kProgramOffset + program_size + 16;
    f.Plain = RandomFile("program_plain" + tag + ".bin", file_size);
    f.Encrypted = DataPath("program_encrypted" + tag + ".bin");
    f.Work = DataPath("program_work" + tag + ".bin");
    f.KeyFile = DataPath("update_keyfac" + tag);
    const KeyRecord text = BuildKeyTextRecord(kKeyText);
    CopyFile(f.Plain, f.Encrypted);
    {
        UniqueFd fd(open(f.Encrypted.c_str(), O_RDWR));
        WorkingKey key = FoldKeyRecord(text);
        const auto len =
            static_cast<int64_t>(program_size - program_size % package::kImageGroupSize);
        CryptRegion(fd.get(), kProgramOffset, kProgramOffset + len, package::kImageStride, key,
                    CipherDirection::kEncrypt);
    }
    SubImageEntry program{};
    std::snprintf(program.FileName.data(), program.FileName.size(), "program.img");
    program.FileOffset = kProgramOffset;
    program.FileLength = static_cast<uint32_t>(program_size);
    UPDATE_SplitProgram(f.Jobs, program);
    {
        UniqueFd fd(open(f.KeyFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        UPDATE_WriteKeyParts(fd.get(), text, f.Jobs);
    }
    UniqueFd fd(open(f.KeyFile.c_str(), O_RDONLY));
    for (size_t i = 0; i < kProgramPartCount; ++i) {
        f.Jobs[i].KeyOffset = static_cast<uint32_t>(i * kKeyFileRecordSize + kKeyFileNameSize);
        pread(fd.get(), f.Keys[i].data(), kKeyRecordSize, f.Jobs[i].KeyOffset);
    }
    return f;
}

// The walk one byte per seek: lseek and read for each byte of a group, then
// lseek and write for each; an incomplete group is left alone.
void ByteWalk(int fd, int64_t start, int64_t end, WorkingKey& key) {
    const int64_t s = package::kImageStride;
    const auto p = StridePositions(package::kImageStride);
    for (;;) {
        const int64_t r = end - start;
        std::array<uint8_t, 16> block{};
        int n = 0;
        for (int k = 0; k < 16; ++k) {
            lseek(fd, start + k * s + p[static_cast<size_t>(k)], SEEK_SET);
            if (read(fd, &block[static_cast<size_t>(n)], 1) == 1) {
                ++n;
            }
            if ((k + 1) * s >= r) {
                break;
            }
        }
        if (n == 0) {
            return;
        }
        if (n == 16) {
            EvolveKey(key);
            Aes256Guard aes;
            Aes256DecryptBlock(aes.get(), key, block);
            for (int k = 0; k < 16; ++k) {
                lseek(fd, start + k * s + p[static_cast<size_t>(k)], SEEK_SET);
                if (write(fd, &block[static_cast<size_t>(k)], 1) != 1) {
                    std::abort();
                }
            }
        }
        start += n * s;
        if (start > end) {
            return;
        }
    }
}

enum class Walk { kWindowed, kBytePerSeek, kAppletChildren };

void RunJobs(const StrideFixture& f, Walk walk) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kProgramPartCount; ++i) {
        threads.emplace_back([&f, i, walk] {
            const SubImageEntry& e = f.Jobs[i].Entry;
            if (e.FileLength == 0) {
                return;
            }
            if (walk == Walk::kAppletChildren) {
                const std::string cmd = std::string(BENCH_TOOL_PATH) + " aes_decrypt -f " +
                                        ShellQuote(f.Work) + " -s " + std::to_string(e.FileOffset) +
                                        " -L " + std::to_string(e.FileLength) + " -S 17 -K " +
                                        ShellQuote(f.KeyFile) + " -p " +
                                        std::to_string(f.Jobs[i].KeyOffset) + " > /dev/null";
                if (std::system(cmd.c_str()) != 0) {
                    std::abort();
                }
                return;
            }
            UniqueFd fd(open(f.Work.c_str(), O_RDWR));
            WorkingKey key = FoldKeyRecord(f.Keys[i]);
            const int64_t start = e.FileOffset;
            if (walk == Walk::kBytePerSeek) {
                ByteWalk(fd.get(), start, start + e.FileLength, key);
            } else if (CryptRegion(fd.get(), start, start + e.FileLength, package::kImageStride,
                                   key, CipherDirection::kDecrypt)
                           .Status != 0) {
                std::abort();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
}

void BM_StrideDecrypt4Jobs(benchmark::State& state, Walk walk) {
    static const StrideFixture large = MakeStrideFixture(kPackageSize, "64");
    static const StrideFixture small = MakeStrideFixture(kSmallPackageSize, "16");
    bool exact = true;
    for (auto _ : state) {
        state.PauseTiming();
        CopyFile(large.Encrypted, large.Work);
        state.ResumeTiming();
        RunJobs(large, walk);
        state.PauseTiming();
        exact = exact && SameFiles(large.Work, large.Plain);
        state.ResumeTiming();
    }
    if (!exact) {
        state.SkipWithError("decrypted image differs from the plain one");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
    auto pass = [walk](const StrideFixture& f) {
        CopyFile(f.Encrypted, f.Work);
        return ChildPeakKiB([&] { RunJobs(f, walk); });
    };
    if (walk != Walk::kAppletChildren) {
        state.counters["idle_KiB"] = static_cast<double>(ChildPeakKiB([] {}));
        state.counters["peak_KiB_16MiB"] = static_cast<double>(pass(small));
        state.counters["peak_KiB_64MiB"] = static_cast<double>(pass(large));
    }
}
BENCHMARK_CAPTURE(BM_StrideDecrypt4Jobs, windowed, Walk::kWindowed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_StrideDecrypt4Jobs, applet_children, Walk::kAppletChildren)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_StrideDecrypt4Jobs, byte_per_seek, Walk::kBytePerSeek)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
