// pkgtool: makes, shows and checks update packages on the build host.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/request.h"
#include "flash/layout.h"
#include "runtime/text.h"
#include "tools/pkgtool/build.h"
#include "tools/pkgtool/examine.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/keys.h"
#include "tools/pkgtool/layouts.h"
#include "tools/pkgtool/manifest.h"
#include "tools/pkgtool/rehearse.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  pkgtool keygen --bits N --out NAME\n"
    "  pkgtool build -o FILE --inner TEXT --pub TEXT [--field1 TEXT] [--field4 TEXT]\n"
    "                --compat 'NAME$NAME...' [--uboot F] [--config F] [--kernel F]\n"
    "                [--program F] [--tool F] [--custom F] [--image INDEX=F ...]\n"
    "                [--flash-offset INDEX=OFFSET ...] [--encrypt] [--key PRIVATE.pem]\n"
    "                [--layout N [--page-size N] [--spare-size N] [--root yaffs2|ubi|other]\n"
    "                 [--without kernel|program ...]]\n"
    "  pkgtool build --manifest FILE [OPTIONS...]\n"
    "  pkgtool info FILE [--pubkey KEY.pub] [--json FILE|-]\n"
    "  pkgtool layouts [--json FILE|-] | --board N DIR\n"
    "  pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]\n"
    "  pkgtool verify --pubkey KEY.pub PACKAGE [--json FILE|-]\n"
    "  pkgtool rehearse PACKAGE [--board DIR] [--layout N | --all-layouts]\n"
    "                [--device-inner V] [--device-pub V]\n"
    "                [--board-type T] [--pubkey FILE]\n"
    "                [--transport usb|tmp|tftp|ftp|http|https] [--types 'WORDS']\n"
    "                [--json FILE] [--devsim PATH] [--simdir DIR] [--tool PATH]\n"
    "                [--layout-tools DIR] [--real-pauses] [--confirm-uboot]\n"
    "  pkgtool --help | --version\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// A command line refused: what is wrong, then the usage; exit status 2.
int Refuse(const char* what, std::string_view word = {}) {
    const std::string text(word);
    std::fprintf(stderr, "pkgtool: %s%s\n", what, text.c_str());
    return Usage();
}

bool IsHelp(std::string_view word) {
    return word == "-h" || word == "--help";
}

