// Reciprocal rank fusion of vector chunks, zoekt lines and symbol definitions: the worked example
// to the last digit, containment of hits in chunks, ties, and the content cut.
#include "tavrin/semantic/fusion.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tavrin::semantic {
namespace {

using name_finder::SymbolHit;
using search::ZoektHit;
using Sources = std::vector<std::string>;

// Feeds hand-made ranked lists of chunks, text lines and definitions to reciprocal_rank_fusion and
// checks the merged order, scores and sources. An entry's place in its own list, counted from 1,
// is worth 1 / (k + place); the expected values use k = 60, so first place gives 1/61. A line or
// definition that starts inside a chunk adds its worth to that chunk, otherwise it becomes a
// result of its own. The small builders below fill in just the fields a test cares about.
VectorRow chunk(std::string path, int64_t start, int64_t end, std::string symbol = "", std::string content = "") {
  return VectorRow{.file_path = std::move(path), .start_line = start, .end_line = end,
                   .symbol_name = std::move(symbol), .content = std::move(content)};
}

ZoektHit line(std::string path, int64_t number, std::string text = "") {
  return ZoektHit{.repo = "demo", .path = std::move(path), .line_number = number, .line_text = std::move(text)};
}

SymbolHit definition(std::string path, int64_t start, int64_t end, std::string dotted = "pkg.fn") {
  return SymbolHit{.file_path = std::move(path), .start_line = start, .end_line = end,
                   .dotted_path = std::move(dotted), .kind = symbols::DescriptorKind::METHOD};
}

// Rounds for comparison with the printed example: 1/61 + 1/61 = 0.0327868... becomes "0.032787".
std::string six_places(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

TEST(ReciprocalRankFusion, TheWorkedExample) {
  const std::vector<VectorRow> rows = {chunk("a.py", 1, 20, "a", "A"), chunk("b.py", 10, 40, "b", "B"),
                                       chunk("a.py", 15, 30, "", "A2")};
  const std::vector<ZoektHit> lines = {line("a.py", 18, "in a"), line("c.py", 5, "line five")};
  const std::vector<SymbolHit> defs = {definition("b.py", 12, 30, "b.inner"), definition("d.py", 3, 9, "d.fn")};

  const std::vector<FusedHit> fused = reciprocal_rank_fusion("demo", rows, lines, defs);

  // The terms are written in the order vector, zoekt, symbol, because the scores are compared
  // exactly and floating-point sums can depend on the order. c.py and d.py tie at 1/62, and the
  // text line goes before the definition.
  const std::vector<FusedHit> expected = {
      {"demo", "a.py", 1, 20, "a", "A", 1.0 / 61 + 1.0 / 61, {"vector", "zoekt"}},
      {"demo", "b.py", 10, 40, "b", "B", 1.0 / 62 + 1.0 / 61, {"vector", "symbol"}},
      {"demo", "c.py", 5, 5, std::nullopt, "line five", 1.0 / 62, {"zoekt"}},
      {"demo", "d.py", 3, 9, "d.fn", "", 1.0 / 62, {"symbol"}},
      {"demo", "a.py", 15, 30, "", "A2", 1.0 / 63, {"vector"}},
  };
  EXPECT_EQ(fused, expected);
  const std::vector<std::string> printed = {"0.032787", "0.032522", "0.016129", "0.016129", "0.015873"};
  ASSERT_EQ(fused.size(), printed.size());
  for (size_t i = 0; i < fused.size(); ++i) EXPECT_EQ(six_places(fused[i].score), printed[i]) << i;
}

TEST(ReciprocalRankFusion, EmptyLegsAndVectorOnly) {
  EXPECT_TRUE(reciprocal_rank_fusion("demo", {}, {}, {}).empty());

  const std::vector<FusedHit> fused =
      reciprocal_rank_fusion("demo", {chunk("x.py", 1, 5), chunk("y.py", 1, 5), chunk("x.py", 6, 9)}, {});
  ASSERT_EQ(fused.size(), 3u);
  for (size_t i = 0; i < fused.size(); ++i) {
    // Places run through the whole list, not per file: the second chunk of x.py is third overall
    // and gets 1/63.
    EXPECT_EQ(fused[i].score, 1.0 / static_cast<double>(61 + i));
    EXPECT_EQ(fused[i].sources, Sources{"vector"});
    EXPECT_EQ(fused[i].symbol_name, std::optional<std::string>(""));  // a chunk without a symbol
  }
  EXPECT_EQ(fused[2].file_path, "x.py");
  EXPECT_EQ(fused[2].start_line, 6);
}

TEST(ReciprocalRankFusion, HitsInsideChunksCreditTheBestRankedContainingChunk) {
  // Chunk 1 is the narrow method, chunk 2 the class around it: a hit in both goes to chunk 1.
  const std::vector<VectorRow> rows = {chunk("m.py", 10, 20, "C.m"), chunk("m.py", 1, 50, "C")};
  const std::vector<ZoektHit> lines = {
      line("m.py", 10),  // first line of chunk 1
      line("m.py", 20),  // last line of chunk 1
      line("m.py", 30),  // only in chunk 2
      line("m.py", 51),  // past every chunk: a result of its own
      line("o.py", 15),  // another file, same line numbers
  };
  // The start line alone decides: 45 lies within 1 to 50, so the end at 80 does not matter.
  const std::vector<SymbolHit> defs = {definition("m.py", 45, 80, "C.late")};  // starts in chunk 2, ends past it

  const std::vector<FusedHit> fused = reciprocal_rank_fusion("demo", rows, lines, defs);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0].symbol_name, std::optional<std::string>("C.m"));
  EXPECT_EQ(fused[0].score, 1.0 / 61 + 1.0 / 61 + 1.0 / 62);
  EXPECT_EQ(fused[0].sources, (Sources{"vector", "zoekt"}));
  EXPECT_EQ(fused[1].symbol_name, std::optional<std::string>("C"));
  EXPECT_EQ(fused[1].score, 1.0 / 62 + 1.0 / 63 + 1.0 / 61);
  EXPECT_EQ(fused[1].sources, (Sources{"vector", "zoekt", "symbol"}));
  EXPECT_EQ(fused[1].end_line, 50);  // the chunk keeps its own location
  EXPECT_EQ(fused[2].file_path, "m.py");
  EXPECT_EQ(fused[2].start_line, 51);
  // A lone text hit covers a single line, so start and end are equal. As fourth text hit it scores
  // 1/64 and stays ahead of o.py with 1/65.
  EXPECT_EQ(fused[2].end_line, 51);
  EXPECT_EQ(fused[2].symbol_name, std::nullopt);
  EXPECT_EQ(fused[3].file_path, "o.py");
}

