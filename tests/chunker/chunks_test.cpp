// Chunk records, line windows, merging and headers: the pure building blocks, on literal texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tavrin/chunker/detail.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/text.h"

namespace tavrin::chunker {
namespace {

using detail::Window;

// The views borrow from the strings in the argument, so that vector must outlive whatever reads
// them; the tests pass a named local, never a temporary.
std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

std::vector<std::pair<int64_t, int64_t>> ranges(const std::vector<Window>& windows) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Window& w : windows) out.emplace_back(w.start_line, w.end_line);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> ranges(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Chunk& c : chunks) out.emplace_back(c.start_line, c.end_line);
  return out;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// The path, language and file hash are fixed, so merge results depend on the line range, the size
// and the names passed here. With the ASCII fill used, chars is both bytes and code points, and
// chars / 4 rounded down is the token count: 1023 gives 255.
Chunk chunk(int64_t start, int64_t end, size_t chars, std::optional<std::string> symbol = std::nullopt,
            std::optional<std::string> parent = std::nullopt, char fill = 'x') {
  return detail::make_chunk("f.py", "python", "h", std::string(chars, fill), start, end, std::move(symbol),
                            std::move(parent));
}

// The division rounds down: 7 code points are 1 token and 8 are 2. The euro signs would give 6 if
// bytes were counted.
TEST(Tokens, CountsCodePointsByFour) {
  EXPECT_EQ(detail::tokens(""), 0);
  EXPECT_EQ(detail::tokens("1234567"), 1);
  EXPECT_EQ(detail::tokens("12345678"), 2);
  // Eight code points in 24 bytes.
  EXPECT_EQ(detail::tokens("\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"), 2);
  // At four code points per token this is the 1920-character limit that the window tests below
  // rely on.
  EXPECT_EQ(detail::EFFECTIVE_MAX_TOKENS, 480);
}

TEST(MakeChunk, HashesTheCompleteContent) {
  const Chunk c = detail::make_chunk("a.py", "python", "fh", "# file: a.py\n\ndef f():\n    return 1", 1, 2, "f");
  // The digest is written out instead of computed with the hash helper, so a change in the hash or
  // in the text it covers shows here. The hashed text includes the file header.
  EXPECT_EQ(c.content_hash, "422eb20b68f687b4919d87372df812c6eabb8283a7331b0ac16e1d7501b270de");
  EXPECT_EQ(c.file_path, "a.py");
  EXPECT_EQ(c.file_hash, "fh");
  EXPECT_EQ(c.symbol_name, "f");
  EXPECT_EQ(c.parent_name, std::nullopt);
}

TEST(WindowLines, HundredLinesOfThirtyNineCharacters) {
  const std::vector<std::string> lines(100, std::string(39, 'a'));
  const std::vector<Window> windows = detail::window_lines(views(lines), 1);
  // Each line costs 40 characters with its line feed, so 48 lines fill 1920. The next window goes
  // back over 200 characters, which is five lines: 44 to 48, then 87 to 91.
  EXPECT_EQ(ranges(windows), (Ranges{{1, 48}, {44, 91}, {87, 100}}));
  // The joined text has no line feed after its last line: 48 * 39 + 47 = 1919. The last window
  // holds 14 lines: 14 * 39 + 13 = 559.
  EXPECT_EQ(text::codepoint_length(windows[0].text), 1919u);
  EXPECT_EQ(text::codepoint_length(windows[2].text), 559u);
}

// The overlap never leaves a window that ends where its predecessor does: after lines 10-12 the
// first slice of line 13 fits behind no overlap, so the next window is that slice alone.
TEST(WindowLines, OverLongLineIsSlicedBeforeAccumulating) {
  std::vector<std::string> lines = {std::string(99, 'a'), std::string(99, 'b'), std::string(99, 'c'),
                                    std::string(5000, 'd'), std::string(99, 'e'), std::string(99, 'f'),
                                    std::string(99, 'g')};
  const std::vector<Window> windows = detail::window_lines(views(lines), 10);
  EXPECT_EQ(ranges(windows), (Ranges{{10, 12}, {13, 13}, {13, 13}, {13, 16}}));
  EXPECT_EQ(windows[1].text, std::string(1920, 'd'));
  EXPECT_EQ(windows[2].text, std::string(1920, 'd'));
  EXPECT_EQ(windows[3].text.size(), 1460u);
  EXPECT_TRUE(text::startswith(windows[3].text, std::string(1160, 'd') + "\n" + std::string(99, 'e')));
}

// Windows under a measure that the character count alone does not give (here one unit per code
// point, and a long line dense enough to exceed it): every window fits, starts and ends past its
// predecessor, and a line that fits nowhere is cut into slices that together are the line.
TEST(WindowLines, UnderABudgetEveryWindowFitsAndEndsPastItsPredecessor) {
  // The limit of 600 is far below the 1920-character ceiling, so the budget decides most cuts
  // here. The loop below still checks both limits, as a fit may only tighten the ceiling.
  const TokenBudget budget{.count = [](std::string_view text) { return text::codepoint_length(text); }, .limit = 600};
  const detail::WindowFit fit = detail::window_fit(budget, "f.go", std::nullopt);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Ranges expected;  // empty: not checked
  };
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("step = " + std::to_string(i));
  ten.push_back(std::string(1500, 'x'));
  std::vector<std::string> around = ten;
  for (int i = 0; i < 10; ++i) around.push_back("after = " + std::to_string(i));
  // The short lines of the first case total 79 characters, yet they form a window of their own,
  // because the long line is sliced first and no slice shares their window. Its 1500 characters
  // need three slices, since two hold at most 1200.
  const std::vector<Case> cases = {
      {"ten short lines, then one too long for the budget", ten, {{1, 10}, {11, 11}, {11, 11}, {11, 11}}},
      {"a long line between short ones", around, {}},
      {"dense lines of 39 characters", std::vector<std::string>(300, std::string(39, 'a')), {}},
      {"lines of 1000 characters", std::vector<std::string>(5, std::string(1000, 'b')), {}},
  };
  for (const Case& c : cases) {
    const std::vector<Window> windows = detail::window_lines(views(c.lines), 1, &fit);
    if (!c.expected.empty()) {
      EXPECT_EQ(ranges(windows), c.expected) << c.what;
    }
    // A sliced line starts several windows, so its pieces are appended in order under one key. A
    // piece repeated as overlap or dropped between windows would make the joined text differ from
    // the line.
    std::map<int64_t, std::string> cut;  // the text of each line from the windows that start on it
    for (size_t k = 0; k < windows.size(); ++k) {
      EXPECT_TRUE(fit.fits(windows[k].text)) << c.what << ", window " << k;
      EXPECT_LE(text::codepoint_length(windows[k].text), 1920u) << c.what;
      if (k > 0) {
        // Only the rest of a line cut into slices starts on the line where its predecessor does.
        const Window& before = windows[k - 1];
        // A one-line window whose text is not the whole line must be a slice. Line numbers start
        // at 1, hence the index minus one. After a slice the next window may start or end on the
        // same line; after any other window both ends must move forward.
        const bool before_is_slice =
            before.start_line == before.end_line && before.text != c.lines[before.start_line - 1];
        EXPECT_GE(windows[k].start_line, before.start_line) << c.what << ", window " << k;
        EXPECT_GE(windows[k].end_line, before.end_line) << c.what << ", window " << k;
        if (!before_is_slice) {
          EXPECT_GT(windows[k].start_line, before.start_line) << c.what << ", window " << k;
          EXPECT_GT(windows[k].end_line, before.end_line) << c.what << ", window " << k;
        }
      }
      // Only the first line of the window is taken, because the last slice of a long line may be
      // followed by later lines. Without a line feed, find returns npos and substr keeps the whole
      // text.
      cut[windows[k].start_line] += windows[k].text.substr(0, windows[k].text.find('\n'));
    }
    // This must stop the test, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(windows.empty()) << c.what;
    EXPECT_EQ(windows.front().start_line, 1) << c.what;
    EXPECT_EQ(windows.back().end_line, static_cast<int64_t>(c.lines.size())) << c.what;
    // A line too long for any window is the concatenation of its slices.
    for (const auto& [line, text] : cut) {
      // Lines above 600 code points cannot fit in any window, so they must have been sliced.
      if (c.lines[line - 1].size() > 600) {
        EXPECT_EQ(text, c.lines[line - 1]) << c.what << ", line " << line;
      }
    }
  }
}

