#pragma once
// What the customisation tests share: the update log opened for the calls,
// and the lines one module logged.

#include <string>
#include <vector>

namespace customtest {

inline constexpr char kLog[] = "/var/runtime/log/update.log";

// The texts (without date, time and source) of the lines that module logged.
std::vector<std::string> LoggedBy(const std::string& log, const std::string& module);

}  // namespace customtest
