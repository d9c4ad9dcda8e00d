// pkgtool build: its options, or a manifest's settings, into the build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash/layout.h"
#include "tools/pkgtool/build.h"
#include "tools/pkgtool/build_checks.h"
#include "tools/pkgtool/command_line.h"
#include "tools/pkgtool/commands.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/manifest.h"

namespace {

// Takes one to three decimal digits, so the result is at most 999 and cannot overflow. Whether an
// image index fits the table is checked later by PkgBuild. On failure index may hold a partial
// value, and callers must not use it.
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

// "out/a.bin" gives "a.bin"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first image at an index stays and a second is refused, which also catches a role option and
// an --image that name the same index. The entry name is stored only once the image is accepted.
bool AddImage(PkgBuildOptions& o, uint32_t index, const char* path, const std::string& name) {
    if (!o.Images.emplace(index, path).second) {
        std::fprintf(stderr, "pkgtool: two images for table index %u\n", index);
        return false;
    }
    o.Names[index] = name;
    return true;
}

// The layout named by --layout, taken before the role options are resolved
// (they name that layout's table indexes). -1 without it, -2 when refused.
int LayoutOption(int argc, char** argv) {
    int layout = -1;
    // Starts after the program and command words. A --layout that is the last word has no value
    // and is passed over here; the main option loop then reports it. With several, the last one
    // counts.
    for (int i = 2; i + 1 < argc; ++i) {
        unsigned long n = 0;
        if (std::string_view(argv[i]) != "--layout") {
            continue;
        }
        if (!PkgParseNumber(argv[i + 1], BuiltInLayouts().size() - 1, n)) {
            std::fprintf(stderr, "pkgtool: --layout takes a layout of the table, 0 to %zu\n",
                         BuiltInLayouts().size() - 1);
            return -2;
        }
        layout = static_cast<int>(n);
    }
    return layout;
}

// build --manifest FILE: the manifest's settings first, then the rest of the
// command line, as one command line.
int ManifestBuildMain(int argc, char** argv, int at) {
    // Keeps the program and command words in front, so the rebuilt list has the shape PkgBuildMain
    // expects, with options from position 2.
    std::vector<std::string> words = {argv[0], argv[1]};
    std::string why;
    if (at + 1 >= argc) {
        return PkgRefuse("--manifest needs a value");
    }
    if (!PkgManifestArgs(argv[at + 1], words, why)) {
        std::fprintf(stderr, "pkgtool: %s\n", why.c_str());
        return 2;
    }
    // Drops the --manifest pair that was just read, otherwise PkgBuildMain would find it again and
    // never get past it. The other words follow the manifest's, so a text option on the command
    // line replaces the manifest's value, whereas a second image for the same index is refused by
    // AddImage.
    for (int i = 2; i < argc; ++i) {
        if (i != at && i != at + 1) {
            words.emplace_back(argv[i]);
        }
    }
    // These pointers lead into the strings of words, so words must not grow or go away until the
    // call below returns.
    std::vector<char*> args;
    for (std::string& w : words) {
        args.push_back(w.data());
    }
    // Ends the list as a real argv ends; it is not included in the count passed on.
    args.push_back(nullptr);
    return PkgBuildMain(static_cast<int>(words.size()), args.data());
}

}  // namespace

