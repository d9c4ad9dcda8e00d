/*
 * Picks out of a log's text the messages one module wrote, in log order.
 */
#include "tests/custom/custom_board.h"

#include <sstream>

namespace customtest {

std::vector<std::string> LoggedBy(const std::string& log, const std::string& module) {
    // A line: "YYYY-MM-DD HH:MM:SS[module line]text".
    const std::string tag = "[" + module + " ";
    std::vector<std::string> texts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(tag);
        const size_t end = at == std::string::npos ? at : line.find(']', at);
        // The date and time fill 19 characters, so a tag found later is only quoted in another
        // line's text.
        if (at == 19 && end != std::string::npos) {
            texts.push_back(line.substr(end + 1));
        }
    }
    return texts;
}

}  // namespace customtest
