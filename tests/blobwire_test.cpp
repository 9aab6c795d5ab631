/*
 * Checks the decoding of zstd-compressed protobuf blobs into occurrence and relationship records,
 * along with the helpers for ranges, roles, kinds and package names. The decoding tests build a
 * blob from fixture specs or hand-written bytes, decode it and compare the records. Failures go
 * through decode_error, and the message prefix tells which stage refused the data: decompression,
 * then protobuf parsing. The filtered and scanning look-ups are held against decode_occurrences,
 * which serves as the reference for their results.
 */
#include "tavrin/blobwire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scip_fixtures.h"
#include "tavrin/proto/scip.pb.h"

namespace tavrin::blobwire {
namespace {

using fixtures::OccurrenceSpec;
using fixtures::RelationshipSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using detail::MAX_DECOMPRESSED_SIZE;

// Runs `fn`, which must throw OccurrenceDecodeError; returns the error's message and whether it
// carries a cause.
template <class Fn>
std::pair<std::string, bool> decode_error(Fn&& fn) {
  // Another exception type passes through and fails the test by itself. If nothing is thrown, the
  // empty message returned makes the caller's own message checks fail as well, without ending the
  // test here.
  try {
    fn();
  } catch (const OccurrenceDecodeError& e) {
    return {e.what(), e.cause() != nullptr};
  }
  ADD_FAILURE() << "no OccurrenceDecodeError";
  return {"", false};
}

TEST(DecodeOccurrences, EmptyDocumentGivesNoRecords) {
  EXPECT_TRUE(decode_occurrences(fixtures::occurrences_blob({})).empty());
}

TEST(DecodeOccurrences, RecordsComeOutInDocumentOrderWithDuplicatesKept) {
  const OccurrenceSpec def{.range = {1, 4, 9}, .symbol = "scip-python python pkg 1.0 app/greet().", .symbol_roles = 1,
                           .enclosing_range = {1, 0, 3, 0}};
  const OccurrenceSpec ref{.range = {7, 2, 7, 7}, .symbol = "local 3", .symbol_roles = 8};
  // ref is passed twice on purpose: equal records must not be merged, and the pair also serves for
  // the equality and hash checks.
  const auto got = decode_occurrences(fixtures::occurrences_blob({def, ref, ref}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ScipOccurrence{{1, 4, 9}, "scip-python python pkg 1.0 app/greet().", 1, {1, 0, 3, 0}}));
  EXPECT_EQ(got[1], (ScipOccurrence{{7, 2, 7, 7}, "local 3", 8, {}}));
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(std::hash<ScipOccurrence>{}(got[1]), std::hash<ScipOccurrence>{}(got[2]));
  EXPECT_TRUE(got[0].is_definition());
  EXPECT_FALSE(got[1].is_definition());
}

TEST(DecodeOccurrences, OneSymbolsRecordsAreTheFilteredRecordsWithTheSameFailures) {
  const std::string greet = "scip-python python pkg 1.0 app/greet().";
  const OccurrenceSpec def{.range = {1, 4, 9}, .symbol = greet, .symbol_roles = 1, .enclosing_range = {1, 0, 3, 0}};
  const OccurrenceSpec other{.range = {2, 2, 2, 7}, .symbol = greet + "x", .symbol_roles = 8};
  const OccurrenceSpec ref{.range = {7, 2, 7, 7}, .symbol = greet, .symbol_roles = 8};
  const std::string blob = fixtures::occurrences_blob({other, def, other, ref, ref});
  // The symbols cover a match, a longer one that has greet as its prefix, a prefix shared by both,
  // and the empty string. Only whole-string equality passes; the last two must give empty lists.
  for (const std::string& symbol : {greet, greet + "x", std::string("scip-python python pkg 1.0 app/"), std::string()}) {
    std::vector<ScipOccurrence> filtered;
    for (ScipOccurrence& occ : decode_occurrences(blob)) {
      if (occ.symbol == symbol) filtered.push_back(std::move(occ));
    }
    EXPECT_EQ(decode_occurrences_of(blob, symbol), filtered) << symbol;
  }
  // def and the two refs; this keeps the loop above from passing on empty lists alone.
  EXPECT_EQ(decode_occurrences_of(blob, greet).size(), 3u);
  // Damage anywhere in the document fails the look-up, whichever symbol it asks for.
  const auto [message, has_cause] =
      decode_error([] { decode_occurrences_of(fixtures::zstd_frame("\x12\x7f\x01"), "x"); });
  EXPECT_THAT(message, StartsWith("protobuf decode failed: "));
  EXPECT_TRUE(has_cause);
}

// A chunk read once is scanned afterwards: the scan must give what the parser gives, including
// for fields the parser keeps the last value of and fields it does not know.
TEST(DecodeOccurrences, ScanningACheckedChunkGivesTheParsersRecords) {
  const std::string greet = "scip-python python pkg 1.0 app/greet().";
  const OccurrenceSpec def{.range = {1, 4, 9}, .symbol = greet, .symbol_roles = 1, .enclosing_range = {1, 0, 3, 0}};
  const OccurrenceSpec other{.range = {2, 2, 2, 7}, .symbol = "local 3", .symbol_roles = 8};
  const OccurrenceSpec multi{.range = {4, 1, 6, 2}, .symbol = greet, .symbol_roles = 8};
  std::string raw = fixtures::encode_document({def, other, multi});
  // An occurrence whose symbol field comes twice (the last one counts), then fields of the
  // document that the reader does not know (a text and a number).
  const std::string renamed = fixtures::encode_document({{.range = {9, 1, 4}, .symbol = "local 9"}});
  // Builds the repeated field by hand: tag 0x12 (field 2, length-delimited), one length byte and
  // the 39 bytes of greet add 2 + 39 = 41 to the occurrence, so its own length in byte 1 grows by
  // the same. This holds only while both lengths stay below 128 and fit a one-byte varint.
  raw += renamed.substr(0, 1) + std::string(1, static_cast<char>(renamed[1] + 2 + greet.size())) + renamed.substr(2) +
         "\x12" + std::string(1, static_cast<char>(greet.size())) + greet;
  // \x0a\x03 is field 1 with 3 bytes, \x18\x05 field 3 with the number 5. The literal is split
  // before abc because a, b and c are hex digits and would be read as part of the escape.
  raw += std::string("\x0a\x03") + "abc" + "\x18\x05";
  const std::string blob = fixtures::zstd_frame(raw);
  ASSERT_EQ(decode_occurrences(blob).size(), 4u);
  EXPECT_EQ(decode_occurrences(blob).back().symbol, greet);
  // local 9 is the value that the repeated field overrides, so both sides must find nothing for
  // it; absent does not occur at all.
  for (const std::string& symbol : {greet, std::string("local 3"), std::string("local 9"), std::string("absent")}) {
    EXPECT_EQ(scan_occurrences_of(blob, symbol), decode_occurrences_of(blob, symbol)) << symbol;
    EXPECT_EQ(scan_decompressed_occurrences_of(detail::decompress(blob), symbol), decode_occurrences_of(blob, symbol))
        << symbol;
  }
  EXPECT_EQ(scan_occurrences_of(blob, greet).size(), 3u);
  std::vector<ScipOccurrence> definitions;
  for (ScipOccurrence& o : decode_occurrences(blob)) {
    if (o.is_definition()) definitions.push_back(std::move(o));
  }
  // Only def has role bit 1; multi has 8 and the hand-built occurrence none.
  EXPECT_EQ(scan_occurrences(blob, [](std::string_view, int32_t roles) { return (roles & 1) != 0; }), definitions);
  EXPECT_EQ(definitions.size(), 1u);
  const auto [message, has_cause] = decode_error([] { scan_occurrences_of("not a frame at all", "x"); });
  EXPECT_THAT(message, StartsWith("zstd decompression failed: "));
}

TEST(DecodeOccurrences, TypedRangeWinsOverLegacyRange) {
  struct Case {
    const char* what;
    OccurrenceSpec spec;
    std::vector<int32_t> range;
    std::vector<int32_t> enclosing;
  };
  // Typed ranges hold three values for one line and four for several. The zeros case shows that
  // presence decides, not the values, and the two-value case that decoding leaves the length
  // unchecked; scip_range_to_positions is what rejects it.
  const std::vector<Case> cases = {
      {"single-line typed beats legacy", {.range = {1, 2, 3, 4}, .typed_range = std::vector<int32_t>{5, 2, 9}},
       {5, 2, 9}, {}},
      {"multi-line typed beats legacy", {.range = {1, 2, 3}, .typed_range = std::vector<int32_t>{5, 2, 6, 1}},
       {5, 2, 6, 1}, {}},
      {"typed range of zeros still wins", {.range = {1, 2, 3}, .typed_range = std::vector<int32_t>{0, 0, 0}},
       {0, 0, 0}, {}},
      {"legacy only", {.range = {1, 2, 3, 4}}, {1, 2, 3, 4}, {}},
      {"legacy of odd length passes through", {.range = {1, 2}}, {1, 2}, {}},
      {"neither", {}, {}, {}},
      {"typed enclosing beats legacy",
       {.range = {1, 2, 3}, .enclosing_range = {9, 9, 9}, .typed_enclosing_range = std::vector<int32_t>{0, 0, 4, 1}},
       {1, 2, 3}, {0, 0, 4, 1}},
      {"single-line typed enclosing",
       {.range = {1, 2, 3}, .typed_enclosing_range = std::vector<int32_t>{1, 0, 20}}, {1, 2, 3}, {1, 0, 20}},
      {"legacy enclosing only", {.range = {1, 2, 3}, .enclosing_range = {0, 0, 5, 0}}, {1, 2, 3}, {0, 0, 5, 0}},
  };
  for (const auto& c : cases) {
    const auto got = decode_occurrences(fixtures::occurrences_blob({c.spec}));
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].range, c.range) << c.what;
    EXPECT_EQ(got[0].enclosing_range, c.enclosing) << c.what;
  }
}

