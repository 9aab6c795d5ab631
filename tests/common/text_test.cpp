/*
 * Pins the text helpers to exact bytes, mostly to what Python gives for the same input: quoting,
 * tuple printing, UTF-8 decoding, line splitting, stripping, lower-casing, code point slicing and
 * shell quoting, with terminal escape removal beside them. A typical test passes literals to one
 * helper and compares the whole result. The strict and the replacing decoder walk one shared
 * constant table, so a faulty input added there is checked in both modes. Non-ASCII input is
 * written as escapes, and a literal is broken in two where the next letter would be read as one
 * more hex digit. The tests change no shared state and can run in any order.
 */
#include "tavrin/common/text.h"

#include <gtest/gtest.h>

#include "tavrin/common/errors.h"

namespace tavrin::text {
namespace {

// One input with the quoted form wanted for it. The inputs are built with an explicit length,
// because a string made from the bare literal "\x00" would stop at the zero byte and come out
// empty.
struct QuoteCase {
  std::string input;
  std::string expected;  // Python repr(str)
};

TEST(QuoteLiteral, MatchesPythonRepr) {
  const std::vector<QuoteCase> cases = {
      {std::string("abc", 3), "'abc'"},
      {std::string("it's", 4), "\"it's\""},
      {std::string("say \"hi\"", 8), "'say \"hi\"'"},
      {std::string("both ' and \"", 12), "'both \\' and \"'"},
      {std::string("a\\b", 3), "'a\\\\b'"},
      {std::string("\t\n\r", 3), "'\\t\\n\\r'"},
      {std::string("\x7f", 1), "'\\x7f'"},
      {std::string("\x00", 1), "'\\x00'"},
      {std::string("\x1b", 1), "'\\x1b'"},
      {std::string("\xc2\xa0", 2), "'\\xa0'"},
      {std::string("\xe2\x80\x8b", 3), "'\\u200b'"},
      {std::string("\xee\x80\x80", 3), "'\\ue000'"},
      {std::string("\xf4\x8f\xbf\xbf", 4), "'\\U0010ffff'"},
      {std::string("\xc3\xa9", 2), "'\xc3\xa9'"},
      {std::string("\xe6\x97\xa5\xe6\x9c\xac", 6), "'\xe6\x97\xa5\xe6\x9c\xac'"},
      {std::string("\xf0\x9f\x98\x80", 4), "'\xf0\x9f\x98\x80'"},
      {std::string("\xe2\x80\xa8", 3), "'\\u2028'"},
      {std::string("\xcd\xb8", 2), "'\\u0378'"},  // unassigned (Cn)
      {std::string("\xc2\xad", 2), "'\\xad'"},    // soft hyphen (Cf)
      {std::string(" ", 1), "' '"},
      {std::string("\xc2\x85", 2), "'\\x85'"},
      {std::string("", 0), "''"},
      {std::string("'\"", 2), "'\\'\"'"},
      // Bytes that are not UTF-8: shown like Python's surrogate-escaped text.
      {std::string("\xff", 1), "'\\udcff'"},
  };
  // The expected form labels a failure because it is readable even where the input is a control
  // character or a broken byte.
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.input), c.expected) << c.expected;
}

TEST(RenderTuple, PythonForms) {
  // A single element keeps a trailing comma, as in (7,), since Python reads (7) as a plain number;
  // no other length has one.
  EXPECT_EQ(render_tuple({}), "()");
  EXPECT_EQ(render_tuple({7}), "(7,)");
  EXPECT_EQ(render_tuple({1, 2}), "(1, 2)");
  EXPECT_EQ(render_tuple({-1, 0, 3}), "(-1, 0, 3)");
}

// One faulty input with the outcome of both decoders. The error tells of the first fault only,
// while the replaced text covers them all: E2 ( A1 is reported at position 0 but yields two
// U+FFFD.
struct DecodeCase {
  std::string input;
  std::string error;     // CPython's str(UnicodeDecodeError)
  std::string replaced;  // bytes.decode('utf-8', 'replace')
};

