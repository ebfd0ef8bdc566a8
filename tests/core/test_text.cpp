#include <gtest/gtest.h>

#include "jestrel/core/text.h"

namespace jestrel::text {
namespace {

TEST(TextTest, DropInvalidUtf8KeepsOnlyWellFormedSequences) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "az"},
        {"\xe2\x82" "A", "A"},                // truncated sequence
        {"\xc0\xafx", "x"},                   // overlong slash
        {"\xed\xa0\x80y", "y"},               // surrogate
        {"\xf4\x90\x80\x80q", "q"},           // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(drop_invalid_utf8(c.in), c.out) << c.in;
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\n key \r\n"), "key");
    EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80value\xe2\x80\xa8"), "value");  // NBSP, ideographic space, LS
    EXPECT_EQ(trim("\xef\xbb\xbfvalue"), "\xef\xbb\xbfvalue");         // a BOM is not white space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

TEST(TextTest, SplitLinesHonoursEveryLineBreak) {
    const std::vector<std::string> expected = {"a", "b", "c", "", "d", "e"};
    EXPECT_EQ(split_lines("a\r\nb\rc\n\nd\xe2\x80\xa9" "e\n"), expected);
    EXPECT_TRUE(split_lines("").empty());
}

TEST(TextTest, EscapeControlsShowsWhatATerminalWouldObey) {
    struct Case {
        std::string in, escaped, kept;  // LineBreaks::Escape, LineBreaks::Keep
    };
    const Case cases[] = {
        {"plain caf\xc3\xa9 \xf0\x9f\x98\x80", "plain caf\xc3\xa9 \xf0\x9f\x98\x80", "plain caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\x1b[2J\a", "\\x1b[2J\\x07", "\\x1b[2J\\x07"},
        {std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
        {"one\ntwo\tthree\r", "one\\ntwo\\tthree\\r", "one\ntwo\tthree\\r"},
        {"c1\xc2\x9b\xc2\x85", "c1\\u009b\\u0085", "c1\\u009b\\u0085"},
        {"\xe2\x80\xaertl\xe2\x81\xa9", "\\u202ertl\\u2069", "\\u202ertl\\u2069"},
        {"\xd7\xa9\xd7\x9c\xe2\x80\x8f", "\xd7\xa9\xd7\x9c\xe2\x80\x8f", "\xd7\xa9\xd7\x9c\xe2\x80\x8f"},  // Hebrew, RLM
        {"bad\xff\xc3", "bad\\xff\\xc3", "bad\\xff\\xc3"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.escaped) << c.in;
        EXPECT_EQ(escape_controls(c.in, LineBreaks::Keep), c.kept) << c.in;
    }
}

}  // namespace
}  // namespace jestrel::text
