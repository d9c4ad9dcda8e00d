#include "tools/pkgtool/rehearse_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bootenv/update_nvram.h"
#include "package/format.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "sim/pauses.h"
#include "tools/pkgtool/encrypt_images.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/rehearse_run.h"
#include "tools/pkgtool/rehearse_text.h"
#include "tools/pkgtool/report.h"

namespace {

// devsim's status for a run that ended in the board's reset.
constexpr int kDevsimReset = 129;
constexpr char kSuccessReport[] = "Update success. System reboot now...";
// The boot environment's copies, as devsim boot-check reads them.
constexpr const char* kEnvCopies[] = {"mtd2", "mtd7"};
// A shipped recorder's environment, for a board that gives none of its own.
constexpr const char* kShippedEnv[] = {"bootcmd=nboot kernel; bootm", "bootdelay=1"};

// The version just below: the last run of digits decreased by one, its width
// kept. Empty when the text has no digit above zero to take from.
std::string VersionBelow(const std::string& version) {
    size_t end = version.find_last_of("0123456789");
    if (end == std::string::npos) {
        return {};
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(version[begin - 1]))) {
        --begin;
    }
    const std::string digits = version.substr(begin, end - begin + 1);
    const unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
    if (n == 0) {
        return {};
    }
    std::string lower = std::to_string(n - 1);
    lower.insert(0, digits.size() > lower.size() ? digits.size() - lower.size() : 0, '0');
    return version.substr(0, begin) + lower + version.substr(end + 1);
}

// Gives a board without an environment of its own the one a shipped
// recorder holds: both copies valid, sized and summed as the device's
// version has them, its kernel command line as bootargs.
bool GiveShippedEnv(const std::string& board, const std::string& device_pub) {
    for (const char* copy : kEnvCopies) {
        if (access((board + "/dev/" + copy).c_str(), F_OK) == 0) {
            return true;
        }
    }
    const EnvGeometry g = EnvGeometryFor(device_pub);
    std::string env(g.Size, '\0');
    std::string vars;
    for (const char* v : kShippedEnv) {
        vars.append(v).push_back('\0');
    }
    std::string cmdline = PkgReadAll(board + "/proc/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\n') {
        cmdline.pop_back();
    }
    if (!cmdline.empty()) {
        vars.append("bootargs=" + cmdline).push_back('\0');
    }
    env.replace(4, vars.size(), vars);
    StoreEnvCrc(env, g);
    bool ok = PkgRunShell("mkdir -p " + ShellQuote(board + "/dev")) == 0;
    for (const char* copy : kEnvCopies) {
        ok = ok && PkgWriteAll(board + "/dev/" + copy, env);
    }
    return ok;
}

// The images as the device holds them after its decryption, read into
// memory: the decrypted copy exists only between its decryption and this
// read, readable by its owner alone.
std::string PlainImages(const PkgRehearseOptions& o, const std::string& work, bool encrypted,
                        const VersionFields& fields) {
    const std::string in = PkgReadAll(o.Package);
    if (!encrypted) {
        return in;
    }
    const std::string path = work + "/plain.bin";
    std::string plain;
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd || WriteFull(fd.get(), in.data(), in.size()) != static_cast<ssize_t>(in.size()) ||
            fd.Close() != 0) {
            unlink(path.c_str());
            return {};
        }
    }
    if (PkgCryptImages(path.c_str(), FieldText(BuildKeyText(fields)).data(),
                       CipherDirection::kDecrypt) == 0) {
        plain = PkgReadAll(path);
    }
    unlink(path.c_str());
    return plain;
}

// The recorder's files and console, copied where --keep names.
void KeepRecorder(const std::string& work, const std::string& dest) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dest, ec);
    chmod(dest.c_str(), 0700);
    for (const char* name : {"keep", "serve/console.txt", "devsim.txt"}) {
        const fs::path from = fs::path(work) / name;
        if (fs::exists(from, ec)) {
            fs::copy(from,
                     fs::path(dest) / (std::string(name) == "keep" ? "recorder" : from.filename()),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing,
                     ec);
        }
    }
}

}  // namespace

std::string PkgTransportArgs(const std::string& transport, const std::string& types) {
    if (transport == "usb") {
        return "-local /mnt/usb " + types;
    }
    if (transport == "tmp") {
        return "-local /tmp " + types;
    }
    if (transport == "tftp") {
        return "-tftp 127.0.0.1 " + types;
    }
    if (transport == "ftp") {
        return "-ftp 127.0.0.1 " + types + " -username admin -password zobel";
    }
    if (transport == "http" || transport == "https") {
        return "-mycloud " + transport + "://127.0.0.1/Program.bin " + types;
    }
    return {};
}

bool PkgReadPackageHead(const std::string& path, PackageHeader& head, std::string& why) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = ReadFull(fd.get(), &head, sizeof head);
    if (n < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof head)) {
        why = path + " is no package: " + std::to_string(n) + " bytes, shorter than a package head";
        return false;
    }
    return true;
}

