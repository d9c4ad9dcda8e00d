#include "tools/pkgtool/rehearse_images.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "package/format.h"
#include "tools/pkgtool/rehearse_text.h"

namespace {

constexpr char kMtdConf[] = "/sim/mtd.conf";

struct Geometry {
    uint64_t Page = 0;
    uint64_t Spare = 0;
    uint64_t Offset = 0;  // a window's start on its chip
    uint64_t Size = 0;
    bool Window = false;
};

std::map<std::string, Geometry> ReadGeometry(const std::string& conf) {
    std::map<std::string, Geometry> out;
    for (const std::string& line : PkgSplitLines(conf)) {
        const std::vector<std::string> w = PkgWords(line);
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        Geometry g;
        for (const std::string& kv : w) {
            if (kv.rfind("writesize=", 0) == 0) {
                g.Page = std::strtoull(kv.c_str() + 10, nullptr, 0);
            } else if (kv.rfind("oobsize=", 0) == 0) {
                g.Spare = std::strtoull(kv.c_str() + 8, nullptr, 0);
            } else if (kv.rfind("offset=", 0) == 0) {
                g.Offset = std::strtoull(kv.c_str() + 7, nullptr, 0);
            } else if (kv.rfind("size=", 0) == 0) {
                g.Size = std::strtoull(kv.c_str() + 5, nullptr, 0);
            } else if (kv.rfind("chip=", 0) == 0) {
                g.Window = true;
            }
        }
        if (g.Spare == 0) {
            g.Spare = g.Page / 32;
        }
        out[w[0]] = g;
    }
    return out;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Value(const std::vector<std::string>& w, const char* option) {
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == option) {
            return w[i + 1];
        }
    }
    return {};
}

// Bytes [off, off + len) of the plain package, or none when they lie beyond it.
std::string PlainRange(const std::string& plain, uint64_t off, uint64_t len) {
    if (off > plain.size() || len > plain.size() - off) {
        return "";
    }
    return plain.substr(static_cast<size_t>(off), static_cast<size_t>(len));
}

// Compares the kept node with what the command wrote from the plain package.
// The installer's line for an image the package does not carry.
constexpr char kNoImagePrefix[] = "the package holds no image for ";
constexpr char kNoImageSuffix[] = " (length 0): left as it is.";
constexpr char kLeftAsItWas[] = "left as it was: the package holds no image for it";

std::string CheckImage(const std::string& kept_dev, uint64_t at, const std::string& expected) {
    std::ifstream in(kept_dev, std::ios::binary);
    if (!in || expected.empty()) {
        return "not compared";
    }
    std::string actual(expected.size(), '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(actual.data(), static_cast<std::streamsize>(actual.size()));
    return in && actual == expected ? "right" : "differs";
}

}  // namespace

void PkgReadImages(const std::string& keep, const std::string& log, const std::string& plain,
                   const SubImageTable& table, PkgRehearsal& r) {
    const auto geometry = ReadGeometry(PkgReadAll(keep + kMtdConf));
    std::string device;
    for (const std::string& full : PkgSplitLines(log)) {
        const std::string line = PkgLogText(full);
        if (line.rfind("Begin write flash, mtd:", 0) == 0) {
            device = line.substr(std::strlen("Begin write flash, mtd:"));
            continue;
        }
        if (line.rfind(kNoImagePrefix, 0) == 0 && line.ends_with(kNoImageSuffix)) {
            PkgImageReport img;
            img.Device =
                line.substr(std::strlen(kNoImagePrefix), line.size() - std::strlen(kNoImagePrefix) -
                                                             std::strlen(kNoImageSuffix));
            img.Command = "none";
            img.Check = kLeftAsItWas;
            r.Images.push_back(img);
            continue;
        }
        const std::vector<std::string> w = PkgWords(line);
        if (device.empty() || w.empty()) {
            continue;
        }
        PkgImageReport img;
        img.Device = device;
        img.Command = line;
        std::string target = device;
        uint64_t at = 0;
        std::string expected;
        if (w[0].find("nandwrite") != std::string::npos) {
            const uint64_t off = std::strtoull(Value(w, "-g").c_str(), nullptr, 10);
            img.Bytes = std::strtoull(Value(w, "-l").c_str(), nullptr, 10);
            expected = PlainRange(plain, off, img.Bytes);
            if (!Value(w, "-o").empty()) {
                target = Value(w, "-o");
                const Geometry g = geometry.count(Basename(target)) != 0
                                       ? geometry.at(Basename(target))
                                       : Geometry{};
                std::string data;
                for (uint64_t p = 0; g.Page != 0 && p + g.Page <= expected.size();
                     p += g.Page + g.Spare) {
                    data.append(expected, static_cast<size_t>(p), static_cast<size_t>(g.Page));
                }
                expected = data;
            } else if (!Value(w, "-p").empty()) {
                target = Value(w, "-p");
            }
        } else if (w[0] == "cmd" && line.find(" flashcp ") != std::string::npos) {
            const uint64_t off = std::strtoull(Value(w, "-g").c_str(), nullptr, 10);
            img.Bytes = std::strtoull(Value(w, "-l").c_str(), nullptr, 10);
            at = std::strtoull(Value(w, "-o").c_str(), nullptr, 10);
            target = "/dev/mtd0";
            expected = PlainRange(plain, off, img.Bytes);
            img.Command = line.substr(4, line.rfind(", part") - 4);
            // The image belongs in its partition's window of the chip.
            const auto window = geometry.find(Basename(device));
            if (window != geometry.end() && window->second.Window) {
                const Geometry& g = window->second;
                if (at < g.Offset || at + img.Bytes > g.Offset + g.Size) {
                    img.Check = "written outside its partition";
                    r.Images.push_back(img);
                    device.clear();
                    continue;
                }
                target = device;
                at -= g.Offset;
            }
        } else if (line.rfind("update CMD :dd ", 0) == 0) {
            img.Command = line.substr(12, line.rfind(", part") - 12);
            uint64_t off = 0;
            for (const std::string& kv : w) {
                if (kv.rfind("skip=", 0) == 0) {
                    off = std::strtoull(kv.c_str() + 5, nullptr, 10);
                } else if (kv.rfind("of=", 0) == 0) {
                    target = kv.substr(3);
                    std::erase(target, '\'');
                }
            }
            for (uint32_t i = 0; table && i < table.StoredCount; ++i) {
                if (table.Entry(i).FileLength != 0 && table.Entry(i).FileOffset == off) {
                    img.Bytes = table.Entry(i).FileLength;
                }
            }
            expected = PlainRange(plain, off, img.Bytes);
        } else if (line.rfind("rm -rf /var/runtime/*.", 0) == 0 || line.rfind("cmd rm", 0) == 0) {
            img.Command = "rm -rf /var/runtime/*";
            img.Check = "not written (the runtime copy is cleared)";
            r.Images.push_back(img);
            device.clear();
            continue;
        } else {
            continue;
        }
        // A writer that erases, then writes nothing.
        img.Check = img.Bytes == 0 && w[0].find("nandwrite") != std::string::npos
                        ? kPkgErasedEmpty
                        : CheckImage(keep + "/dev/" + Basename(target), at, expected);
        r.Images.push_back(img);
        device.clear();
    }
}
