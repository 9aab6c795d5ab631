/*
 * Pins the text and JSON forms of the model records, together with their equality and hashing.
 * Most tests build a record, call to_json() and compare the dumped string or single members with
 * literals, so key order, key spelling and explicit nulls are all part of what is checked. Hash
 * checks run through std::hash directly or through unordered sets, which need hash and equality to
 * agree. The tests share no state and can run in any order.
 */
#include "tavrin/models.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "tavrin/common/errors.h"

namespace tavrin::models {
namespace {

// Arguments go line, character, line, character, with the start position before the end.
Range span(int64_t l1, int64_t c1, int64_t l2, int64_t c2) { return Range{{l1, c1}, {l2, c2}}; }

// Collects member names in the iteration order of j without sorting them, so a comparison with a
// literal list checks order as well as presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Freshness, TextForm) {
  EXPECT_EQ(to_string(Freshness::FRESH), "fresh");
  EXPECT_EQ(to_string(Freshness::STALE), "stale");
  EXPECT_EQ(to_string(Freshness::UNKNOWN), "unknown");
  // The enum also compares with text directly, with no to_string call in between.
  EXPECT_TRUE(Freshness::STALE == "stale");
  EXPECT_FALSE(Freshness::STALE == "fresh");
  EXPECT_EQ(Json(Freshness::STALE).dump(), "\"stale\"");
  EXPECT_EQ(freshness_from_text("unknown"), Freshness::UNKNOWN);
  // A try block is used instead of EXPECT_THROW because the message text is checked too. Matching
  // is case-sensitive: "Stale" is rejected although "stale" is a valid form.
  try {
    freshness_from_text("Stale");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'Stale' is not a valid Freshness");
  }
}

TEST(Location, DefaultsAndNullEncodingOnTheWire) {
  const Location loc{.path = "src/app.py", .range = span(1, 2, 1, 7)};
  EXPECT_EQ(loc.source, "scip");
  EXPECT_FALSE(loc.positionEncoding.has_value());
  // An unset optional is written as null rather than left out, so readers find the same keys in
  // every location.
  EXPECT_EQ(loc.to_json().dump(),
            R"({"path":"src/app.py","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":7}},)"
            R"("source":"scip","positionEncoding":null})");

  const Location syntax{"a.go", span(0, 0, 3, 1), "tree-sitter", "utf-8"};
  EXPECT_EQ(syntax.to_json()["positionEncoding"], "utf-8");
  EXPECT_EQ(syntax.to_json()["source"], "tree-sitter");
}

TEST(Location, EqualityAndHashCoverEveryField) {
  const Location a{.path = "x.ts", .range = span(4, 0, 4, 3)};
  const Location b{.path = "x.ts", .range = span(4, 0, 4, 3)};
  // Differs from a and b in source alone, which shows that this field takes part in equality.
  const Location syntax{.path = "x.ts", .range = span(4, 0, 4, 3), .source = "tree-sitter"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Location>{}(a), std::hash<Location>{}(b));
  EXPECT_NE(a, syntax);
  EXPECT_NE(a, (Location{.path = "x.ts", .range = span(4, 0, 4, 4)}));
  EXPECT_NE(a, (Location{.path = "x.ts", .range = span(4, 0, 4, 3), .positionEncoding = "utf-8"}));

  // Three values go in and two stay: a and b are equal and collapse into one, while syntax remains
  // separate.
  std::unordered_set<Location> set{a, b, syntax};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SymbolInfo, OptionalFieldsSerialiseAsNull) {
  const SymbolInfo info{.symbol = "scip-python python pkg 1.0 mod/f()."};
  EXPECT_EQ(info.to_json().dump(), R"({"symbol":"scip-python python pkg 1.0 mod/f().","displayName":null,"kind":null})");
  const SymbolInfo full{"s", "f", "Function"};
  EXPECT_EQ(full.to_json().dump(), R"({"symbol":"s","displayName":"f","kind":"Function"})");
}

TEST(DocumentSymbolEntry, WireFormKeepsDeclarationOrderAndNulls) {
  // displayName and kind have no default: both are given, here as absent values.
  const DocumentSymbolEntry bare{.symbol = "s", .displayName = std::nullopt, .kind = std::nullopt, .range = span(0, 0, 2, 1)};
  const Json j = bare.to_json();
  // The expected list is the wire order. Reordering the members written by to_json() fails here
  // even if all values stay right.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"symbol", "displayName", "kind", "range", "source", "selectionRange",
                                               "positionEncoding", "qualifiedName", "parentSymbol"}));
  EXPECT_TRUE(j["displayName"].is_null());
  EXPECT_TRUE(j["kind"].is_null());
  EXPECT_EQ(j["source"], "scip");
  EXPECT_TRUE(j["selectionRange"].is_null());
  EXPECT_TRUE(j["qualifiedName"].is_null());
  EXPECT_TRUE(j["parentSymbol"].is_null());

  const DocumentSymbolEntry full{"python:app.py:METHOD:Greeter.greet", "greet", "METHOD", span(3, 4, 5, 0), "tree-sitter",
                                 span(3, 8, 3, 13), "utf-8", "Greeter.greet", "python:app.py:TYPE:Greeter"};
  const Json f = full.to_json();
  EXPECT_EQ(f["selectionRange"].dump(), R"({"start":{"line":3,"character":8},"end":{"line":3,"character":13}})");
  EXPECT_EQ(f["qualifiedName"], "Greeter.greet");
  EXPECT_EQ(f["parentSymbol"], "python:app.py:TYPE:Greeter");
  EXPECT_NE(full, bare);
  EXPECT_EQ(full, full);
}

