#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small UTF-8 text helpers with the semantics users of the files expect:
// white space and line breaks are the full Unicode sets, not just ASCII.
namespace jestrel::text {

// Decodes `bytes` as UTF-8 and drops every byte that is not part of a valid
// sequence (overlong forms, surrogates and stray continuation bytes included).
std::string drop_invalid_utf8(std::string_view bytes);

// True for the code points that count as white space in Unicode (the set that
// splits words and that trimming removes).
bool is_space(char32_t code_point);

// Removes leading and trailing white space. `text` must be valid UTF-8.
std::string trim(std::string_view text);

// Splits at every line break: \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028,
// U+2029. No empty last line is produced for a trailing break.
std::vector<std::string> split_lines(std::string_view text);

// Decodes one code point at `pos` and advances `pos`; `text` must be valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Encodes one code point as UTF-8 and appends it.
void append_utf8(std::string& out, char32_t code_point);

// The code points of valid UTF-8 text, and back.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

// `text` with every occurrence of `secret` replaced by "***". Services sometimes
// echo a request back in an error; a key must not ride along into a message.
std::string without_secret(std::string text, std::string_view secret);

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// C0 and C1 control characters and DEL.
bool is_control(char32_t code_point);

// The direction embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069):
// they reorder the text around them on screen, so text from outside can use them
// to show something other than what it holds.
bool is_direction_control(char32_t code_point);

// `text` cut to at most `limit` code points, with "..." when something was cut.
std::string shorten(std::string_view text, std::size_t limit);

enum class LineBreaks { Escape, Keep };

// Text from outside (a model's reply, a service's error body) made safe to show
// on a terminal or write to a log: control characters, direction controls and
// bytes that are not UTF-8 become visible escapes ("\n", "\t", "\r", "\x1b",
// "\u202e"), the way git and curl print untrusted names. Everything else,
// accents, emoji and right-to-left scripts included, passes unchanged. With
// LineBreaks::Keep, "\n" and "\t" pass as they are (for whole outputs).
std::string escape_controls(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape);

// Unicode helpers with Python 3 str semantics: the scorer must reproduce the
// scores of a Python original, and the joke engine cleans text the same way.
namespace py {

// Decodes UTF-8, dropping every byte that is not part of a valid sequence.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

// str.lower(): full lower-case mapping ("İ" becomes "i" + U+0307) and the
// final-sigma rule for U+03A3.
std::u32string lower(std::u32string_view text);

// str.strip() and str.split() with no arguments.
std::u32string_view strip(std::u32string_view text);
std::vector<std::u32string_view> split(std::u32string_view text);

// Python re on str patterns: "\w" and "\d".
bool is_word_char(char32_t c);
bool is_decimal_digit(char32_t c);

}  // namespace py

}  // namespace jestrel::text