// Each command's options, for "pkgtool COMMAND --help".
const struct {
    std::string_view Command;
    const char* Text;
} kCommandHelp[] = {
    {"keygen",
     "usage:\n  pkgtool keygen --bits N --out NAME\n\n"
     "Writes a new RSA key pair: NAME, the private key (PEM, mode 0600, never\n"
     "overwritten), and NAME.pub, the public key in the recorder's form (the\n"
     "file a recorder holds as /.pub_key).\n"
     "  --bits N     key size, a multiple of 8 from 1024 to 4096\n"
     "  --out NAME   where the pair goes\n"},
    {"build",
     "usage:\n  pkgtool build -o FILE --inner TEXT --pub TEXT --compat 'NAME$NAME...' IMAGES...\n"
     "                [--layout N] [--encrypt] [--key PRIVATE.pem] [--manifest FILE]\n\n"
     "Makes a package. Required:\n"
     "  -o FILE            the package written (whole or not at all)\n"
     "  --inner TEXT       the inner version the recorders' version rule compares\n"
     "  --pub TEXT         the public version\n"
     "  --compat LIST      the board types that take it, '$' between them\n"
     "Images, each in the table index of its role (the build's own layout; with\n"
     "--layout N that layout's indexes, see pkgtool layouts):\n"
     "  --uboot F --config F --kernel F --program F --tool F --custom F\n"
     "  --image INDEX=F    any index of the table\n"
     "  --flash-offset INDEX=OFFSET   a NOR image's place on the chip\n"
     "Options:\n"
     "  --field1 TEXT --field4 TEXT   the version text's other fields\n"
     "  --encrypt          encrypt the u-boot, kernel and program images\n"
     "  --key PRIVATE.pem  sign it (without --key the package is unsigned, and a\n"
     "                     recorder that holds a public key refuses it)\n"
     "  --layout N         refuse images layout N's writers would refuse (NOR: the\n"
     "                     partitions' flash offsets); without it, the layouts the\n"
     "                     package would not fit are named\n"
     "  --page-size N --spare-size N --root yaffs2|ubi|other   the board's NAND\n"
     "                     geometry and root file system for those checks\n"
     "  --manifest FILE    the settings from a YAML file kept with the release:\n"
     "                     output, inner, pub, field1, field4, compat (a list), key,\n"
     "                     encrypt (true/false), layout, page-size, spare-size, root,\n"
     "                     images (ROLE or INDEX: FILE), flash-offsets (INDEX: OFFSET);\n"
     "                     paths from the manifest's folder; options given beside it\n"
     "                     come after its settings\n"},
    {"info",
     "usage:\n  pkgtool info FILE [--pubkey KEY.pub] [--json FILE|-]\n\n"
     "Shows the head, each image's size, place and SHA-256, the packaged tool's\n"
     "layout, the CRC and, with --pubkey, the signature and the key's fingerprint.\n"
     "Exits 1 for a truncated or corrupted package or a signature that fails.\n"},
    {"verify",
     "usage:\n  pkgtool verify --pubkey KEY.pub PACKAGE [--json FILE|-]\n\n"
     "Checks the CRC and the signature as a recorder does; exits 0 only when both\n"
     "hold.\n"},
    {"sign",
     "usage:\n  pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]\n\n"
     "Signs an existing package with a key (replacing its signature): in place,\n"
     "or into FILE.\n"},
    {"layouts",
     "usage:\n  pkgtool layouts [--json FILE|-]\n  pkgtool layouts --board N DIR\n\n"
     "Lists the layout table: each layout's flash kind and the partitions the\n"
     "tool writes (role, device, the package's table index, size, offset).\n"
     "--board N DIR writes layout N's board for the device sandbox.\n"},
    {"rehearse",
     "usage:\n  pkgtool rehearse PACKAGE [--pubkey KEY.pub] [--layout N | --all-layouts]\n"
     "                [--board DIR] [--keep DIR] [--json FILE|-] ...\n\n"
     "Runs the complete update on a sandboxed recorder (needs root) and reports\n"
     "what it did; a failure names its cause and shows the console's last lines.\n"
     "  --pubkey KEY.pub   the recorder's public key (without it, no signature check)\n"
     "  --layout N         a recorder of layout N with the tool built for it\n"
     "  --all-layouts      every layout of the table, a table of results\n"
     "  --board DIR        a board directory laid over the recorder's\n"
     "  --device-inner V --device-pub V   the recorder's versions (default: just\n"
     "                     below the package's)\n"
     "  --board-type T     the recorder's board type (default: the first compatible)\n"
     "  --transport usb|tmp|tftp|ftp|http|https   how the package arrives\n"
     "  --types 'WORDS'    the image-type words of the run (default all)\n"
     "  --keep DIR         keep each recorder's files and console in DIR\n"
     "  --json FILE|-      the report as JSON too\n"
     "  --real-pauses      the tool's real pauses (about half a minute)\n"
     "  --confirm-uboot    answer yes to a boot loader write\n"
     "  --devsim P --simdir D --tool P --layout-tools D   another sandbox or tool\n"
     "Exit status: 0 passed, 1 failed, 2 not rehearsed, 128+N stopped by signal N.\n"},
};

int Help(std::string_view command = {}) {
    for (const auto& h : kCommandHelp) {
        if (h.Command == command) {
            std::fputs(h.Text, stdout);
            return 0;
        }
    }
    std::fputs(kUsage, stdout);
    return 0;
}

// Walks "--option value" pairs; Next() yields the option, Value() its word.
class Args {
  public:
    Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Next(std::string_view& option) {
        if (pos_ >= argc_) {
            return false;
        }
        option = argv_[pos_++];
        return true;
    }
    const char* Value(std::string_view option) {
        if (pos_ >= argc_) {
            std::fprintf(stderr, "pkgtool: %.*s needs a value\n", static_cast<int>(option.size()),
                         option.data());
            Usage();
            return nullptr;
        }
        return argv_[pos_++];
    }

  private:
    int argc_;
    char** argv_;
    int pos_ = 2;
};