TEST(WindowLines, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Ranges expected;
    std::vector<size_t> text_chars;  // code points of each window's text; empty: not checked
  };
  const std::string euro = "\u20ac";
  std::string long_euro;
  for (int i = 0; i < 1921; ++i) long_euro += euro;
  const std::vector<Case> cases = {
      {"no lines", {}, {}, {}},
      {"a line of 1919 characters is one window", {std::string(1919, 'a')}, {{1, 1}}, {1919}},
      {"a line of 1920 characters is one slice", {std::string(1920, 'a')}, {{1, 1}}, {1920}},
      {"a line of 1921 characters is two slices", {std::string(1921, 'a')}, {{1, 1}, {1, 1}}, {1920, 1}},
      {"slices count code points, not bytes", {long_euro}, {{1, 1}, {1, 1}}, {1920, 1}},
      {"lines of 1000 characters: one per window, no overlap",
       std::vector<std::string>(3, std::string(1000, 'a')),
       {{1, 1}, {2, 2}, {3, 3}},
       {1000, 1000, 1000}},
      {"3000 empty lines", std::vector<std::string>(3000, ""), {{1, 1920}, {1721, 3000}}, {1919, 1279}},
  };
  for (const Case& c : cases) {
    const std::vector<Window> windows = detail::window_lines(views(c.lines), 1);
    EXPECT_EQ(ranges(windows), c.expected) << c.what;
    // The second bound keeps the loop within the result when there are fewer windows than
    // expected; the range check above already reports that.
    for (size_t k = 0; k < c.text_chars.size() && k < windows.size(); ++k) {
      EXPECT_EQ(text::codepoint_length(windows[k].text), c.text_chars[k]) << c.what << ", window " << k;
    }
  }
}

