// The compatibility list against a board type, checked against a plain
// reading of the rule. Input: the board type, a line end, the list.
#include <array>
#include <cstring>
#include <string_view>

#include "package/format.h"
#include "policy/compat.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kNameChars = 19;
constexpr size_t kMaxNames = 64;

// Names up to each '$', at most 64 of them, each compared over 19 characters
// and only as far as the board type and the name both reach; an empty name
// (an empty list, or one ending in '$') names no board.
bool ReferenceCompatible(std::string_view list, std::string_view board) {
    for (size_t n = 0; n < kMaxNames; ++n) {
        const size_t at = list.find('$');
        std::string_view name = list.substr(0, at);
        name = name.substr(0, kNameChars);
        if (!name.empty() && board.substr(0, kNameChars) == name) {
            return true;
        }
        if (at == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(at + 1);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * kCompatListSize) {
        return 0;
    }
    const std::string_view input = fuzz::Bytes(data, size);
    const size_t eol = input.find('\n');
    const std::string board(FieldText(input.substr(0, eol)));
    const std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

    std::array<char, kCompatListSize> list{};
    rest.copy(list.data(), list.size());
    // The list ends at its first NUL; a list that fills the field reads as if
    // its last byte were NUL.
    std::string_view expected_list = FieldText(list);
    if (expected_list.size() == list.size()) {
        expected_list.remove_suffix(1);
    }
    const bool expected = ReferenceCompatible(std::string(expected_list), board);
    const int rc = UPDATE_BoardCompatible(list, board);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK((rc == 0) == expected);
    return 0;
}