bool ParseIndex(std::string_view text, uint32_t& index) {
    if (text.empty() || text.size() > 3) {
        return false;
    }
    index = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        index = index * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AddImage(PkgBuildOptions& o, uint32_t index, const char* path, const std::string& name) {
    if (!o.Images.emplace(index, path).second) {
        std::fprintf(stderr, "pkgtool: two images for table index %u\n", index);
        return false;
    }
    o.Names[index] = name;
    return true;
}

int KeygenMain(int argc, char** argv) {
    Args args(argc, argv);
    unsigned long bits = 0;
    const char* out = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        const char* value = nullptr;
        if (IsHelp(opt)) {
            return Help(argv[1]);
        }
        if (opt == "--bits" && (value = args.Value(opt)) != nullptr) {
            char* end = nullptr;
            bits = std::strtoul(value, &end, 10);
            if (*value == '\0' || *end != '\0') {
                return Refuse("--bits takes a number");
            }
        } else if (opt == "--out" && (value = args.Value(opt)) != nullptr) {
            out = value;
        } else if (opt == "--bits" || opt == "--out") {
            return 2;  // the value is missing, and said so
        } else {
            return Refuse("unknown option ", opt);
        }
    }
    if (bits == 0 || out == nullptr) {
        return Refuse("keygen needs --bits and --out");
    }
    if (PkgGenerateKey(static_cast<unsigned>(bits), out) != 0) {
        return 1;
    }
    const std::string pub = std::string(out) + ".pub";
    std::string why;
    std::printf("private key: %s (keep it secret)\npublic key: %s %s\n", out, pub.c_str(),
                PkgKeyFingerprint(pub.c_str(), why).c_str());
    return 0;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && out <= max;
}

// The layout named by --layout, taken before the role options are resolved
// (they name that layout's table indexes). -1 without it, -2 when refused.
int LayoutOption(int argc, char** argv) {
    int layout = -1;
    for (int i = 2; i + 1 < argc; ++i) {
        unsigned long n = 0;
        if (std::string_view(argv[i]) != "--layout") {
            continue;
        }
        if (!ParseNumber(argv[i + 1], BuiltInLayouts().size() - 1, n)) {
            std::fprintf(stderr, "pkgtool: --layout takes a layout of the table, 0 to %zu\n",
                         BuiltInLayouts().size() - 1);
            return -2;
        }
        layout = static_cast<int>(n);
    }
    return layout;
}

// The images' lengths as the table will give them.
std::map<uint32_t, uint64_t> ImageLengths(const PkgBuildOptions& o) {
    std::map<uint32_t, uint64_t> lengths;
    for (const auto& [index, path] : o.Images) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            lengths[index] = static_cast<uint64_t>(st.st_size);
        }
    }
    return lengths;
}

// The flash offset of every image, as the package will carry it.
std::map<uint32_t, uint64_t> ImageFlashOffsets(const PkgBuildOptions& o) {
    std::map<uint32_t, uint64_t> offsets;
    for (const auto& [index, path] : o.Images) {
        offsets[index] = PkgFlashOffset(o, index);
    }
    return offsets;
}

// The roles an update with "all" writes on a layout: a package for it
// without one of their images leaves that partition unwritten (and a
// recorder whose own tool predates the check before erase erases it and
// writes nothing).
constexpr struct {
    const char* Role;
    size_t Slot;
    size_t Entry;
    uint32_t Type;
    const char* Option;
} kAllRoles[] = {
    {"kernel", kSlotKernel, kEntryKernel, kTypeUImage, "--kernel"},
    {"program", kSlotProgram, kEntryProgram, kTypeProgram, "--program"},
};

// false after naming each role of "all" the package has no image for,
// unless --without names it.
bool CarriesTheImagesOfAll(const PkgBuildOptions& o, uint32_t layout_index) {
    PartitionLayout layout{};
    if (!PkgBoardLayout(layout_index, layout)) {
        return true;
    }
    bool ok = true;
    for (const auto& role : kAllRoles) {
        const LayoutSlot& slot = layout.Slots[role.Slot];
        if (slot.Device == nullptr || (layout.SupportedTypes & role.Type) == 0 ||
            o.Images.count(slot.SubImageIndex) != 0 || o.Without.count(role.Role) != 0) {
            continue;
        }
        std::fprintf(stderr,
                     "pkgtool: refused: layout %u: no %s image for partition %s (%s): an update "
                     "with all would not write it, and a recorder with an older tool would erase "
                     "the %s partition and leave it empty; give %s, or --without %s to build it "
                     "so\n",
                     layout_index, role.Role,
                     std::string(FieldText(LayoutPartEntry(layout, role.Entry).Name)).c_str(),
                     slot.Device, role.Role, role.Option, role.Role);
        ok = false;
    }
    return ok;
}

