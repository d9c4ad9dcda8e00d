/*
 * Reads the recorder's files whole and cuts their text into lines, words and log messages. Each
 * function works on its arguments alone and reports failure only through what it returns.
 */
#include "tools/pkgtool/rehearse_text.h"

#include <fstream>
#include <sstream>

std::string PkgReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool PkgWriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Blank lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> PkgSplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> PkgWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

std::string PkgLogText(const std::string& line) {
    // "10:00[upd 7]read head: 1" gives "read head: 1"; later brackets stay.
    const size_t close = line.find(']');
    return close == std::string::npos ? line : line.substr(close + 1);
}

std::vector<std::string> PkgTail(const std::string& text, size_t n) {
    std::vector<std::string> lines = PkgSplitLines(text);
    // Blank lines go first so that they do not use up the n.
    std::erase_if(lines, [](const std::string& l) { return l.empty(); });
    if (lines.size() > n) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    }
    return lines;
}
