// devsim boot-check KEPT: what the boot loader of a kept recorder finds
// after a run (a power cut, a reset): the environment copy it takes and
// whether its CRC holds, and for each partition given whether it holds the
// old image, the new one or neither; with --vars the variables a boot
// loader reads. A valid copy is right only when it holds variables (with
// --env-before, those of a valid copy before the run): a CRC over an erased
// copy is valid too. With --judge a real boot loader must read each copy
// the same way. Reads the kept files only.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/launcher.h"

namespace devsim {
namespace {

// The two copies of the boot environment, and the CRC spans a boot loader
// may use (the large and the small environment).
constexpr const char* kEnvCopies[] = {"mtd2", "mtd7"};
constexpr size_t kEnvSpans[] = {0x1fffc, 0x7fffc};

bool ReadAllOf(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    char buf[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    return true;
}

// The span whose CRC the copy's first word holds, or 0.
size_t ValidSpan(const std::string& env) {
    if (env.size() < 4) {
        return 0;
    }
    uint32_t word = 0;
    std::memcpy(&word, env.data(), sizeof word);
    for (size_t span : kEnvSpans) {
        if (env.size() >= span + 4 && crc32(0, reinterpret_cast<const Bytef*>(env.data() + 4),
                                            static_cast<uInt>(span)) == word) {
            return span;
        }
    }
    return 0;
}

// The variables of a valid copy: "name=value" texts after the CRC word, each
// ended by a NUL, up to an empty one or the span's end. Anything else (the
// 0xFF of an erased copy) holds none.
std::vector<std::string> EnvVariables(const std::string& env, size_t span) {
    std::vector<std::string> out;
    const std::string_view vars(env.data() + 4, span);
    for (size_t at = 0; at < vars.size() && vars[at] != '\0';) {
        const size_t end = vars.find('\0', at);
        const std::string_view var = vars.substr(at, end - at);
        if (end == std::string_view::npos || var.find('=') == std::string_view::npos) {
            break;
        }
        out.emplace_back(var);
        at = end + 1;
    }
    return out;
}

// The variables of each valid copy of a kept recorder or board directory.
std::vector<std::vector<std::string>> ValidCopiesVariables(const std::string& dir) {
    std::vector<std::vector<std::string>> out;
    for (const char* copy : kEnvCopies) {
        std::string env;
        if (ReadAllOf(dir + "/dev/" + copy, env)) {
            if (const size_t span = ValidSpan(env); span != 0) {
                out.push_back(EnvVariables(env, span));
            }
        }
    }
    return out;
}

// The variables set through the NVRAM driver, one file each, by name.
void PrintNvramVariables(const std::string& kept) {
    const std::string dir = kept + "/sim/nvram";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string value;
        if (ReadAllOf(dir + "/" + name, value)) {
            std::printf("nvram %s=%s\n", name.c_str(), EventText(value).c_str());
        }
    }
}

struct Image {
    std::string part;  // node name, "mtd4"; with "/oob" the files hold pages and spare bytes
    std::string newer, older;
};

// The data an image puts on its partition: the file, or its pages' data
// when it holds spare bytes after each page.
std::string OnFlash(const std::string& file, bool oob, const Partition* p) {
    if (!oob || p == nullptr || p->writesize == 0) {
        return file;
    }
    const size_t record = p->writesize + p->oobsize;
    std::string data;
    for (size_t at = 0; at + record <= file.size(); at += record) {
        data.append(file, at, p->writesize);
    }
    return data;
}

// What a real boot loader makes of each copy (--judge PROG: PROG judge SIZE
// FILE prints "valid" and the NAME=VALUE lines it loaded, a "set-by-boot
// NAME" line for each variable it sets itself at every boot, or "invalid").
constexpr char kJudgeRefuses[] = "env %s judge: the boot loader refuses a copy called valid\n";
constexpr char kJudgeLoads[] = "env %s judge: the boot loader loads a copy called invalid (%s)\n";
constexpr char kJudgeOtherVars[] = "env %s judge: the boot loader loads other variables: %s\n";
constexpr char kJudgeFailed[] = "devsim: boot-check: the judge %s gave no verdict on %s\n";
constexpr char kJudgeSetByBoot[] = "set-by-boot ";

struct Verdict {
    bool given = false;
    bool valid = false;
    std::vector<std::string> vars, setByBoot;
};

// The judge reads a read-only copy of the copy's first SIZE bytes, never the
// kept file: a boot loader may rewrite what it is given.
Verdict Judge(const std::string& judge, const std::string& env, size_t size) {
    Verdict v;
    char dir[] = "/tmp/devsim-judge.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return v;
    }
    const std::string file = std::string(dir) + "/env";
    WriteText(file, env.substr(0, size), 0444);
    const std::vector<std::string> lines = CaptureLines({judge, "judge", Hex(size), file});
    unlink(file.c_str());
    rmdir(dir);
    if (lines.empty() || (lines[0] != "valid" && lines[0] != "invalid")) {
        return v;
    }
    v.given = true;
    v.valid = lines[0] == "valid";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with(kJudgeSetByBoot)) {
            v.setByBoot.emplace_back(line.substr(std::strlen(kJudgeSetByBoot)));
        } else {
            v.vars.emplace_back(line);
        }
    }
    return v;
}