// With a layout: refuses images its writers would refuse, and a package
// without an image "all" writes. Without one: names the layouts the package
// would not fit. false when refused.
bool CheckLayouts(const PkgBuildOptions& o, const PkgBoardGeometry& geometry) {
    const std::map<uint32_t, uint64_t> lengths = ImageLengths(o);
    const std::map<uint32_t, uint64_t> offsets = ImageFlashOffsets(o);
    if (o.Layout >= 0) {
        const auto refusals =
            PkgCheckLayout(static_cast<uint32_t>(o.Layout), lengths, o.Names, geometry, offsets);
        for (const PkgFitRefusal& r : refusals) {
            std::fprintf(stderr, "pkgtool: refused: %s\n", PkgFitRefusalText(r).c_str());
        }
        const bool carried = CarriesTheImagesOfAll(o, static_cast<uint32_t>(o.Layout));
        return refusals.empty() && carried;
    }
    // The same refusal on many layouts is said once, with the layouts named.
    std::map<std::string, std::string> layouts_by_refusal;
    std::set<uint32_t> refused;
    for (const LayoutTableEntry& e : BuiltInLayouts()) {
        for (const PkgFitRefusal& r :
             PkgCheckLayout(e.BoardIndex, lengths, o.Names, geometry, offsets)) {
            std::string text = PkgFitRefusalText(r);
            text.erase(0, text.find(": ") + 2);
            std::string& names = layouts_by_refusal[text];
            names += (names.empty() ? "" : ", ") + std::to_string(e.BoardIndex);
            refused.insert(e.BoardIndex);
        }
    }
    for (const auto& [text, names] : layouts_by_refusal) {
        std::fprintf(stderr, "pkgtool: would not fit layout%s %s: %s\n",
                     names.find(',') != std::string::npos ? "s" : "", names.c_str(), text.c_str());
    }
    if (refused.size() == BuiltInLayouts().size()) {
        std::fprintf(stderr,
                     "pkgtool: refused: the package fits no layout of the table "
                     "(pkgtool layouts lists their partitions)\n");
        return false;
    }
    return true;
}

int BuildMain(int argc, char** argv);