TEST(OccurrenceRange, ReadsAParsedMessage) {
  scip::Occurrence occ;
  occ.add_range(1);
  occ.add_range(2);
  occ.add_range(3);
  EXPECT_THAT(occurrence_range(occ), ElementsAre(1, 2, 3));
  // Setting one field makes the typed range present; its unset fields read as 0, so the result is
  // 0, 0, 4, 0 and the legacy 1, 2, 3 no longer counts.
  occ.mutable_multi_line_range()->set_end_line(4);
  EXPECT_THAT(occurrence_range(occ), ElementsAre(0, 0, 4, 0));
}

TEST(DecodeOccurrences, BlobsThatAreNotZstdFramesFail) {
  const std::string plain = fixtures::encode_document({{.range = {1, 2, 3}, .symbol = "x"}});
  for (const std::string& blob : {std::string(), plain, std::string("not a frame at all"),
                                  fixtures::occurrences_blob({{.range = {1, 2, 3}}}).substr(0, 12)}) {
    const auto [message, has_cause] = decode_error([&] { decode_occurrences(blob); });
    EXPECT_THAT(message, StartsWith("zstd decompression failed: "));
    EXPECT_GT(message.size(), std::string("zstd decompression failed: ").size());
    EXPECT_TRUE(has_cause);
  }
}

