#pragma once
// Text helpers shared by every module. All text is UTF-8 in std::string; "characters" are code points.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

// The quoted form of a value in messages: single quotes (double quotes when the text holds a single
// quote and no double quote), escapes for backslash, the quote, \t \n \r, \xNN / \uNNNN / \UNNNNNNNN
// for non-printable characters (categories Cc Cf Cs Co Cn Zl Zp Zs except the space).
// Bytes that are not UTF-8 are shown as Python shows surrogate-escaped text: \udcNN per byte.
std::string quote_literal(std::string_view utf8);

// Tuple rendering of integers: "()", "(7,)", "(1, 2)".
std::string render_tuple(const std::vector<int64_t>& values);

// Strict UTF-8 decoding: returns the input unchanged when valid, else throws UnicodeDecodeError
// with CPython's text, e.g. "'utf-8' codec can't decode byte 0xff in position 16: invalid start byte".
std::string decode_utf8_strict(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decoding with replacement: each maximal invalid subpart becomes U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
// Whether `shown` is how `bytes` read once what does not decode is replaced by U+FFFD, as answers
// write a file name that is not UTF-8. A run of U+FFFD in either stands for any run in the other:
// writers differ in how many they put for one broken sequence (one per maximal subpart, one per
// byte).
bool displays_as(std::string_view bytes, std::string_view shown);
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
// The refusal of a `shown` name that `count` (two or more) names that are not UTF-8 display as.
std::string names_read_alike(std::string_view shown, std::size_t count);

// Python str.splitlines: splits on \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The same lines (without their ends) as views into `s`.
std::vector<std::string_view> splitline_views(std::string_view s);
// Python str.strip()/lstrip()/rstrip() with no argument: Unicode white space.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Python str.isspace() of one character: the white space of strip(), split() and a regex's \s.
bool is_space(char32_t c);
// Full Unicode lower-casing (ICU root locale, final sigma included), like Python str.lower().
// Bytes that are not UTF-8 are kept unchanged.
std::string lower(std::string_view s);

// Code-point helpers. Input should be valid UTF-8; each maximal invalid subpart counts as one
// U+FFFD (as decode_utf8_replace would give).
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view cps);
std::string from_codepoint(char32_t cp);
size_t codepoint_length(std::string_view utf8);
// Python-style s[start:end] in code points; negative indices count from the end.
std::string codepoint_slice(std::string_view utf8, int64_t start, int64_t end);
// Python-style s[start:].
std::string codepoint_slice(std::string_view utf8, int64_t start);

// POSIX shell quoting for recovery commands shown to users: unchanged when every character is in
// A-Za-z0-9_@%+=:,./- (and the text is non-empty), else single-quoted with ' as '"'"'.
std::string shell_quote(std::string_view s);

// `s` without terminal escape sequences (colours, cursor moves, titles, links): CSI sequences
// (ESC [ ... final byte), OSC sequences (ESC ] ... BEL or ESC \) and two-character escapes. Output
// that programs wrote for a terminal is stored and shown as plain text.
std::string strip_terminal_escapes(std::string_view s);

// Python-style join/startswith conveniences.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Python s.split(sep) with a one-character separator: "" gives {""}, empty fields are kept.
std::vector<std::string> split(std::string_view s, char sep);
bool startswith(std::string_view s, std::string_view prefix);
bool endswith(std::string_view s, std::string_view suffix);

}  // namespace tavrin::text