std::string NameOf(const std::string& var) {
    return var.substr(0, var.find('='));
}

// Whether the judge agrees with the sandbox's verdict on COPY (span 0:
// invalid); prints each disagreement. False with *failed set when the judge
// gave no verdict.
bool JudgeAgrees(const std::string& judge, const char* copy, const std::string& env, size_t span,
                 const std::vector<std::string>& held, bool* failed) {
    if (span != 0) {
        const Verdict v = Judge(judge, env, span + 4);
        if (!v.given) {
            *failed = true;
            return false;
        }
        if (!v.valid) {
            std::printf(kJudgeRefuses, copy);
            return false;
        }
        // Its own boot-time variables it shows whatever a copy holds.
        std::vector<std::string> ours;
        for (const std::string& var : held) {
            if (std::find(v.setByBoot.begin(), v.setByBoot.end(), NameOf(var)) ==
                v.setByBoot.end()) {
                ours.push_back(EventText(var));
            }
        }
        std::vector<std::string> theirs = v.vars;
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs) {
            std::string shown;
            for (const std::string& var : theirs) {
                shown += (shown.empty() ? "" : " ") + var;
            }
            std::printf(kJudgeOtherVars, copy, shown.empty() ? "none" : shown.c_str());
            return false;
        }
        return true;
    }
    for (const size_t s : kEnvSpans) {
        if (env.size() < s + 4) {
            continue;
        }
        const Verdict v = Judge(judge, env, s + 4);
        if (!v.given) {
            *failed = true;
            return false;
        }
        if (v.valid) {
            std::printf(kJudgeLoads, copy, Hex(s + 4).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int BootCheckMain(int argc, char** argv) {
    constexpr char kUse[] =
        "usage: devsim boot-check KEPT [--vars] [--env-before DIR] [--judge PROG]\n"
        "                         [--image PART=NEW]\n"
        "                         [--old PART=OLD]...\n"
        "       DIR: the recorder before the run (a board or kept directory)\n"
        "       PROG: a boot loader's judge of a copy (scripts/uboot-judge.sh)\n"
        "       PART is a node of the kept sandbox (mtd4, mmcblk0p4); PART/oob when the\n"
        "       files hold pages with their spare bytes (nandwrite -o)\n";
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(kUse, stderr);
        return kExitSetup;
    }
    const std::string kept = argv[1];
    std::vector<Image> images;
    bool vars = false;
    std::string before, judge;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--vars") {
            vars = true;
            continue;
        }
        if (opt == "--env-before" && i + 1 < argc) {
            before = argv[++i];
            continue;
        }
        if (opt == "--judge" && i + 1 < argc) {
            judge = argv[++i];
            continue;
        }
        const char* eq = i + 1 < argc ? std::strchr(argv[i + 1], '=') : nullptr;
        if ((opt != "--image" && opt != "--old") || eq == nullptr) {
            std::fputs(kUse, stderr);
            return kExitSetup;
        }
        const std::string part(argv[i + 1], static_cast<size_t>(eq - argv[i + 1]));
        Image* img = nullptr;
        for (Image& m : images) {
            img = m.part == part ? &m : img;
        }
        if (img == nullptr) {
            images.push_back({part, "", ""});
            img = &images.back();
        }
        (opt == "--image" ? img->newer : img->older) = eq + 1;
        ++i;
    }
    std::string conf;
    std::vector<Partition> parts;
    std::string error;
    if (ReadAllOf(kept + "/sim/mtd.conf", conf)) {
        ParseMtdConf(conf, parts, error);
    }

    // The variables each valid copy must hold: those of one of the copies
    // before, else any at all.
    const std::vector<std::vector<std::string>> expected =
        before.empty() ? std::vector<std::vector<std::string>>{} : ValidCopiesVariables(before);
    bool bootable = true;
    bool lost = false;
    bool disagreed = false;
    std::string chosen;
    bool anyCopy = false;
    std::vector<std::string> chosenVars;
    for (const char* copy : kEnvCopies) {
        std::string env;
        if (!ReadAllOf(kept + "/dev/" + copy, env)) {
            continue;
        }
        anyCopy = true;
        const size_t span = ValidSpan(env);
        const std::vector<std::string> held =
            span == 0 ? std::vector<std::string>{} : EnvVariables(env, span);
        if (span == 0) {
            std::printf("env %s invalid\n", copy);
        } else {
            std::printf("env %s valid %s\n", copy, Hex(span).c_str());
        }
        bool failed = false;
        if (!judge.empty() && !JudgeAgrees(judge, copy, env, span, held, &failed)) {
            if (failed) {
                std::fprintf(stderr, kJudgeFailed, judge.c_str(), copy);
                return kExitSetup;
            }
            disagreed = true;
        }
        if (span == 0) {
            continue;
        }
        const bool right =
            expected.empty() ? !held.empty()
                             : std::find(expected.begin(), expected.end(), held) != expected.end();
        if (!right) {
            std::printf("env %s %s\n", copy, held.empty() ? "empty" : "changed");
            lost = true;
        }
        if (chosen.empty()) {
            chosen = copy;
            chosenVars = held;
            bootable = right;  // a boot loader takes it, variables or none
        }
    }
    if (anyCopy) {
        std::printf("boot env %s\n", chosen.empty() ? "none" : chosen.c_str());
        bootable = bootable && !chosen.empty();
    }
    if (vars) {
        for (const std::string& var : chosenVars) {
            std::printf("var %s\n", EventText(var).c_str());
        }
        PrintNvramVariables(kept);
    }
    for (const Image& img : images) {
        const bool oob =
            img.part.size() > 4 && img.part.compare(img.part.size() - 4, 4, "/oob") == 0;
        const std::string node = oob ? img.part.substr(0, img.part.size() - 4) : img.part;
        std::string flash, newer, older;
        if (!ReadAllOf(kept + "/dev/" + node, flash) ||
            (!img.newer.empty() && !ReadAllOf(img.newer, newer)) ||
            (!img.older.empty() && !ReadAllOf(img.older, older))) {
            std::fprintf(stderr, "devsim: boot-check: cannot read %s or its images\n",
                         img.part.c_str());
            return kExitSetup;
        }
        const Partition* p = FindPartition(parts, "/dev/" + node);
        newer = OnFlash(newer, oob, p);
        older = OnFlash(older, oob, p);
        auto holds = [&flash](const std::string& image) {
            return !image.empty() && flash.compare(0, image.size(), image) == 0;
        };
        const char* state = holds(newer) ? "new" : holds(older) ? "old" : "neither";
        std::printf("%s %s\n", node.c_str(), state);
        bootable = bootable && std::strcmp(state, "neither") != 0;
    }
    std::printf("%s\n", bootable ? "bootable" : "not bootable");
    return bootable && !lost && !disagreed ? 0 : 1;
}

}  // namespace devsim