TEST(FixedWindows, LineBoundaries) {
  struct Case {
    const char* what;
    std::string source;
    Ranges expected;
    std::vector<std::string> contents;
  };
  // A final line break ends the last line and opens no new one, so one line feed is a single empty
  // line. Whatever the boundary was in the source, the content is joined again with line feeds.
  const std::vector<Case> cases = {
      {"empty text", "", {}, {}},
      {"a single line feed", "\n", {{1, 1}}, {""}},
      {"two line feeds", "\n\n", {{1, 2}}, {"\n"}},
      {"CR LF is one boundary, CR and form feed are others", "a\r\nb\rc\fd", {{1, 4}}, {"a\nb\nc\nd"}},
      {"line separator U+2028 and next line U+0085", "a\u2028b\u0085c\n", {{1, 3}}, {"a\nb\nc"}},
  };
  for (const Case& c : cases) {
    const std::vector<Chunk> chunks = detail::fixed_windows("f.go", "go", "fh", c.source);
    EXPECT_EQ(ranges(chunks), c.expected) << c.what;
    for (size_t k = 0; k < chunks.size() && k < c.contents.size(); ++k) {
      EXPECT_EQ(chunks[k].content, c.contents[k]) << c.what;
      EXPECT_EQ(chunks[k].symbol_name, std::nullopt);
      // These chunks have no header yet, so the hash covers the bare window text.
      EXPECT_EQ(chunks[k].content_hash, hash::sha256_hex(c.contents[k]));
    }
  }
  // A form feed inside the first line moves every later line number down by one: the same text
  // with a space in its place gives lines 1-48 and 44-60.
  std::string source = std::string(19, 'a') + "\f" + std::string(19, 'a') + "\n";
  for (int i = 1; i < 60; ++i) source += std::string(39, 'a') + "\n";
  EXPECT_EQ(ranges(detail::fixed_windows("f.go", "go", "fh", source)), (Ranges{{1, 49}, {45, 61}}));
  source[19] = ' ';
  EXPECT_EQ(ranges(detail::fixed_windows("f.go", "go", "fh", source)), (Ranges{{1, 48}, {44, 60}}));
}

TEST(MergeSmall, WorkedExample) {
  // A and B join with a blank line between them: 400 + 2 + 600 = 1002 characters, or 250 tokens.
  // That is still under 256, so the result could absorb C, but 1002 + 2 + 1400 = 2404 characters
  // are 601 tokens, above 480.
  const std::vector<Chunk> merged =
      detail::merge_small({chunk(1, 10, 400, "A"), chunk(12, 20, 600, "B"), chunk(22, 60, 1400, "C")});
  EXPECT_EQ(ranges(merged), (Ranges{{1, 20}, {22, 60}}));
  EXPECT_EQ(merged[0].content.size(), 1002u);
  EXPECT_EQ(merged[0].content, std::string(400, 'x') + "\n\n" + std::string(600, 'x'));
  EXPECT_EQ(merged[0].content_hash, hash::sha256_hex(merged[0].content));
  EXPECT_EQ(merged[0].symbol_name, "A");
  EXPECT_EQ(merged[1].symbol_name, "C");
}

