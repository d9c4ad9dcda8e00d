#include "tests/app/e2e.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace e2e {

namespace {

constexpr char kKeys[] = "/root/keys";
constexpr char kImages[] = "/root/images";

std::string Pkgtool() {
    return ShellQuote(testsupport::HostPath(PKGTOOL_PATH));
}

// The data of a page-and-spare image as it lands on flash.
std::string PageData(const std::string& with_spare) {
    return testsupport::PagesWithoutSpare(with_spare, kPage, kOob);
}

// Bytes of a device from offset 0.
std::string Flash(const char* device, size_t length) {
    return testsupport::ReadFileRange(device, 0, length);
}

}  // namespace

// Each image takes its own seed, from seed to seed + 4, so calls whose seeds lie less than 5 apart
// reuse seeds between images. The program is sized with its spare bytes: 10 pages give 10 * 2112 =
// 21120 bytes, of which 20480 are data.
Images MakeImages(size_t kernel_size, size_t program_pages, uint32_t seed) {
    Images i;
    i.Kernel = testsupport::RandomBytes(kernel_size, seed);
    i.Program = testsupport::RandomBytes(program_pages * (kPage + kOob), seed + 1);
    i.Uboot = testsupport::RandomBytes(200000, seed + 2);
    i.Config = testsupport::RandomBytes(30000, seed + 3);
    i.Custom = testsupport::RandomBytes(1000, seed + 4);
    return i;
}

void MakeKeys() {
    mkdir(kKeys, 0700);
    for (const char* name : {"signer", "other"}) {
        const std::string key = std::string(kKeys) + "/" + name;
        // Generates a pair only if its file is missing, so later calls keep the keys that packages
        // were already signed with.
        if (!testsupport::FileExists(key)) {
            testsupport::RunCommand(Pkgtool() + " keygen --bits 2048 --out " + key);
        }
    }
}

int BuildPackage(const Images& images, const PackageRecipe& recipe, const std::string& out) {
    mkdir(kImages, 0755);
    const std::string dir = kImages;
    std::string args = " build -o '" + out + "' --inner " + recipe.Inner + " --pub " + recipe.Pub +
                       " --field4 e2e --compat '" + recipe.Compat + "'";
    const struct {
        const char* option;
        const std::string* bytes;
        bool wanted;
    } parts[] = {
        {"--kernel", &images.Kernel, recipe.Kernel}, {"--program", &images.Program, recipe.Program},
        {"--uboot", &images.Uboot, recipe.Uboot},    {"--config", &images.Config, recipe.Config},
        {"--custom", &images.Custom, recipe.Custom},
    };
    for (const auto& p : parts) {
        if (p.wanted) {
            const std::string file = dir + "/" + (p.option + 2);
            testsupport::WriteFile(file, *p.bytes);
            args += std::string(" ") + p.option + " " + file;
        }
    }
    if (recipe.Tool) {
        args += " --tool " + testsupport::ToolPath();
    }
    if (recipe.Encrypt) {
        args += " --encrypt";
    }
    if (!recipe.Key.empty()) {
        args += std::string(" --key ") + kKeys + "/" + recipe.Key;
    }
    std::string shown;
    return testsupport::RunCommand(Pkgtool() + args + recipe.Options, &shown);
}

bool SignPackage(const std::string& path, const std::string& key) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context pk;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&pk);
    std::array<unsigned char, kDigestSize> digest{};
    std::array<unsigned char, kDigSigSize> field{};
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    bool ok = fd && CountDigestWithoutDigSig(fd.get(), digest) == 0 &&
              mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
              mbedtls_pk_parse_keyfile(&pk, (std::string(kKeys) + "/" + key).c_str(), nullptr) == 0;
    if (ok) {
        mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
        mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V15, 0);
        ok = mbedtls_rsa_pkcs1_sign(rsa, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_RSA_PRIVATE,
                                    MBEDTLS_MD_NONE, kDigestSize, digest.data(),
                                    field.data()) == 0 &&
             PwriteFull(fd.get(), field.data(), field.size(), kDigSigOffset) ==
                 static_cast<ssize_t>(field.size());
    }
    mbedtls_pk_free(&pk);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
}

void PrepareDevice(const std::string& inner, const std::string& pub, const std::string& key) {
    testsupport::WriteFile(device::kVersionFile, "PUB:" + pub + "\nNEW:" + pub + "\nINN:" + inner +
                                                     "\nBUILD:2024-03-18 10:22:33\n");
    // Without a key the file is removed, or one left by an earlier test would still be in force.
    if (key.empty()) {
        std::remove(device::kPublicKeyFile);
    } else {
        testsupport::WriteFile(device::kPublicKeyFile,
                               testsupport::ReadFile(std::string(kKeys) + "/" + key + ".pub"));
    }
    // This also deletes /sim/record and the rate file in /tmp, so RecordRates has to be called
    // after PrepareDevice.
    testsupport::RunCommand(
        "rm -rf /tmp/* /sim/record /var/runtime/log/update_record.log "
        "/var/runtime/log/update.log; "
        "mkdir -p /var/runtime/log");
    testsupport::QuickPauses();
}

// With 5000 bytes of output and a limit of 3000 the tail starts at 2000. The size test keeps the
// unsigned subtraction from wrapping on shorter output.
std::string OutTail(const Run& r, size_t bytes) {
    return r.Out.substr(r.Out.size() > bytes ? r.Out.size() - bytes : 0);
}