int PkgRehearseOne(const PkgRehearseOptions& o, const PkgRecorder& rec, const std::string& work,
                   PkgRehearsal& r, bool& ok) {
    PackageHeader head{};
    if (!PkgReadPackageHead(o.Package, head, r.Message)) {
        return 2;
    }
    const VersionFields fields = SplitVersionText(head.VersionText);
    const std::string inner = o.DeviceInner.empty()
                                  ? VersionBelow(std::string(FieldText(fields.InnerVersion)))
                                  : o.DeviceInner;
    const std::string pub =
        o.DevicePub.empty() ? VersionBelow(std::string(FieldText(fields.PubVersion))) : o.DevicePub;
    std::string board_type = o.BoardType;
    if (board_type.empty()) {
        const std::string compat(FieldText(head.CompatList));
        board_type = compat.substr(0, compat.find('$'));
    }
    // Stage 2 is the packaged tool: one built for another layout writes its
    // own layout's partitions on this board (nandwrite on a NOR chip, say).
    const int packaged = PkgPackagedToolLayout(o.Package);
    const int recorder = PkgToolLayout(rec.Tool);
    if (packaged >= 0 && recorder >= 0 && packaged != recorder) {
        r = PkgRehearsal{};
        r.Message = "the packaged tool is built for layout " + std::to_string(packaged) +
                    ", this recorder is layout " + std::to_string(recorder) +
                    ": its stage 2 would write layout " + std::to_string(packaged) +
                    "'s partitions on this board";
        r.Reasons.push_back("layout: " + r.Message);
        r.Refusals = 1;
        r.Code = -1;
        ok = false;
        return 0;
    }
    const std::string args = PkgTransportArgs(o.Transport, o.Types);
    if (inner.empty() || pub.empty()) {
        r.Message = "cannot rehearse: give --device-inner and --device-pub";
        return 2;
    }

    if (mkdir(work.c_str(), 0700) != 0) {
        r.Message = "cannot make " + work + ": " + std::strerror(errno);
        return 2;
    }
    const std::string board = work + "/board";
    const std::string q = ShellQuote(work);
    std::string setup =
        "mkdir -p " + q + "/board/program " + q + "/board/proc " + q + "/board/sim " + q + "/serve";
    std::string why;
    if (rec.Layout >= 0 && (PkgRunShell(setup) != 0 ||
                            !PkgMakeLayoutBoard(static_cast<uint32_t>(rec.Layout), board, why))) {
        r.Message = "not simulated: " + why;
        return 2;
    }
    if (!o.Board.empty()) {
        setup += " && cp -a " + ShellQuote(o.Board + "/.") + " " + ShellQuote(board);
    }
    setup += " && cp " + ShellQuote(o.Package) + " " + q + "/serve/Program.bin";
    if (!o.PubKey.empty()) {
        setup += " && cp " + ShellQuote(o.PubKey) + " " + q + "/board/.pub_key";
    }
    if (PkgRunShell(setup) != 0 ||
        !PkgWriteAll(board + "/program/.version", "PUB:" + pub + "\nNEW:" + pub + "\nINN:" + inner +
                                                      "\nBUILD:2024-01-01 00:00:00\n") ||
        !PkgWriteAll(board + "/proc/board_type", board_type + "\n") ||
        !GiveShippedEnv(board, pub) ||
        (!o.RealPauses && access((board + "/sim/pauses").c_str(), F_OK) != 0 &&
         !PkgWriteAll(board + "/sim/pauses", devsim::kQuickPauses))) {
        r.Message = "cannot prepare the recorder in " + work + " (is " +
                    (std::getenv("TMPDIR") != nullptr ? "$TMPDIR" : "/tmp") + " full?)";
        return 2;
    }

    // The package reaches the recorder as the transport brings it: from the
    // sandbox's servers, or copied where a user puts it.
    std::string script = "set -u; ";
    if (o.Transport == "usb" || o.Transport == "tmp") {
        script += std::string("cp /sim/serve/Program.bin ") +
                  (o.Transport == "usb" ? "/mnt/usb/" : "/tmp/") + " && ";
    }
    // The operator's answer to the boot loader's confirmation, or none.
    script += std::string(o.ConfirmUboot ? "echo y | " : "") + "/usr/bin/update " + args +
              (o.ConfirmUboot ? "" : " </dev/null") +
              " >/sim/serve/console.txt 2>&1; echo $? >/sim/serve/status";
    const std::vector<std::string> devsim = {
        o.Devsim,    "run", "--simdir", o.Simdir,       "--tool",  rec.Tool,
        "--board",   board, "--keep",   work + "/keep", "--serve", work + "/serve",
        "--timeout", "600", "--",       "/bin/sh",      "-c",      script};
    const PkgBootEnv env_before = PkgReadBootEnv(o, board);
    const auto start = std::chrono::steady_clock::now();
    const int devsim_status = PkgRunChild(devsim, work + "/devsim.txt");
    if (PkgInterrupted() != 0) {
        return kPkgRehearseInterrupted;
    }

    r = PkgRehearsal{};
    r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool encrypted = IsEncryptFlag(FieldText(fields.EncryptFlag));
    const std::string plain = PlainImages(o, work, encrypted, fields);
    const SubImageTable table = PkgReadTable(o.Package.c_str());
    PkgReadRun(work, plain, table, encrypted, r);
    r.EnvBefore = env_before;
    r.EnvAfter = PkgReadBootEnv(o, work + "/keep");
    r.EnvChanges = PkgEnvChanges(r.EnvBefore, r.EnvAfter);
    // The reset a run ends in (success or failure) ends the sandbox before
    // the shell can write the tool's status: the console's report tells.
    if (!r.Ran && devsim_status == kDevsimReset) {
        r.Ran = true;
        r.Code = PkgReadAll(work + "/serve/console.txt").find(kSuccessReport) != std::string::npos
                     ? 0
                     : -1;
    }
    if (!r.Ran) {
        r.Message = "the sandbox did not run (devsim status " + std::to_string(devsim_status) + ")";
        for (const std::string& line : PkgTail(PkgReadAll(work + "/devsim.txt"), kPkgTailLines)) {
            r.Console.push_back(line);
        }
    }
    ok = PkgSucceeded(r);
    if (!ok) {
        PkgExplain(r);
    }
    if (!o.Keep.empty()) {
        KeepRecorder(work, o.AllLayouts ? o.Keep + "/" + rec.Name : o.Keep);
    }
    return 0;
}