// build --manifest FILE: the manifest's settings first, then the rest of the
// command line, as one command line.
int ManifestBuildMain(int argc, char** argv, int at) {
    std::vector<std::string> words = {argv[0], argv[1]};
    std::string why;
    if (at + 1 >= argc) {
        return Refuse("--manifest needs a value");
    }
    if (!PkgManifestArgs(argv[at + 1], words, why)) {
        std::fprintf(stderr, "pkgtool: %s\n", why.c_str());
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (i != at && i != at + 1) {
            words.emplace_back(argv[i]);
        }
    }
    std::vector<char*> args;
    for (std::string& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    return BuildMain(static_cast<int>(words.size()), args.data());
}

int BuildMain(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--manifest") {
            return ManifestBuildMain(argc, argv, i);
        }
    }
    const int layout = LayoutOption(argc, argv);
    if (layout == -2) {
        return Usage();
    }
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles, layout) != 0) {
        return 1;
    }
    PkgBoardGeometry geometry;
    const struct {
        std::string_view option;
        uint32_t index;
        const char* name;
    } role_options[] = {
        {"--uboot", roles.Uboot, "u-boot.bin"}, {"--config", roles.Config, "config"},
        {"--kernel", roles.Kernel, "uImage"},   {"--program", roles.Program, "program.img"},
        {"--tool", roles.Tool, "update"},       {"--custom", roles.Custom, "custom.zip"},
    };
    PkgBuildOptions o;
    const struct {
        std::string_view option;
        std::string* text;
    } text_options[] = {
        {"-o", &o.Output},        {"--inner", &o.InnerVersion}, {"--pub", &o.PubVersion},
        {"--field1", &o.Field1},  {"--field4", &o.Field4},      {"--compat", &o.CompatList},
        {"--key", &o.PrivateKey},
    };
    Args args(argc, argv);
    std::string_view opt;
    while (args.Next(opt)) {
        if (IsHelp(opt)) {
            return Help(argv[1]);
        }
        if (opt == "--encrypt") {
            o.Encrypt = true;
            continue;
        }
        if (opt == "--without") {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            if (std::string_view(value) != "kernel" && std::string_view(value) != "program") {
                return Refuse("--without takes kernel or program: ", value);
            }
            o.Without.insert(value);
            continue;
        }
        if (opt == "--layout" || opt == "--page-size" || opt == "--spare-size" || opt == "--root") {
            const char* value = args.Value(opt);
            unsigned long n = 0;
            if (value == nullptr) {
                return 2;
            }
            if (opt == "--root") {
                const std::string_view root(value);
                if (root != "yaffs2" && root != "ubi" && root != "other") {
                    return Refuse("--root takes yaffs2, ubi or other");
                }
                geometry.Root = root == "yaffs2" ? RootKind::Yaffs2
                                : root == "ubi"  ? RootKind::Ubi
                                                 : RootKind::Other;
            } else if (opt == "--page-size" || opt == "--spare-size") {
                if (!ParseNumber(value, 1UL << 20, n) || (opt == "--page-size" && n == 0)) {
                    return Refuse("a page or spare size takes a number of bytes: ", value);
                }
                (opt == "--page-size" ? geometry.PageSize : geometry.SpareSize) =
                    static_cast<uint32_t>(n);
            }
            continue;  // --layout was taken before
        }
        std::string* text = nullptr;
        for (const auto& t : text_options) {
            text = opt == t.option ? t.text : text;
        }
        const auto* role = std::find_if(std::begin(role_options), std::end(role_options),
                                        [opt](const auto& r) { return opt == r.option; });
        const bool is_role = role != std::end(role_options);
        if (text == nullptr && !is_role && opt != "--image" && opt != "--flash-offset") {
            return Refuse("unknown option ", opt);
        }
        const char* value = args.Value(opt);
        if (value == nullptr) {
            return 2;
        }
        if (text != nullptr) {
            *text = value;
        } else if (is_role) {
            if (!AddImage(o, role->index, value, role->name)) {
                return 1;
            }
        } else if (opt == "--flash-offset") {
            const std::string_view arg(value);
            const size_t eq = arg.find('=');
            uint32_t index = 0;
            char* end = nullptr;
            const std::string number(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
            const unsigned long offset = std::strtoul(number.c_str(), &end, 0);
            if (eq == std::string_view::npos || !ParseIndex(arg.substr(0, eq), index) ||
                number.empty() || *end != '\0' || number[0] == '-' || offset > UINT32_MAX) {
                return Refuse("--flash-offset takes INDEX=OFFSET");
            }
            o.FlashOffsets[index] = static_cast<uint32_t>(offset);
        } else {
            const std::string_view image_arg(value);
            const size_t eq = image_arg.find('=');
            uint32_t index = 0;
            if (eq == std::string_view::npos || !ParseIndex(image_arg.substr(0, eq), index) ||
                eq + 1 == image_arg.size()) {
                return Refuse("--image takes INDEX=FILE");
            }
            const std::string path(image_arg.substr(eq + 1));
            if (!AddImage(o, index, path.c_str(), BaseName(path))) {
                return 1;
            }
        }
    }
    std::string missing;
    for (const auto& [option, text] :
         {std::pair{"-o", &o.Output}, std::pair{"--inner", &o.InnerVersion},
          std::pair{"--pub", &o.PubVersion}, std::pair{"--compat", &o.CompatList}}) {
        if (text->empty()) {
            missing += std::string(missing.empty() ? "" : ", ") + option;
        }
    }
    if (!missing.empty()) {
        return Refuse("build needs ", missing);
    }
    o.Layout = layout;
    if (!CheckLayouts(o, geometry)) {
        return 1;
    }
    if (PkgBuild(o) != 0) {
        return 1;
    }
    if (o.PrivateKey.empty()) {
        std::fprintf(stderr,
                     "pkgtool: note: %s is not signed (no --key): a recorder that holds a "
                     "public key refuses it\n",
                     o.Output.c_str());
    }
    return 0;
}

// verify and info: a PACKAGE, --pubkey, --json.
int ExamineMain(int argc, char** argv, bool verify) {
    Args args(argc, argv);
    const char* pubkey = nullptr;
    const char* package = nullptr;
    const char* json = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        if (IsHelp(opt)) {
            return Help(argv[1]);
        }
        if (opt == "--pubkey" || opt == "--json") {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            (opt == "--pubkey" ? pubkey : json) = value;
        } else if (opt.starts_with("-") && opt != "-") {
            return Refuse("unknown option ", opt);
        } else if (package == nullptr) {
            package = opt.data();
        } else {
            return Refuse("one package at a time: ", opt);
        }
    }
    if (!verify) {
        return package == nullptr ? Refuse("info takes one FILE")
                                  : PkgInfo(package, pubkey, json != nullptr ? json : "");
    }
    if (pubkey == nullptr || package == nullptr) {
        return Refuse("verify needs --pubkey FILE and a PACKAGE");
    }
    return PkgVerify(pubkey, package, json != nullptr ? json : "");
}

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

