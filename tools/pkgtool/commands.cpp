// The commands of a few options: keygen, info and verify, sign, layouts.
#include "tools/pkgtool/commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "flash/layout.h"
#include "tools/pkgtool/command_line.h"
#include "tools/pkgtool/examine.h"
#include "tools/pkgtool/keys.h"
#include "tools/pkgtool/layouts.h"

// Collects the options first and generates the key only once both are known, so a refused command
// line leaves no files behind. Exit status 2 means a bad command line, 1 that the key could not be
// made, 0 success. An option given twice keeps its last value.
int PkgKeygenMain(int argc, char** argv) {
    PkgArgs args(argc, argv);
    unsigned long bits = 0;
    const char* out = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        const char* value = nullptr;
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
        }
        // Value() is called inside the condition: when the word is missing it has already printed
        // the message and returned null, so control falls through to the branch that only returns
        // 2.
        if (opt == "--bits" && (value = args.Value(opt)) != nullptr) {
            char* end = nullptr;
            bits = std::strtoul(value, &end, 10);
            // strtoul stops at the first character that is not a digit, so "2048x" leaves end at
            // the "x" and is refused. An empty word leaves end on its terminator and would pass
            // that test, hence the separate check of the first character.
            if (*value == '\0' || *end != '\0') {
                return PkgRefuse("--bits takes a number");
            }
        } else if (opt == "--out" && (value = args.Value(opt)) != nullptr) {
            out = value;
        } else if (opt == "--bits" || opt == "--out") {
            return 2;  // the value is missing, and said so
        } else {
            return PkgRefuse("unknown option ", opt);
        }
    }
    // Zero doubles as "not given", so "--bits 0" gets this refusal too.
    if (bits == 0 || out == nullptr) {
        return PkgRefuse("keygen needs --bits and --out");
    }
    if (PkgGenerateKey(static_cast<unsigned>(bits), out) != 0) {
        return 1;
    }
    // The public key's path is the private one plus ".pub": --out k.pem gives k.pem.pub. The
    // fingerprint is read back from that file.
    const std::string pub = std::string(out) + ".pub";
    std::string why;
    std::printf("private key: %s (keep it secret)\npublic key: %s %s\n", out, pub.c_str(),
                PkgKeyFingerprint(pub.c_str(), why).c_str());
    return 0;
}

// verify and info: a PACKAGE, --pubkey, --json.
int PkgExamineMain(int argc, char** argv, bool verify) {
    PkgArgs args(argc, argv);
    const char* pubkey = nullptr;
    const char* package = nullptr;
    const char* json = nullptr;
    // Each view covers one whole argv word, so opt.data() ends in a null and can be kept as a C
    // string after the loop moves on.
    std::string_view opt;
    while (args.Next(opt)) {
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
        }
        if (opt == "--pubkey" || opt == "--json") {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            (opt == "--pubkey" ? pubkey : json) = value;
        } else if (opt.starts_with("-") && opt != "-") {
            // A lone "-" is let past this test and taken as the package's name.
            return PkgRefuse("unknown option ", opt);
        } else if (package == nullptr) {
            package = opt.data();
        } else {
            return PkgRefuse("one package at a time: ", opt);
        }
    }
    // info can do without a key and then reports the signature as not checked; verify needs one.
    // An empty json string selects the text report in both.
    if (!verify) {
        return package == nullptr ? PkgRefuse("info takes one FILE")
                                  : PkgInfo(package, pubkey, json != nullptr ? json : "");
    }
    if (pubkey == nullptr || package == nullptr) {
        return PkgRefuse("verify needs --pubkey FILE and a PACKAGE");
    }
    return PkgVerify(pubkey, package, json != nullptr ? json : "");
}

// pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]: the package with a new
// signature, written whole through a temporary beside the output.
int PkgSignMain(int argc, char** argv) {
    PkgArgs args(argc, argv);
    const char* key = nullptr;
    const char* out = nullptr;
    const char* package = nullptr;
    std::string_view opt;
    while (args.Next(opt)) {
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
        }
        if (opt == "--key" || opt == "-o") {
            const char* value = args.Value(opt);
            if (value == nullptr) {
                return 2;
            }
            (opt == "--key" ? key : out) = value;
        } else if (opt.starts_with("-")) {
            // Here a lone "-" is refused as well, unlike in PkgExamineMain.
            return PkgRefuse("unknown option ", opt);
        } else if (package == nullptr) {
            package = opt.data();
        } else {
            return PkgRefuse("one package at a time: ", opt);
        }
    }
    if (key == nullptr || package == nullptr) {
        return PkgRefuse(key == nullptr ? "sign needs --key PRIVATE.pem" : "sign needs a PACKAGE");
    }
    // Without -o the package itself is the target and is replaced by its signed copy. The
    // temporary for fw.bin is fw.bin.part, in the same directory, so the rename stays within one
    // file system and swaps the file in one step.
    const std::string target = out != nullptr ? out : package;
    const std::string part = target + ".part";
    std::error_code ec;
    std::filesystem::copy_file(package, part, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
        std::fprintf(stderr, "pkgtool: cannot copy %s to %s: %s\n", package, part.c_str(),
                     ec.message().c_str());
        // The message is printed first because this call overwrites ec; whether the removal works
        // does not change the exit status.
        std::filesystem::remove(part, ec);
        return 1;
    }
    // The signature goes into the copy, and the rename runs only if signing succeeded, so a
    // failure of either leaves the target's old contents in place.
    if (PkgSignPackage(part.c_str(), key) != 0 || ::rename(part.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "pkgtool: %s left as it was\n", target.c_str());
        std::filesystem::remove(part, ec);
        return 1;
    }
    std::printf("signed: %s\n", target.c_str());
    return 0;
}

// pkgtool layouts [--json FILE] | --board N DIR
int PkgLayoutsMain(int argc, char** argv) {
    PkgArgs args(argc, argv);
    std::string json;
    std::string_view opt;
    while (args.Next(opt)) {
        const char* value = nullptr;
        if (PkgIsHelp(opt)) {
            return PkgHelp(argv[1]);
        }
        if (opt == "--board") {
            unsigned long n = 0;
            // --board is not walked like the other options: it needs exactly five words, with N
            // and DIR at their fixed places. The largest N is the table's size less one, so 19
            // layouts allow 0 to 18.
            if (argc != 5 || !PkgParseNumber(argv[3], BuiltInLayouts().size() - 1, n)) {
                return PkgRefuse("layouts --board takes a layout of the table, 0 to 18, and a DIR");
            }
            return PkgLayoutBoard(static_cast<uint32_t>(n), argv[4]);
        }
        if (opt == "--json" && (value = args.Value(opt)) != nullptr) {
            json = value;
        } else if (opt == "--json") {
            return 2;
        } else {
            return PkgRefuse("unknown option ", opt);
        }
    }
    return PkgLayouts(json);
}
