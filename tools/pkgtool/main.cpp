// pkgtool: makes, shows and checks update packages on the build host.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/pkgtool/build.h"
#include "tools/pkgtool/examine.h"
#include "tools/pkgtool/keys.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  pkgtool keygen --bits N --out NAME\n"
    "  pkgtool build -o FILE --inner TEXT --pub TEXT [--field1 TEXT] [--field4 TEXT]\n"
    "                --compat 'NAME$NAME...' [--uboot F] [--config F] [--kernel F]\n"
    "                [--program F] [--tool F] [--custom F] [--image INDEX=F ...]\n"
    "                [--flash-offset INDEX=OFFSET ...] [--encrypt] [--key PRIVATE.pem]\n"
    "  pkgtool info FILE\n"
    "  pkgtool verify --pubkey FILE PACKAGE\n"
    "  pkgtool --help | --version\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// A command line refused: what is wrong, then the usage; exit status 2.
int Refuse(const char* what, std::string_view word = {}) {
    std::fprintf(stderr, "pkgtool: %s%.*s\n", what, static_cast<int>(word.size()), word.data());
    return Usage();
}

bool IsHelp(std::string_view word) {
    return word == "-h" || word == "--help";
}

int Help() {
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
            return Help();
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
    return PkgGenerateKey(static_cast<unsigned>(bits), out) == 0 ? 0 : 1;
}

int BuildMain(int argc, char** argv) {
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles) != 0) {
        return 1;
    }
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
            return Help();
        }
        if (opt == "--encrypt") {
            o.Encrypt = true;
            continue;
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
    if (o.Output.empty() || o.InnerVersion.empty() || o.PubVersion.empty() ||
        o.CompatList.empty()) {
        return Refuse("build needs -o, --inner, --pub and --compat");
    }
    return PkgBuild(o) == 0 ? 0 : 1;
}

int VerifyMain(int argc, char** argv) {
    Args args(argc, argv);
    const char* pubkey = nullptr;
    const char* package = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        if (IsHelp(opt)) {
            return Help();
        }
        if (opt == "--pubkey") {
            if ((pubkey = args.Value(opt)) == nullptr) {
                return 2;
            }
        } else if (opt.starts_with("-")) {
            return Refuse("unknown option ", opt);
        } else if (package == nullptr) {
            package = opt.data();
        } else {
            return Refuse("one package at a time: ", opt);
        }
    }
    if (pubkey == nullptr || package == nullptr) {
        return Refuse("verify needs --pubkey FILE and a PACKAGE");
    }
    return PkgVerify(pubkey, package) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Refuse("no command given");
    }
    const std::string_view command(argv[1]);
    if (IsHelp(command) || command == "help") {
        return Help();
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
    if (command == "info") {
        if (argc == 3 && IsHelp(argv[2])) {
            return Help();
        }
        return argc == 3 ? (PkgInfo(argv[2]) == 0 ? 0 : 1) : Refuse("info takes one FILE");
    }
    if (command == "verify") {
        return VerifyMain(argc, argv);
    }
    return Refuse("unknown command ", command);
}