TEST(MergeSmall, Limits) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    Ranges expected;
  };
  // A chunk absorbs its successor only while it is under 256 tokens, the sum stays within 480, the
  // successor starts after its last line and the parents are equal. In the run of 340s, three
  // chunks with two separators make 1024 characters, exactly 256 tokens, so the fourth stays out;
  // without the separators 1020 would give 255 and absorb it.
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"a tail of exactly 256 tokens absorbs nothing", {chunk(1, 2, 1024), chunk(3, 4, 4)}, {{1, 2}, {3, 4}}},
      {"a tail of 255 tokens absorbs", {chunk(1, 2, 1023), chunk(3, 4, 4)}, {{1, 4}}},
      {"a sum of exactly 480 tokens merges", {chunk(1, 2, 1000), chunk(3, 4, 920)}, {{1, 4}}},
      {"a sum of 481 tokens does not", {chunk(1, 2, 1000), chunk(3, 4, 924)}, {{1, 2}, {3, 4}}},
      {"chunks touching on one line never merge", {chunk(1, 5, 40), chunk(5, 8, 40)}, {{1, 5}, {5, 8}}},
      {"overlapping chunks never merge", {chunk(3, 9, 40), chunk(4, 9, 40)}, {{3, 9}, {4, 9}}},
      {"absent parent against a class name", {chunk(1, 2, 40), chunk(3, 4, 40, "m", "C")}, {{1, 2}, {3, 4}}},
      {"two different parents", {chunk(1, 2, 40, "m", "C"), chunk(3, 4, 40, "n", "D")}, {{1, 2}, {3, 4}}},
      {"equal parents merge", {chunk(1, 2, 40, "m", "C"), chunk(3, 4, 40, "n", "C")}, {{1, 4}}},
      {"a run keeps accumulating, the separators counted",
       {chunk(1, 1, 340), chunk(2, 2, 340), chunk(3, 3, 340), chunk(4, 4, 8)},
       {{1, 3}, {4, 4}}},
      {"a small chunk after a large one is not joined backwards",
       {chunk(1, 1, 1800), chunk(2, 2, 40), chunk(3, 3, 40)},
       {{1, 1}, {2, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranges(detail::merge_small(c.chunks)), c.expected) << c.what;

  const Chunk single = chunk(1, 2, 40, "f");
  EXPECT_EQ(detail::merge_small({single}), std::vector<Chunk>{single});
}

TEST(MergeSmall, SymbolNameOfTheMergedChunk) {
  // The first chunk's name wins unless it is absent or empty; then the absorbed chunk's name is
  // taken.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "inner"}, {"", "inner"}, {"outer", "outer"}};
  for (const auto& [tail_symbol, expected] : cases) {
    const std::vector<Chunk> merged = detail::merge_small({chunk(1, 2, 40, tail_symbol), chunk(3, 4, 40, "inner")});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].symbol_name, expected);
  }
}

TEST(Headers, FileLineAndClassLine) {
  // An empty parent name is treated like an absent one: the third chunk gets no class line.
  const std::vector<Chunk> headed = detail::apply_headers(
      {chunk(1, 2, 3, "f"), chunk(3, 4, 3, "m", "Store"), chunk(5, 6, 3, "g", "")}, "app/store.py");
  ASSERT_EQ(headed.size(), 3u);
  EXPECT_EQ(headed[0].content, "# file: app/store.py\n\nxxx");
  EXPECT_EQ(headed[1].content, "# file: app/store.py\n# in class: Store\n\nxxx");
  EXPECT_EQ(headed[2].content, "# file: app/store.py\n\nxxx");
  for (const Chunk& c : headed) {
    // Adding the header changes the content, so the hash must be recomputed from the headed text.
    EXPECT_EQ(c.content_hash, hash::sha256_hex(c.content));
    EXPECT_EQ(c.file_path, "app/store.py");
  }
  EXPECT_EQ(headed[1].parent_name, "Store");
  EXPECT_EQ(headed[1].symbol_name, "m");
}

TEST(Headers, PathChangesTheHashAndCountsAgainstNoBudget) {
  const Chunk code = chunk(1, 2, 1900);
  const Chunk a = detail::apply_headers({code}, "a.py")[0];
  const Chunk b = detail::apply_headers({code}, "b.py")[0];
  EXPECT_NE(a.content_hash, b.content_hash);
  const std::string long_path = std::string(400, 'p') + ".py";
  const Chunk long_headed = detail::apply_headers({code}, long_path)[0];
  // The header adds 8 + 403 + 2 = 413 characters to the 1900, which makes 578 tokens. The header
  // step does not cut or reject the chunk; its code stays whole at the end.
  EXPECT_GT(detail::tokens(long_headed.content), MAX_TOKENS);
  EXPECT_TRUE(text::endswith(long_headed.content, code.content));
}

}  // namespace
}  // namespace tavrin::chunker