int RehearseMain(int argc, char** argv) {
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
    Args args(argc, argv);
    std::string_view opt;
    while (args.Next(opt)) {
        if (IsHelp(opt)) {
            return Help(argv[1]);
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
            if (!ParseNumber(value, BuiltInLayouts().size() - 1, n)) {
                return Refuse("--layout takes a layout of the table: ", value);
            }
            o.Layout = static_cast<int>(n);
        } else if (text != nullptr) {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            *text = value;
        } else if (opt.starts_with("-")) {
            return Refuse("unknown option ", opt);
        } else if (o.Package.empty()) {
            o.Package = opt;
        } else {
            return Refuse("one package at a time: ", opt);
        }
    }
    if (o.Package.empty()) {
        return Refuse("rehearse needs a PACKAGE");
    }
    if (o.AllLayouts && o.Layout >= 0) {
        return Refuse("--layout N and --all-layouts exclude each other: give one");
    }
    return PkgRehearse(o);
}

// pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]: the package with a new
// signature, written whole through a temporary beside the output.
int SignMain(int argc, char** argv) {
    Args args(argc, argv);
    const char* key = nullptr;
    const char* out = nullptr;
    const char* package = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        if (IsHelp(opt)) {
            return Help(argv[1]);
        }
        if (opt == "--key" || opt == "-o") {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            (opt == "--key" ? key : out) = value;
        } else if (opt.starts_with("-")) {
            return Refuse("unknown option ", opt);
        } else if (package == nullptr) {
            package = opt.data();
        } else {
            return Refuse("one package at a time: ", opt);
        }
    }
    if (key == nullptr || package == nullptr) {
        return Refuse(key == nullptr ? "sign needs --key PRIVATE.pem" : "sign needs a PACKAGE");
    }
    const std::string target = out != nullptr ? out : package;
    const std::string part = target + ".part";
    std::error_code ec;
    std::filesystem::copy_file(package, part, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
        std::fprintf(stderr, "pkgtool: cannot copy %s to %s: %s\n", package, part.c_str(),
                     ec.message().c_str());
        std::filesystem::remove(part, ec);
        return 1;
    }
    if (PkgSignPackage(part.c_str(), key) != 0 || ::rename(part.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "pkgtool: %s left as it was\n", target.c_str());
        std::filesystem::remove(part, ec);
        return 1;
    }
    std::printf("signed: %s\n", target.c_str());
    return 0;
}

// pkgtool layouts [--json FILE] | --board N DIR
int LayoutsMain(int argc, char** argv) {
    Args args(argc, argv);
    std::string json;
    std::string_view opt;
    while (args.Next(opt)) {
        const char* value = nullptr;
        if (IsHelp(opt)) {
            return Help(argv[1]);
        }
        if (opt == "--board") {
            unsigned long n = 0;
            if (argc != 5 || !ParseNumber(argv[3], BuiltInLayouts().size() - 1, n)) {
                return Refuse("layouts --board takes a layout of the table, 0 to 18, and a DIR");
            }
            return PkgLayoutBoard(static_cast<uint32_t>(n), argv[4]);
        }
        if (opt == "--json" && (value = args.Value(opt)) != nullptr) {
            json = value;
        } else if (opt == "--json") {
            return 2;
        } else {
            return Refuse("unknown option ", opt);
        }
    }
    return PkgLayouts(json);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Refuse("no command given");
    }
    const std::string_view command(argv[1]);
    if (IsHelp(command) || command == "help") {
        return Help(argc > 2 ? argv[2] : "");
    }
    if (command == "--version") {
        std::printf("pkgtool %s\n", PKGTOOL_VERSION);
        return 0;
    }
    if (command == "keygen") {
        return KeygenMain(argc, argv);
    }
    if (command == "build") {
        return BuildMain(argc, argv);
    }
    if (command == "info" || command == "verify") {
        return ExamineMain(argc, argv, command == "verify");
    }
    if (command == "sign") {
        return SignMain(argc, argv);
    }
    if (command == "layouts") {
        return LayoutsMain(argc, argv);
    }
    if (command == "rehearse") {
        return RehearseMain(argc, argv);
    }
    return Refuse("unknown command ", command);
}