TEST(DecodeOccurrences, FrameWithInvalidProtobufFails) {
  // Field 2 declared as a length-delimited value running past the end of the data.
  const auto [message, has_cause] = decode_error([] { decode_occurrences(fixtures::zstd_frame("\x12\x7f\x01")); });
  EXPECT_THAT(message, StartsWith("protobuf decode failed: "));
  EXPECT_TRUE(has_cause);
}

TEST(DecodeOccurrences, FrameWithoutRecordedSizeDecodes) {
  const std::string raw = fixtures::encode_document({{.range = {3, 1, 4}, .symbol = "s", .symbol_roles = 1}});
  // The header then does not say how much output to expect, so the decoder must cope without that
  // number.
  const auto got = decode_occurrences(fixtures::zstd_frame(raw, /*with_content_size=*/false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].range, (std::vector<int32_t>{3, 1, 4}));
}

TEST(Decompress, OutputLimitHoldsWithAndWithoutRecordedSize) {
  // Zero bytes are no valid protobuf, so the decompression step is called directly here.
  EXPECT_EQ(detail::decompress(fixtures::zstd_frame_of_zeros(1000, false)), std::string(1000, '\0'));
  // The limit is inclusive: exactly MAX_DECOMPRESSED_SIZE bytes pass, and one more fails below.
  const std::string at_limit = detail::decompress(fixtures::zstd_frame_of_zeros(MAX_DECOMPRESSED_SIZE, true));
  EXPECT_EQ(at_limit.size(), MAX_DECOMPRESSED_SIZE);

  for (bool sized : {true, false}) {
    // With the size recorded the header already shows the excess; without it, the excess only
    // appears as output is produced. The zstd prefix proves that the zeros never reached the
    // protobuf parser.
    const std::string blob = fixtures::zstd_frame_of_zeros(MAX_DECOMPRESSED_SIZE + 1, sized);
    const auto [message, has_cause] = decode_error([&] { decode_occurrences(blob); });
    EXPECT_THAT(message, StartsWith("zstd decompression failed: ")) << "sized=" << sized;
    EXPECT_TRUE(has_cause);
  }
}

