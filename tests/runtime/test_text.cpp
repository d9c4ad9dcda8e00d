#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "runtime/text.h"
#include "tests/support/test_support.h"

TEST(CopyField, CutsAndTerminates) {
    // No byte starts as NUL, so the terminator at index 3 must come from CopyField.
    std::array<char, 4> f{'x', 'x', 'x', 'x'};
    EXPECT_EQ(CopyField(f, "abcdef"), 3u);
    EXPECT_STREQ(f.data(), "abc");
    EXPECT_EQ(CopyField(f, ""), 0u);
    EXPECT_STREQ(f.data(), "");
}

TEST(FieldText, StopsAtNulOrFieldEnd) {
    const std::array<char, 4> unterminated{'a', 'b', 'c', 'd'};
    EXPECT_EQ(FieldText(unterminated), "abcd");
    const std::array<char, 4> terminated{'a', '\0', 'c', 'd'};
    EXPECT_EQ(FieldText(terminated), "a");
}

TEST(ShellQuote, KeepsEveryValueOneWord) {
    // The shell must hand each hostile value back byte for byte as one argument.
    for (const std::string v : {"plain", "a b", "it's", "$(id)", "`x`;rm -rf /", "\"q\"\\", ""}) {
        std::string out;
        ASSERT_EQ(testsupport::RunCommand("printf '[%s]' " + ShellQuote(v), &out), 0);
        EXPECT_EQ(out, "[" + v + "]");
    }
}

TEST(BuildCommand, RefusesTextThatDoesNotFit) {
    std::array<char, 8> buf{};
    EXPECT_EQ(BuildCommand(buf, "%s", "1234567"), 0);
    EXPECT_STREQ(buf.data(), "1234567");
    // Eight characters plus the NUL need nine bytes; the earlier "1234567" must also be gone after
    // the refusal.
    EXPECT_EQ(BuildCommand(buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf.data(), "");
}

// Outside text in a log line: nothing in it ends the line or reaches a
// terminal; printable text, UTF-8 included, stays as it is.
TEST(EscapeControls, LeavesNoLineEndOrEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"TQKDV300R003B04", "TQKDV300R003B04"},       {"a\nb\r\x1b[2J", "a\\x0ab\\x0d\\x1b[2J"},
        {std::string("\0\x7f", 2), "\\x00\\x7f"},     {"back\\slash", "back\\x5cslash"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(EscapeControls(in), want);
    }
}