// Generated with CPython 3.11.
const std::vector<DecodeCase>& decode_cases() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // both tests that loop over it. Positions are byte offsets, and a range appears when the fault
  // spans several bytes: E2 82 ( gives 0-1, as E2 82 is a correct start that ( breaks off. In ED
  // A0 80 the A0 may not follow ED, so only position 0 is named.
  static const std::vector<DecodeCase> cases = {
      {std::string("0123456789abcdef\xff", 17),
       "'utf-8' codec can't decode byte 0xff in position 16: invalid start byte",
       std::string("0123456789abcdef\xef\xbf\xbd", 19)},
      {std::string("\x80", 1), "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte",
       std::string("\xef\xbf\xbd", 3)},
      {std::string("ab\xc3", 3), "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data",
       std::string("ab\xef\xbf\xbd", 5)},
      {std::string("ab\xc3(", 4),
       "'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte",
       std::string("ab\xef\xbf\xbd(", 6)},
      {std::string("\xe2\x82", 2), "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data",
       std::string("\xef\xbf\xbd", 3)},
      {std::string("\xe2\x82(", 3),
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte",
       std::string("\xef\xbf\xbd(", 4)},
      {std::string("\xe2(\xa1", 3),
       "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte",
       std::string("\xef\xbf\xbd(\xef\xbf\xbd", 7)},
      // A surrogate and an overlong form.
      {std::string("\xed\xa0\x80", 3),
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte",
       std::string("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 9)},
      {std::string("\xe0\x80\x80", 3),
       "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte",
       std::string("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 9)},
      {std::string("\xc0\xaf", 2), "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte",
       std::string("\xef\xbf\xbd\xef\xbf\xbd", 6)},
      {std::string("\xf0\x9f\x98", 3),
       "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data",
       std::string("\xef\xbf\xbd", 3)},
      {std::string("\xf0\x9f\x98(", 4),
       "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte",
       std::string("\xef\xbf\xbd(", 4)},
      {std::string("\xf0\x9f(", 3),
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte",
       std::string("\xef\xbf\xbd(", 4)},
      {std::string("\xf4\x90\x80\x80", 4),
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte",
       std::string("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 12)},
      {std::string("\xf5\x80", 2), "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte",
       std::string("\xef\xbf\xbd\xef\xbf\xbd", 6)},
      {std::string("xyz\xf0", 4), "'utf-8' codec can't decode byte 0xf0 in position 3: unexpected end of data",
       std::string("xyz\xef\xbf\xbd", 6)},
      {std::string("abc\xe2\x82(x", 7),
       "'utf-8' codec can't decode bytes in position 3-4: invalid continuation byte",
       std::string("abc\xef\xbf\xbd(x", 8)},
  };
  return cases;
}

TEST(DecodeUtf8, StrictErrorsUseCPythonText) {
  for (const auto& c : decode_cases()) {
    EXPECT_FALSE(is_valid_utf8(c.input)) << c.error;
    // Only the expected type is caught here; an exception of another type leaves the loop and
    // GoogleTest reports it as a failure of the test.
    try {
      decode_utf8_strict(c.input);
      // Reached only if the decoder returned normally. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_STREQ(e.type_name(), "UnicodeDecodeError");
    }
  }
}

TEST(DecodeUtf8, ReplaceUsesMaximalSubparts) {
  // The number of U+FFFD follows the subparts and not the bytes: F0 9F 98 is one cut sequence and
  // gives one mark of 3 bytes, while F4 90 80 80 breaks after its first byte and gives four marks,
  // 12 bytes.
  for (const auto& c : decode_cases()) EXPECT_EQ(decode_utf8_replace(c.input), c.replaced) << c.error;
}

// A file name that is not UTF-8 as JSON writers show it: one U+FFFD per maximal subpart (ours),
// or one per byte (zoekt's), are both read back to the same bytes.
TEST(DecodeUtf8, DisplaysAsMatchesEitherWayOfReplacing) {
  // U+FFFD in UTF-8, joined on at run time so that the letters after it cannot run into a hex
  // escape.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string shown;
    bool matches;
  } cases[] = {
      {"bad\xffname.py", "bad" + fffd + "name.py", true},
      {"cut\xe2\x82.py", "cut" + fffd + ".py", true},            // one maximal subpart
      {"cut\xe2\x82.py", "cut" + fffd + fffd + ".py", true},     // one per byte
      {"two\xff\xfe.py", "two" + fffd + ".py", true},
      {"bad\xffname.py", "bad?name.py", false},
      {"bad\xffname.py", "badname.py", false},
      {"plain.py", "plain.py", true},
      {"a" + fffd + ".py", "a" + fffd + ".py", true},  // a name that holds U+FFFD itself
  };
  // The match is looser than either way of replacing: FF FE are two separate faults, yet one
  // U+FFFD is accepted for them. A question mark or a dropped byte is not accepted.
  for (const Case& c : cases) EXPECT_EQ(displays_as(c.bytes, c.shown), c.matches) << c.bytes;
}

TEST(DecodeUtf8, ValidTextPassesUnchanged) {
  // Holds sequences of one, two, three and four bytes. The last one is U+FFFF, a noncharacter that
  // is still well-formed UTF-8 and so must pass.
  const std::string s = "plain \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbf";
  EXPECT_TRUE(is_valid_utf8(s));
  EXPECT_EQ(decode_utf8_strict(s), s);
  EXPECT_EQ(decode_utf8_replace(s), s);
  EXPECT_EQ(decode_utf8_strict(""), "");
}

TEST(DecodeUtf8, EveryPositionAroundTheAsciiRunsIsChecked) {
  // Text is scanned eight ASCII bytes at a time: a fault or a sequence at any offset, and a
  // sequence cut by the end, must still be seen.
  for (size_t at = 0; at < 20; ++at) {
    // The two fillers add up to 19 bytes, so with one bad byte the text is 20 long: two full
    // blocks of eight and a tail of four. Moving the fault from 0 to 19 puts it at each offset of
    // both blocks and of the tail.
    const std::string before(at, 'a');
    const std::string after(19 - at, 'b');
    EXPECT_FALSE(is_valid_utf8(before + "\xff" + after)) << at;
    EXPECT_EQ(decode_utf8_replace(before + "\xff" + after), before + "\xef\xbf\xbd" + after) << at;
    EXPECT_TRUE(is_valid_utf8(before + "\xe6\x97\xa5" + after)) << at;
    // No filler follows here, so the text ends inside the three-byte sequence and the check must
    // not accept the two bytes it has.
    EXPECT_FALSE(is_valid_utf8(before + "\xe6\x97")) << at;
    EXPECT_FALSE(is_valid_utf8(before + "\xed\xa0\x80" + after)) << at;  // a surrogate
  }
}

using Lines = std::vector<std::string>;

TEST(Splitlines, PythonBoundaries) {
  // Empty text has no lines at all, whereas a lone line break further down makes one empty line. A
  // final break adds no extra line.
  EXPECT_EQ(splitlines(""), Lines{});
  EXPECT_EQ(splitlines("a"), Lines{"a"});
  EXPECT_EQ(splitlines("a\n"), Lines{"a"});
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(splitlines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(splitlines("a\r\nb\rc\nd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines("\n"), Lines{""});
  EXPECT_EQ(splitlines("a\vb\fc\x1c" "d\x1d" "e\x1e" "f"), (Lines{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(splitlines("a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines("a\x1f" "b"), Lines{"a\x1f" "b"});  // unit separator is no boundary
  // With the flag set each line keeps its own ending. CR LF counts as one boundary, so the CR
  // after it ends an empty line of its own.
  EXPECT_EQ(splitlines("a\r\n\rb", true), (Lines{"a\r\n", "\r", "b"}));
  EXPECT_EQ(splitlines("x\xe2\x80\xa8", true), Lines{"x\xe2\x80\xa8"});
  // The views are the same lines, pointing into the text; an invalid byte is no boundary.
  const std::string text = "a\r\nb\xff\xc2\x85\n";
  // The views borrow from the text, which therefore has to be a named variable that outlives them.
  const std::vector<std::string_view> views = splitline_views(text);
  EXPECT_EQ(Lines(views.begin(), views.end()), (Lines{"a", "b\xff", ""}));
  // The second line starts at offset 3, after a, CR and LF; comparing addresses proves that
  // nothing was copied.
  EXPECT_EQ(views[1].data(), text.data() + 3);
}

TEST(Strip, UnicodeWhiteSpace) {
  EXPECT_EQ(strip("  a b \t\n"), "a b");
  // No-break space U+00A0 and ideographic space U+3000 go from the left, thin space U+2009 and the
  // unit separator from the right. The unit separator is thus white space here although it ends no
  // line in splitlines.
  EXPECT_EQ(strip("\xc2\xa0\xe3\x80\x80x\xe2\x80\x89\x1f"), "x");
  EXPECT_EQ(strip("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  // Only the left side is stripped, so the bare byte 85 at the end stays. In the next check C2 85
  // is the real character U+0085 and is removed from the right.
  EXPECT_EQ(lstrip(" \x0bx \x85"), "x \x85");
  EXPECT_EQ(rstrip(" x \xc2\x85"), " x");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(strip(""), "");
  EXPECT_EQ(strip("\xe1\xa0\x8ex"), "\xe1\xa0\x8ex");  // U+180E is not white space since Unicode 6.3
}

// The result can differ in byte length from the input, so lower-casing cannot be done in place: İ
// grows from 2 bytes to 3 and ẞ shrinks from 3 to 2. Sigma also depends on its place, becoming ς
// and not σ at the end of a word.
TEST(Lower, FullUnicodeMapping) {
  EXPECT_EQ(lower("ABC def"), "abc def");
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87");                            // İ -> i̇
  EXPECT_EQ(lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");           // ÉTÉ
  EXPECT_EQ(lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // ΟΔΟΣ final sigma
  EXPECT_EQ(lower("\xe1\xba\x9e"), "\xc3\x9f");                          // ẞ -> ß
  EXPECT_EQ(lower("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");              // Deseret
  EXPECT_EQ(lower("A\xff" "B"), "a\xff" "b");                            // invalid bytes kept
}

TEST(Codepoints, LengthAndSlice) {
  const std::string s = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";  // a é 日 😀 z
  // Counts code points and not bytes: the text has 1 + 2 + 3 + 4 + 1 = 11 bytes but a length of 5.
  EXPECT_EQ(codepoint_length(s), 5u);
  EXPECT_EQ(codepoint_slice(s, 1, 3), "\xc3\xa9\xe6\x97\xa5");
  // A negative index counts from the end, so -2 becomes 5 - 2 = 3 and the slice takes the last two
  // characters. Bounds outside the text are clamped and a start past the end gives an empty
  // result, as the later checks show.
  EXPECT_EQ(codepoint_slice(s, -2, 5), "\xf0\x9f\x98\x80z");
  EXPECT_EQ(codepoint_slice(s, 3), "\xf0\x9f\x98\x80z");
  EXPECT_EQ(codepoint_slice(s, 0, -1), "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(codepoint_slice(s, 4, 2), "");
  EXPECT_EQ(codepoint_slice(s, -100, 100), s);
  EXPECT_EQ(to_u32(s), (std::u32string{U'a', U'\u00e9', U'\u65e5', U'\U0001F600', U'z'}));
  EXPECT_EQ(from_u32(to_u32(s)), s);
  EXPECT_EQ(from_codepoint(U'\u00e9'), "\xc3\xa9");
  EXPECT_EQ(codepoint_length("ab\xe2\x82("), 4u);  // invalid subpart counts as one
}

TEST(ShellQuote, ShlexQuoteSemantics) {
  // Empty text must still be quoted, or the shell would see no argument at all.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("my-repo_1.2/a@b%c+d=e:f,g"), "my-repo_1.2/a@b%c+d=e:f,g");
  EXPECT_EQ(shell_quote("has space"), "'has space'");
  // Nothing can be escaped inside single quotes, so the quote is closed, the apostrophe is put in
  // double quotes, and a new single quote is opened for the rest.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("$HOME"), "'$HOME'");
  EXPECT_EQ(shell_quote("\xc3\xa9"), "'\xc3\xa9'");
}

// A sequence counts only when it starts with a real ESC byte, so the same characters as plain text
// are kept. Title and link sequences run up to BEL or ESC backslash, and the link's visible text
// survives. An ESC with nothing after it is dropped.
TEST(TerminalEscapes, ColourAndCursorSequencesAreRemoved) {
  struct Case {
    std::string input;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"\x1b[90m$ /work/okio/gradlew --no-daemon\x1b[0m", "$ /work/okio/gradlew --no-daemon"},
           {"\x1b[1;31merror\x1b[m: x", "error: x"},
           {"\x1b[2K\x1b[1Gprogress 50%", "progress 50%"},
           {"\x1b]0;title\x07" "after", "after"},
           {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
           {"keep [90m and \\e[0m as text", "keep [90m and \\e[0m as text"},
           {"caf\xc3\xa9 \x1b[0m", "caf\xc3\xa9 "},
           {"trailing \x1b", "trailing "},
       }) {
    EXPECT_EQ(strip_terminal_escapes(c.input), c.expected) << c.expected;
  }
}

TEST(JoinSplit, PythonSemantics) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // Unlike splitlines, splitting on a character always gives at least one field, and a separator
  // at the end adds an empty one: a,,b, has four.
  EXPECT_EQ(split("", ','), Lines{""});
  EXPECT_EQ(split("a,,b,", ','), (Lines{"a", "", "b", ""}));
  EXPECT_TRUE(startswith("abc", "ab"));
  EXPECT_FALSE(startswith("a", "ab"));
  EXPECT_TRUE(endswith("abc", "bc"));
  EXPECT_FALSE(endswith("c", "bc"));
}

}  // namespace
}  // namespace tavrin::text