// A frame that declares `declared` bytes of content and holds one empty last block.
std::string frame_declaring(uint64_t declared) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += '\xe0';  // 8-byte content size, single segment, no checksum, no dictionary
  // Least significant byte first: 10 becomes 0a followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) frame += static_cast<char>((declared >> (8 * i)) & 0xff);
  // The explicit length keeps the two zero bytes, which would end a plain C string.
  frame += std::string("\x01\x00\x00", 3);  // last block, raw, size 0
  return frame;
}

TEST(Decompress, DeclaredOversizeIsRefusedBeforeDecompressing) {
  // One past the limit, 2^40, and 2^64 - 3, the largest size that is not one of the two values
  // zstd reserves for unknown size and error. The frames hold no content, so an excess can be
  // found only in the header.
  for (uint64_t declared : {uint64_t{MAX_DECOMPRESSED_SIZE} + 1, uint64_t{1} << 40, ~uint64_t{0} - 2}) {
    const auto [message, has_cause] = decode_error([&] { decode_relationships(frame_declaring(declared)); });
    EXPECT_THAT(message, StartsWith("zstd decompression failed: ")) << declared;
    EXPECT_THAT(message, HasSubstr("100000000")) << declared;
    EXPECT_TRUE(has_cause);
  }
  // A declaration within the limit that the frame does not deliver is corrupt data.
  const auto [message, has_cause] = decode_error([] { decode_occurrences(frame_declaring(10)); });
  EXPECT_THAT(message, StartsWith("zstd decompression failed: "));
}