Run RunUpdate(const std::string& args) {
    testsupport::WriteFile("/sim/events", "");
    Run r;
    r.Status =
        testsupport::RunCommand(testsupport::ToolPath() + " " + args + " </dev/null", &r.Out);
    r.Events = testsupport::ReadFile("/sim/events");
    return r;
}

Run RunUpdateOnTerminal(const std::string& args, const std::string& answer) {
    testsupport::WriteFile("/sim/events", "");
    Run r;
    int master = -1;
    const std::string cmd = testsupport::ToolPath() + " " + args;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit leaves without flushing stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // Without a child there is nothing to wait for; the caller sees the initial Status of -1.
    if (pid < 0) {
        return r;
    }
    const UniqueFd terminal(master);
    // The tool asks, then switches the terminal to raw mode, discarding what
    // was typed before (the line discipline's echo of it would look like an
    // answer taken). So the answer is typed once the terminal is raw (the
    // master shows the terminal's settings), and again after a quiet second
    // until the tool echoes it.
    const std::string typed = answer + "\r";
    const std::string_view kQuestion = "please confirm (y/n):";
    auto raw = [&] {
        termios t{};
        return tcgetattr(terminal.get(), &t) == 0 && (t.c_lflag & ICANON) == 0;
    };
    bool asked = false;
    size_t sent_at = std::string::npos;  // output size when the answer was last typed
    int quiet_polls = 0;
    bool echoed = false;
    std::array<char, 4096> buf{};
    for (;;) {
        const bool waiting = asked && !echoed;
        // The first typing waits for raw mode, a repeat for 20 timed-out polls of 50 ms, about one
        // second. Only typing resets that count.
        if (waiting && (sent_at == std::string::npos ? raw() : quiet_polls >= 20)) {
            if (write(terminal.get(), typed.data(), typed.size()) < 0) {
                break;
            }
            sent_at = r.Out.size();
            quiet_polls = 0;
        }
        pollfd pf{terminal.get(), POLLIN, 0};
        // The short timeout while an answer is due lets raw mode be noticed soon, since the change
        // itself brings no output.
        const int ready = poll(&pf, 1, waiting ? 50 : 1000);
        if (ready == 0) {
            ++quiet_polls;
            continue;
        }
        const ssize_t n = read(terminal.get(), buf.data(), buf.size());
        // On Linux, reading the master fails with EIO once the child's side is closed, so an error
        // here is the normal end of the run.
        if (n <= 0) {
            break;
        }
        r.Out.append(buf.data(), static_cast<size_t>(n));
        // Searches all output so far, because the question may arrive split over two reads.
        asked = asked || r.Out.find(kQuestion) != std::string::npos;
        if (sent_at != std::string::npos && !echoed) {
            // Looks only behind the point of typing: the question itself contains "y" and "n",
            // which would pass for an echo.
            echoed = r.Out.find(answer, sent_at) != std::string::npos;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as a shell would do it: SIGKILL (9) gives 137.
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.Events = testsupport::ReadFile("/sim/events");
    return r;
}

void EraseFlash() {
    for (const char* mtd : {kUbootMtd, kKernelMtd, kProgramMtd}) {
        testsupport::RunCommand(testsupport::ToolPath() + " flash_eraseall " + mtd);
    }
}

bool KernelWritten(const Images& images) {
    return Flash(kKernelMtd, images.Kernel.size()) == images.Kernel;
}

bool ProgramWritten(const Images& images) {
    // The spare bytes are stripped first, since reading the partition yields only the 2048 data
    // bytes of each page.
    const std::string data = PageData(images.Program);
    return Flash(kProgramMtd, data.size()) == data;
}

bool UbootWritten(const Images& images) {
    return Flash(kUbootMtd, images.Uboot.size()) == images.Uboot;
}

std::map<std::string, std::string> FlashNodes() {
    std::string list;
    testsupport::RunCommand("ls /dev/mtd* /dev/mmcblk0* 2>/dev/null", &list);
    std::map<std::string, std::string> nodes;
    for (const std::string& path : testsupport::Lines(list)) {
        nodes[path] = testsupport::ReadFile(path);
    }
    return nodes;
}

bool NoFlashWrite(const std::string& events) {
    for (const std::string& l : testsupport::Lines(events)) {
        // rfind with position 0 matches only at the start of the line. nandwrite is a program of
        // its own, so it is recognised by its exec event.
        if (l.rfind("mtd erase", 0) == 0 || l.rfind("mtd write", 0) == 0 ||
            l.rfind("exec /usr/sbin/nandwrite", 0) == 0) {
            return false;
        }
    }
    return true;
}

int RebootSequences(const std::string& events) {
    const int passes = testsupport::CountLines(events, "sigterm pid1");
    const int resets = testsupport::CountLines(events, "write /proc/rmc/test r");
    // Three passes and one reset give 1, none of either gives 0, and two passes with one reset
    // give -1, so an incomplete sequence cannot pass for a count.
    return passes == 3 * resets ? resets : -1;
}

void RecordRates() {
    testsupport::WriteFile(device::kRateFile, "");
    testsupport::WriteFile("/sim/record", std::string(device::kRateFile) + "\n");
}

std::vector<std::string> RatesOf(const std::string& events) {
    // The trailing blank belongs to the prefix, so what remains of the line is the bare value,
    // such as "40".
    const std::string prefix = std::string("write ") + device::kRateFile + " ";
    std::vector<std::string> values;
    for (const std::string& l : testsupport::Lines(events)) {
        if (l.rfind(prefix, 0) == 0) {
            values.push_back(l.substr(prefix.size()));
        }
    }
    return values;
}

}  // namespace e2e
