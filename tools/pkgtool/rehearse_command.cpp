// pkgtool rehearse: its options, and the sandbox it runs in by default.
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "flash/layout.h"
#include "tools/pkgtool/command_line.h"
#include "tools/pkgtool/commands.h"
#include "tools/pkgtool/rehearse.h"

namespace {

// The sandbox installed beside an installed pkgtool (PREFIX/bin/pkgtool), or
// else the build tree's.
void DefaultSandbox(PkgRehearseOptions& o) {
    o.Devsim = PKGTOOL_DEVSIM;
    o.Simdir = PKGTOOL_SIMDIR;
    o.Tool = PKGTOOL_TOOL;
    o.LayoutTools = PKGTOOL_LAYOUT_TOOLS;
    std::array<char, 4096> exe{};
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) {
        return;
    }
    std::string prefix(exe.data(), static_cast<size_t>(n));
    for (int up = 0; up < 2 && prefix.rfind('/') != std::string::npos; ++up) {
        prefix.erase(prefix.rfind('/'));
    }
    const std::string devsim = prefix + "/share/update/sim/devsim";
    if (access(devsim.c_str(), X_OK) == 0) {
        o.Devsim = devsim;
        o.Simdir = prefix + "/lib/update/sim";
        o.Tool = o.Simdir + "/update";
        o.LayoutTools = o.Simdir + "/layouts";
    }
}

}  // namespace

int PkgRehearseMain(int argc, char** argv) {
    PkgRehearseOptions o;
    DefaultSandbox(o);
    const struct {
        std::string_view option;
        std::string* text;
    } options[] = {
        {"--board", &o.Board},
        {"--device-inner", &o.DeviceInner},
        {"--device-pub", &o.DevicePub},
        {"--board-type", &o.BoardType},
        {"--pubkey", &o.PubKey},
        {"--transport", &o.Transport},
        {"--types", &o.Types},
        {"--json", &o.Json},
        {"--keep", &o.Keep},
        {"--devsim", &o.Devsim},
        {"--simdir", &o.Simdir},
        {"--tool", &o.Tool},
        {"--layout-tools", &o.LayoutTools},
    };
    PkgArgs args(argc, argv);
    std::string_view opt;
    while (args.Next(opt)) {
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
        }
        std::string* text = nullptr;
        for (const auto& t : options) {
            text = opt == t.option ? t.text : text;
        }
        if (opt == "--all-layouts") {
            o.AllLayouts = true;
        } else if (opt == "--real-pauses") {
            o.RealPauses = true;
        } else if (opt == "--confirm-uboot") {
            o.ConfirmUboot = true;
        } else if (opt == "--layout") {
            const char* value = args.Value(opt);
            unsigned long n = 0;
            if (value == nullptr) {
                return 2;
            }
            if (!PkgParseNumber(value, BuiltInLayouts().size() - 1, n)) {
                return PkgRefuse("--layout takes a layout of the table: ", value);
            }
            o.Layout = static_cast<int>(n);
        } else if (text != nullptr) {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            *text = value;
        } else if (opt.starts_with("-")) {
            return PkgRefuse("unknown option ", opt);
        } else if (o.Package.empty()) {
            o.Package = opt;
        } else {
            return PkgRefuse("one package at a time: ", opt);
        }
    }
    if (o.Package.empty()) {
        return PkgRefuse("rehearse needs a PACKAGE");
    }
    if (o.AllLayouts && o.Layout >= 0) {
        return PkgRefuse("--layout N and --all-layouts exclude each other: give one");
    }
    return PkgRehearse(o);
}