TEST(Coverage, WireForm) {
  // Positional order is state, reason, parsed, partial, failed, skipped, unsupported. The counts
  // are mostly distinct, so swapping two of those shows up in the dump.
  const Coverage c{"failed", std::nullopt, 10, 2, 1, 0, 3};
  EXPECT_EQ(c.to_json().dump(),
            R"({"state":"failed","reason":null,"parsed":10,"partial":2,"failed":1,"skipped":0,"unsupported":3})");
  const Coverage d{"failed", "timeout", 10, 2, 1, 0, 3};
  EXPECT_EQ(d.to_json()["reason"], "timeout");
  EXPECT_NE(c, d);
  // Unequal values may share a hash in general, so this relies on these two inputs hashing apart.
  // They differ only in reason, which must therefore feed the hash.
  EXPECT_NE(std::hash<Coverage>{}(c), std::hash<Coverage>{}(d));
}

TEST(HierarchyEntries, NestedWireForm) {
  const CallHierarchyEntry e{SymbolInfo{"s"}, Location{"a.py", span(1, 0, 1, 5)}};
  EXPECT_EQ(e.to_json().dump(),
            R"({"symbol":{"symbol":"s","displayName":null,"kind":null},)"
            R"("location":{"path":"a.py","range":{"start":{"line":1,"character":0},"end":{"line":1,"character":5}},)"
            R"("source":"scip","positionEncoding":null}})");
  const TypeHierarchyEntry t{SymbolInfo{"s"}, Location{"a.py", span(1, 0, 1, 5)}};
  // Both records produce the same JSON, so they can be compared in that form although the types
  // themselves cannot.
  EXPECT_EQ(t.to_json(), e.to_json());
  // Distinct types: a call entry and a type entry never compare (no operator== between them).
  static_assert(!std::is_same_v<CallHierarchyEntry, TypeHierarchyEntry>);
  static_assert(!std::equality_comparable_with<CallHierarchyEntry, TypeHierarchyEntry>);
  std::unordered_set<CallHierarchyEntry> set{e, e};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Records, NestInJsonPayloadsThroughConversion) {
  Json payload = Json::object();
  // Assigning the enum and the vector relies on their conversions to Json; no to_json() call is
  // written out here.
  payload["freshness"] = Freshness::FRESH;
  payload["locations"] = std::vector<Location>{{"a", span(0, 0, 0, 1)}};
  EXPECT_EQ(payload.dump(),
            R"({"freshness":"fresh","locations":[{"path":"a","range":{"start":{"line":0,"character":0},)"
            R"("end":{"line":0,"character":1}},"source":"scip","positionEncoding":null}]})");
}

}  // namespace
}  // namespace tavrin::models