TEST(ScipRangeToPositions, ThreeAndFourValues) {
  // Three values are line, start column and end column; the line is repeated as the end line, so
  // 5, 2, 9 gives 5, 2, 5, 9.
  EXPECT_EQ(scip_range_to_positions({5, 2, 9}), (std::array<int64_t, 4>{5, 2, 5, 9}));
  EXPECT_EQ(scip_range_to_positions({1, 2, 3, 4}), (std::array<int64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(scip_range_to_positions({4, 9, 2, 0}), (std::array<int64_t, 4>{4, 9, 2, 0}));  // end before start
  EXPECT_EQ(scip_range_to_positions({0, 0, 0}), (std::array<int64_t, 4>{0, 0, 0, 0}));
}

TEST(ScipRangeToPositions, Messages) {
  // Messages print the values as a Python tuple, hence the comma in (7,) for one value. The
  // negative cases cover different positions in both lengths.
  const std::vector<std::pair<std::vector<int32_t>, std::string>> cases = {
      {{1, 2}, "unexpected range length 2: (1, 2)"},
      {{7}, "unexpected range length 1: (7,)"},
      {{}, "unexpected range length 0: ()"},
      {{1, 2, 3, 4, 5}, "unexpected range length 5: (1, 2, 3, 4, 5)"},
      {{3, -1, 4}, "negative position in range: (3, -1, 4)"},
      {{-1, 0, 0, 0}, "negative position in range: (-1, 0, 0, 0)"},
      {{0, 0, 0, -2}, "negative position in range: (0, 0, 0, -2)"},
  };
  for (const auto& [values, expected] : cases) {
    const auto [message, has_cause] = decode_error([&] { scip_range_to_positions(values); });
    EXPECT_EQ(message, expected);
    // No decoding library is involved, so there is no underlying error to carry.
    EXPECT_FALSE(has_cause);
  }
}

TEST(SymbolRoles, IsDefinitionTestsOnlyTheDefinitionBit) {
  for (int32_t roles : {1, 3, 1 | SymbolRoles::FORWARD_DEFINITION}) {
    EXPECT_TRUE((ScipOccurrence{{}, "", roles, {}}.is_definition())) << roles;
  }
  for (int32_t roles : {0, 2, 64}) {
    EXPECT_FALSE((ScipOccurrence{{}, "", roles, {}}.is_definition())) << roles;
  }
  EXPECT_EQ(SymbolRoles::DEFINITION, 1);
  EXPECT_EQ(SymbolRoles::FORWARD_DEFINITION, 64);
}

TEST(DecodeRelationships, RecordsInStoredOrder) {
  EXPECT_TRUE(decode_relationships(fixtures::relationships_blob({})).empty());
  // A frame with empty content: zero bytes are a valid protobuf message with no fields set.
  EXPECT_TRUE(decode_relationships(fixtures::zstd_frame("")).empty());

  const auto got = decode_relationships(fixtures::relationships_blob({
      {.symbol = "s m n v Animal#", .is_implementation = true},
      {.symbol = "s m n v Animal#", .is_reference = true, .is_type_definition = true},
      {.symbol = "", .is_definition = true},
      {.symbol = "local 4"},
  }));
  ASSERT_EQ(got.size(), 4u);
  // The flags are positional here: reference, implementation, type definition, definition. Two
  // records for the same symbol stay separate, and an empty symbol is kept.
  EXPECT_EQ(got[0], (ScipRelationship{"s m n v Animal#", false, true, false, false}));
  EXPECT_EQ(got[1], (ScipRelationship{"s m n v Animal#", true, false, true, false}));
  EXPECT_EQ(got[2], (ScipRelationship{"", false, false, false, true}));
  EXPECT_EQ(got[3], (ScipRelationship{"local 4", false, false, false, false}));
}

TEST(DecodeRelationships, Failures) {
  auto [zmsg, zcause] = decode_error([] { decode_relationships(fixtures::encode_symbol_information({{"x"}})); });
  EXPECT_THAT(zmsg, StartsWith("zstd decompression failed: "));
  // Tag 0x22 is field 4, length-delimited, with 5 bytes announced and one present.
  auto [pmsg, pcause] = decode_error([] { decode_relationships(fixtures::zstd_frame("\x22\x05\x0a")); });
  EXPECT_THAT(pmsg, StartsWith("protobuf decode failed: "));
  EXPECT_TRUE(pcause);
}

TEST(KindName, SchemaNames) {
  EXPECT_EQ(kind_name(std::nullopt), std::nullopt);
  EXPECT_EQ(kind_name(0), "UnspecifiedKind");
  EXPECT_EQ(kind_name(7), "Class");
  EXPECT_EQ(kind_name(17), "Function");
  EXPECT_EQ(kind_name(26), "Method");
  EXPECT_EQ(kind_name(66), "AbstractMethod");
  EXPECT_EQ(kind_name(86), "Concept");
  EXPECT_EQ(kind_name(87), std::nullopt);
  EXPECT_EQ(kind_name(100000), std::nullopt);
  EXPECT_EQ(kind_name(-1), std::nullopt);
  // The low 32 bits of 2^33 are zero, so narrowing before the lookup would give UnspecifiedKind
  // instead of no name.
  EXPECT_EQ(kind_name(int64_t{1} << 33), std::nullopt);
}

TEST(ParsePackage, Table) {
  const std::string bt = "`";
  // The four leading tokens are scheme, manager, name and version. A lone dot is refused as the
  // name but kept as manager or version, while an empty name in backticks passes. localx shows
  // that a scheme merely beginning with local is still parsed.
  const std::vector<std::pair<std::string, std::optional<SymbolPackage>>> cases = {
      {"s m n v d.", SymbolPackage{"m", "n", "v"}},
      {"scip-python python mypkg 1.0 app/Greeter#", SymbolPackage{"python", "mypkg", "1.0"}},
      {"local 12", std::nullopt},
      {"s m n", std::nullopt},
      {"", std::nullopt},
      {"s m . v d.", std::nullopt},
      {"s . n . d.", SymbolPackage{".", "n", "."}},
      {"  s   m n v", SymbolPackage{"m", "n", "v"}},
      {"s m " + bt + "a b" + bt + " v x", SymbolPackage{"m", "a b", "v"}},
      {"s m " + bt + bt + " v d.", SymbolPackage{"m", "", "v"}},
      {"s m n " + bt + "v x", SymbolPackage{"m", "n", bt + "v x"}},
      {"s" + bt + "x m n v", SymbolPackage{"m", "n", "v"}},
      {"s\tm n v d.", SymbolPackage{"n", "v", "d."}},  // a tab is an ordinary character
      {"localx m n v d.", SymbolPackage{"m", "n", "v"}},
  };
  for (const auto& [symbol, expected] : cases) {
    EXPECT_EQ(parse_symbol_package(symbol), expected) << symbol;
  }
}

TEST(SplitTokens, BacktickAwareTokenizer) {
  using detail::split_backtick_aware_tokens;
  // The second argument is the most tokens to return. A backtick quotes only at the start of a
  // token; inside one it is an ordinary character.
  EXPECT_THAT(split_backtick_aware_tokens("s`x m n v", 4), ElementsAre("s`x", "m", "n", "v"));
  // The closing backtick ends the token even with no space after it.
  EXPECT_THAT(split_backtick_aware_tokens("`a`b", 4), ElementsAre("a", "b"));
  EXPECT_THAT(split_backtick_aware_tokens("``x y", 4), ElementsAre("", "x", "y"));
  EXPECT_THAT(split_backtick_aware_tokens("a b c d e f", 4), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(split_backtick_aware_tokens("a b", 4), ElementsAre("a", "b"));
  EXPECT_THAT(split_backtick_aware_tokens("   ", 4), ElementsAre());
  EXPECT_THAT(split_backtick_aware_tokens("a b", 0), ElementsAre());
  EXPECT_THAT(split_backtick_aware_tokens("a b", -1), ElementsAre());
  // Without a closing backtick the rest of the text becomes one token, spaces and backtick
  // included; the version `v x in the table above comes from this.
  EXPECT_THAT(split_backtick_aware_tokens("a `b c", 4), ElementsAre("a", "`b c"));
}

TEST(Records, EqualityAndHash) {
  EXPECT_EQ((SymbolPackage{"m", "n", "v"}), (SymbolPackage{"m", "n", "v"}));
  EXPECT_NE((SymbolPackage{"m", "n", "v"}), (SymbolPackage{"m", "n", "w"}));
  EXPECT_EQ(std::hash<SymbolPackage>{}({"m", "n", "v"}), std::hash<SymbolPackage>{}({"m", "n", "v"}));
  EXPECT_EQ(std::hash<ScipRelationship>{}({"a", true, false, false, false}),
            std::hash<ScipRelationship>{}({"a", true, false, false, false}));
}

}  // namespace
}  // namespace tavrin::blobwire