namespace tavrin::chunker {
namespace {

// The model's measure stands in as code points of the headed text: what matters here is where the
// chunks are cut, each to the budget, whatever counts the tokens.
TEST(FitToBudget, ChunksTheModelWouldCutAreSplitToFitAndNothingIsLost) {
  // The limit applies to the headed text. The header built below takes 28 code points, which
  // leaves 172 for the code of each piece.
  const TokenBudget budget{.count = [](std::string_view text) { return text::codepoint_length(text); }, .limit = 200};
  const auto make = [](std::string content, int64_t start, int64_t end) {
    return detail::make_chunk("p.py", "python", "fh", std::move(content), start, end, "f", "C");
  };
  // This must match the path and parent given in make, because the pieces come back without a
  // header and the loop adds this one before counting.
  const std::string head = "# file: p.py\n# in class: C\n\n";

  const Chunk fitting = make("def f():\n    return 1", 3, 4);
  EXPECT_EQ(detail::fit_to_budget({fitting}, budget), std::vector<Chunk>{fitting});

  std::vector<std::string> lines;
  // Each line has 20 characters, so at most eight fit in the 172 left by the header: 8 * 20 + 7 =
  // 167.
  for (int i = 0; i < 40; ++i) lines.push_back("    x = compute(" + std::to_string(100 + i) + ")");
  const std::string long_line(300, 'a');
  std::string accented = "s = '";
  for (int i = 0; i < 400; ++i) accented += "\xC3\xA9";  // é: two bytes, one code point
  accented += "'";
  struct Case {
    const char* what;
    Chunk chunk;
    std::vector<std::string> lines;  // the chunk's lines, numbered from its start
  } cases[] = {
      {"many short lines", make(text::join(lines, "\n"), 10, 49), lines},
      {"one line of single-byte code points", make(long_line, 7, 7), {long_line}},
      {"one line of two-byte code points", make(accented, 7, 7), {accented}},
  };
  for (const Case& c : cases) {
    const std::vector<Chunk> fitted = detail::fit_to_budget({c.chunk}, budget);
    ASSERT_GT(fitted.size(), 1u) << c.what;
    std::string joined_slices;
    // A set, because overlapping pieces may cover the same line twice; its size is the number of
    // distinct lines covered.
    std::set<int64_t> covered;
    for (const Chunk& piece : fitted) {
      EXPECT_LE(budget.count(head + piece.content), budget.limit) << c.what;
      // A cut between the two bytes of an accented letter would leave invalid UTF-8 on both sides.
      EXPECT_TRUE(text::is_valid_utf8(piece.content)) << c.what;
      EXPECT_EQ(piece.symbol_name, "f");
      EXPECT_EQ(piece.parent_name, "C");
      for (int64_t line = piece.start_line; line <= piece.end_line; ++line) covered.insert(line);
      if (c.lines.size() == 1) {
        joined_slices += piece.content;
      } else {
        // Whole lines, exactly those of the piece's range.
        const auto first = c.lines.begin() + (piece.start_line - c.chunk.start_line);
        // The extra one makes the end iterator exclusive, while end_line is inclusive.
        const auto last = c.lines.begin() + (piece.end_line - c.chunk.start_line) + 1;
        EXPECT_EQ(piece.content, text::join(std::vector<std::string>(first, last), "\n")) << c.what;
      }
    }
    EXPECT_EQ(covered.size(), c.lines.size()) << c.what;
    if (c.lines.size() == 1) {
      EXPECT_EQ(joined_slices, c.lines[0]) << c.what;
    }
  }

  // Neighbours that fit alone are merged only while the merged chunk fits too.
  const Chunk a = make(std::string(90, 'a'), 1, 1);
  const Chunk b = make(std::string(90, 'b'), 3, 3);
  EXPECT_EQ(ranges(detail::merge_small({a, b})), (Ranges{{1, 3}}));
  // Each chunk fits with its header: 28 + 90 = 118. Merged, the code is 90 + 2 + 90 = 182, which
  // is under 200 alone but 210 with the header, so the merge is refused only because the header is
  // counted.
  EXPECT_EQ(ranges(detail::merge_small({a, b}, &budget)), (Ranges{{1, 1}, {3, 3}}));
}

}  // namespace
}  // namespace tavrin::chunker