TEST(ReciprocalRankFusion, ALoneLineAndALoneDefinitionOnTheSameLineShareOneResult) {
  const std::vector<FusedHit> fused =
      reciprocal_rank_fusion("demo", {}, {line("f.py", 7, "def g():")}, {definition("f.py", 7, 7, "f.g")});
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].sources, (Sources{"zoekt", "symbol"}));
  EXPECT_EQ(fused[0].content, "def g():");
  EXPECT_EQ(fused[0].symbol_name, std::nullopt);
  EXPECT_EQ(fused[0].score, 1.0 / 61 + 1.0 / 61);
}

TEST(ReciprocalRankFusion, EqualScoresKeepVectorsFirstAndRepeatedChunksFold) {
  // Both are first in their lists and score 1/61, so only the tie rule puts the chunk in front.
  std::vector<FusedHit> fused = reciprocal_rank_fusion("demo", {chunk("v.py", 1, 2)}, {line("z.py", 1)});
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].file_path, "v.py");
  EXPECT_EQ(fused[1].file_path, "z.py");

  // Same file and same lines make one result: both places count, 1/61 + 1/62, and the
  // better-placed chunk keeps its symbol name.
  fused = reciprocal_rank_fusion("demo", {chunk("v.py", 1, 2, "first"), chunk("v.py", 1, 2, "second")}, {});
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].symbol_name, std::optional<std::string>("first"));
  EXPECT_EQ(fused[0].score, 1.0 / 61 + 1.0 / 62);
}

TEST(ReciprocalRankFusion, ContentIsCutAtFiveHundredCharactersAndKCanBeZero) {
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\u00e9";  // two bytes, one character
  const std::vector<FusedHit> fused =
      reciprocal_rank_fusion("demo", {chunk("u.py", 1, 1, "", long_text)}, {}, {}, {.k = 0});
  ASSERT_EQ(fused.size(), 1u);
  // The limit counts characters, not bytes: 500 of the 600 two-byte characters remain, which is
  // 1000 bytes.
  EXPECT_EQ(fused[0].content, long_text.substr(0, 1000));
  // With k = 0 the first place is worth 1 / (0 + 1); places start at 1, so there is no division by
  // zero.
  EXPECT_EQ(fused[0].score, 1.0);
}

}  // namespace
}  // namespace tavrin::semantic