// Returns 0 when the package is written or help was shown, 1 when the layout, images or build
// fail, and 2 for a faulty command line. A manifest is expanded first and the function entered
// again with the merged words.
int PkgBuildMain(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--manifest") {
            return ManifestBuildMain(argc, argv, i);
        }
    }
    // Read ahead of the other options so that "--kernel F --layout 3" and "--layout 3 --kernel F"
    // put the image at the same table index.
    const int layout = LayoutOption(argc, argv);
    if (layout == -2) {
        return PkgUsage();
    }
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles, layout) != 0) {
        return 1;
    }
    PkgBoardGeometry geometry;
    // Copies the indexes out of roles, so it has to follow their lookup. The name is what the
    // table entry will carry, whatever the given file is called.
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
    // Points straight into o, so storing a value needs no further case per option; repeating an
    // option overwrites the earlier text.
    const struct {
        std::string_view option;
        std::string* text;
    } text_options[] = {
        {"-o", &o.Output},        {"--inner", &o.InnerVersion}, {"--pub", &o.PubVersion},
        {"--field1", &o.Field1},  {"--field4", &o.Field4},      {"--compat", &o.CompatList},
        {"--key", &o.PrivateKey},
    };
    PkgArgs args(argc, argv);
    std::string_view opt;
    while (args.Next(opt)) {
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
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
            // Only these two are roles whose absence the layout check questions, so another word
            // here could have no effect and is refused.
            if (std::string_view(value) != "kernel" && std::string_view(value) != "program") {
                return PkgRefuse("--without takes kernel or program: ", value);
            }
            o.Without.insert(value);
            continue;
        }
        // The value of --layout is consumed here even though it was used earlier; left in place,
        // its number would be taken for the next option.
        if (opt == "--layout" || opt == "--page-size" || opt == "--spare-size" || opt == "--root") {
            const char* value = args.Value(opt);
            unsigned long n = 0;
            if (value == nullptr) {
                return 2;
            }
            if (opt == "--root") {
                const std::string_view root(value);
                if (root != "yaffs2" && root != "ubi" && root != "other") {
                    return PkgRefuse("--root takes yaffs2, ubi or other");
                }
                geometry.Root = root == "yaffs2" ? RootKind::Yaffs2
                                : root == "ubi"  ? RootKind::Ubi
                                                 : RootKind::Other;
            } else if (opt == "--page-size" || opt == "--spare-size") {
                // At most 1048576 bytes. A page size of 0 is refused, but a spare size of 0 is
                // accepted.
                if (!PkgParseNumber(value, 1UL << 20, n) || (opt == "--page-size" && n == 0)) {
                    return PkgRefuse("a page or spare size takes a number of bytes: ", value);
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
        // Tested before the value is fetched, so a mistyped option is reported as unknown and not
        // as lacking a value.
        if (text == nullptr && !is_role && opt != "--image" && opt != "--flash-offset") {
            return PkgRefuse("unknown option ", opt);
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
            // Base 0 accepts hexadecimal as well: "2=0x40000" sets index 2 to 262144. A leading 0
            // means octal, so "010" is 8.
            const unsigned long offset = std::strtoul(number.c_str(), &end, 0);
            if (eq == std::string_view::npos || !ParseIndex(arg.substr(0, eq), index) ||
                number.empty() || *end != '\0' || number[0] == '-' || offset > UINT32_MAX) {
                return PkgRefuse("--flash-offset takes INDEX=OFFSET");
            }
            o.FlashOffsets[index] = static_cast<uint32_t>(offset);
        } else {
            const std::string_view image_arg(value);
            // Splits at the first '=', so the path may contain more of them: "5=out/a=b.bin" is
            // index 5, file "out/a=b.bin", entry name "a=b.bin".
            const size_t eq = image_arg.find('=');
            uint32_t index = 0;
            if (eq == std::string_view::npos || !ParseIndex(image_arg.substr(0, eq), index) ||
                eq + 1 == image_arg.size()) {
                return PkgRefuse("--image takes INDEX=FILE");
            }
            const std::string path(image_arg.substr(eq + 1));
            if (!AddImage(o, index, path.c_str(), BaseName(path))) {
                return 1;
            }
        }
    }
    // Gathers every missing option into one message, such as "-o, --compat". An option given with
    // an empty value counts as missing.
    std::string missing;
    for (const auto& [option, text] :
         {std::pair{"-o", &o.Output}, std::pair{"--inner", &o.InnerVersion},
          std::pair{"--pub", &o.PubVersion}, std::pair{"--compat", &o.CompatList}}) {
        if (text->empty()) {
            missing += std::string(missing.empty() ? "" : ", ") + option;
        }
    }
    if (!missing.empty()) {
        return PkgRefuse("build needs ", missing);
    }
    // Set before the check, since both the check and the build choose their layout by it. The
    // check runs first, so a refused set of images leaves no file at all.
    o.Layout = layout;
    if (!PkgCheckBuildLayouts(o, geometry)) {
        return 1;
    }
    if (PkgBuild(o) != 0) {
        return 1;
    }
    // Only a note: an unsigned package still ends with status 0.
    if (o.PrivateKey.empty()) {
        std::fprintf(stderr,
                     "pkgtool: note: %s is not signed (no --key): a recorder that holds a "
                     "public key refuses it\n",
                     o.Output.c_str());
    }
    return 0;
}
