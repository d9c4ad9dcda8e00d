#pragma once
// Update record file contents for the record tests.

#include <string>

namespace policytest {

// n records of three lines, numbered from first on ("Previous Verion: P<i>").
inline std::string Records(int n, int first = 0) {
    std::string text;
    for (int i = first; i < first + n; ++i) {
        const std::string id = std::to_string(i);
        text += "Previous Verion: P" + id + "\nUpgraded Verion: U" + id + "\nday " + id + "\n";
    }
    return text;
}

}  // namespace policytest
