// The error objects of the navigation tools, built in-process from the failures the query service
// raises, with the registry rows that explain a missing index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/registry.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/results.h"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Returns the names in the order the object holds them, so comparing the result with a Keys list
// checks the order of the members as well as their presence. A payload with the right members in
// another order fails.
Keys keys_of(const Json& object) {
  Keys keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Gives each test an empty data directory of its own. The code under test takes no directory
// argument here and finds the registry through TAVRIN_DATA_DIR, so the fixture must exist before
// the first look-up.
class ErrorPayloads : public ::testing::Test {
 protected:
  // Opens the registry anew for each write and closes it at the end of the statement, so the tests
  // write through another connection than the one the look-ups read through.
  registry::Registry registry() { return registry::Registry(config::registry_path()); }

  testing::TempDir data{"tavrin-payload-data-"};
  // Must stay below data: members are initialised in order of declaration, and this one reads
  // data.path().
  testing::ScopedEnv data_dir{"TAVRIN_DATA_DIR", data.path().string()};
};

// Fixed values, so that whole payloads can be compared as text: second 1700000000 is written as
// 2023-11-14T22:13:20+00:00, and the absent generated_at becomes null.
query::FreshnessSnapshot some_freshness() {
  return query::FreshnessSnapshot{.commit = "c1",
                                  .generated_at = std::nullopt,
                                  .stale = false,
                                  .freshness = models::Freshness::UNKNOWN,
                                  .checked_at = timeutil::TimePoint(std::chrono::seconds(1700000000)),
                                  .generation = "g7"};
}

TEST_F(ErrorPayloads, CapabilityShapeWithAndWithoutFreshness) {
  query::CapabilityUnavailableError bare(
      {.capability = "findReferences", .message = "no refs", .reason = "why", .recovery = "tavrin reindex x --scip"});
  // Without freshness the object ends after recovery; no empty freshness members are added.
  EXPECT_EQ(error_payload("x", bare).dump(),
            R"({"error":"no refs","requiredCapability":"findReferences","reason":"why","recovery":"tavrin reindex x --scip"})");
  query::CapabilityUnavailableError fresh({.capability = "typeHierarchy",
                                           .message = "m",
                                           .reason = "r",
                                           .recovery = "v",
                                           .freshness = some_freshness()});
  // The freshness members are merged at the top level after recovery, not nested in an object of
  // their own.
  EXPECT_EQ(error_payload("x", fresh).dump(),
            R"({"error":"m","requiredCapability":"typeHierarchy","reason":"r","recovery":"v","commit":"c1",)"
            R"("generated_at":null,"stale":false,"freshness":"unknown","checked_at":"2023-11-14T22:13:20+00:00",)"
            R"("generation":"g7"})");
  // Where no reindex can bring the capability, the recovery is null, never a command.
  query::CapabilityUnavailableError hopeless(
      {.capability = "callHierarchy", .message = "m", .reason = "r", .recovery = std::nullopt});
  EXPECT_EQ(error_payload("x", hopeless).dump(),
            R"({"error":"m","requiredCapability":"callHierarchy","reason":"r","recovery":null})");
}

TEST_F(ErrorPayloads, NoIndexShapeByRegistryRow) {
  const store_access::IndexNotFoundError missing("no published index for local/r@default");
  const Keys bare = {"error", "recoveryTool", "recoveryToolArgs"};
  // Nothing has been written to this test's registry yet, so only the error and the recovery tool
  // can appear.
  const Json no_row = error_payload("r", missing);
  EXPECT_EQ(no_row.dump(),
            R"({"error":"no published index for local/r@default","recoveryTool":"indexRepo",)"
            R"("recoveryToolArgs":{"path":"<the repo's local git working directory>"}})");

  // A row without an origin adds nothing, even with a reason.
  registry().upsert("r", "/src/r", "python", "c", "degraded", {.status_reason = "scip missing"});
  EXPECT_EQ(keys_of(error_payload("r", missing)), bare);

  // An origin with an empty reason: state without cause.
  registry().record_failure("r", "/src/r", "python", registry::ORIGIN_FAILED_HARD, "", "tail");
  // The failure is recorded on the row that the upsert above made. An empty reason leaves cause
  // out altogether instead of giving an empty string.
  Json a = error_payload("r", missing);
  EXPECT_EQ(a.at("state"), "failed_hard");
  EXPECT_FALSE(a.contains("cause"));

  // The whole explanation; the captured standard error stays out.
  const std::string huge(200000, 'Q');
  registry().record_failure("r", "/src/r", "python", registry::ORIGIN_FAILED_HARD, "zoekt failed", huge);
  a = error_payload("r", missing);
  // Shows first that the row really holds all 200,000 characters; otherwise their absence from the
  // payload below would prove nothing.
  const std::optional<registry::RegisteredRepo> row = registry_entry("r");
  ASSERT_TRUE(row && row->status_stderr == huge);
  EXPECT_EQ(keys_of(a), (Keys{"error", "state", "cause", "recovery", "recoveryTool", "recoveryToolArgs"}));
  EXPECT_EQ(a.at("cause"), "zoekt failed");
  EXPECT_EQ(a.at("recovery"), registry::recovery_for(*row).value());
  // Four characters are enough to catch a shortened excerpt of the standard error too, not just
  // the full text.
  EXPECT_EQ(a.dump().find("QQQQ"), std::string::npos);
}

TEST_F(ErrorPayloads, AnUnreadableRegistryReadsAsNoRow) {
  // The file exists but 4096 bytes of 0x07 are no database, so opening it fails. The look-ups must
  // turn that into an empty result, because an exception here would replace the error the caller
  // is to be told about.
  testing::write_file(config::registry_path(), std::string(4096, '\x07'));
  EXPECT_EQ(registry_entry("r"), std::nullopt);
  EXPECT_EQ(registry_status("r"), std::nullopt);
  const Json a = error_payload("r", store_access::IndexNotFoundError("gone"));
  EXPECT_EQ(keys_of(a), (Keys{"error", "recoveryTool", "recoveryToolArgs"}));
}

TEST_F(ErrorPayloads, RegistryRowsFollowWritersAndAReplacedRegistry) {
  // The process keeps its registry connection open between look-ups: another writer's change is
  // seen at once, and a registry file replaced by a new one is read from the new file.
  registry().upsert("r", "/src/r", "python", "c1", "indexed");
  // This look-up has to come before the second write: it makes sure that a connection is already
  // open when the row changes.
  ASSERT_TRUE(registry_entry("r").has_value());
  registry().upsert("r", "/src/r", "python", "c2", "degraded");
  EXPECT_EQ(registry_status("r"), "degraded");

  fs::remove(config::registry_path());
  // An open connection can still reach the rows of a deleted file, so an empty result shows that
  // the look-up noticed the removal.
  EXPECT_EQ(registry_entry("r"), std::nullopt);
  // The look-up above may or may not have left a new file behind; removing a file that is absent
  // is no error, so the next write starts from nothing in both cases.
  fs::remove(config::registry_path());
  registry().upsert("other", "/src/o", "go", "c3", "indexed");
  // The old file had a row for r and the new one has only other, so the two checks together tell
  // which file was read.
  EXPECT_EQ(registry_entry("r"), std::nullopt);
  EXPECT_EQ(registry_status("other"), "indexed");
}

TEST_F(ErrorPayloads, AmbiguityShape) {
  const models::Location loc{.path = "a/b.py",
                             .range = {{1, 2}, {3, 4}},
                             .source = "tree-sitter",
                             .positionEncoding = "utf-8"};
  // The total of 3 is larger than the two candidates listed. The message and candidateTotal must
  // take the total, not the length of the list.
  const symbols::AmbiguousSymbolError two(
      "Greeter",
      {symbols::Candidate{.symbol = "s1", .dotted_path = "billing.Greeter", .kind = symbols::DescriptorKind::TYPE},
       symbols::Candidate{.symbol = "syntax:ab",
                          .dotted_path = "shop.Greeter",
                          .kind = symbols::DescriptorKind::TYPE,
                          .source = "tree-sitter",
                          .location = loc}},
      3);
  // The first candidate sets neither source nor location: its source is written as scip and its
  // location is left out, not written as null. The hint is its dotted path, since that differs
  // from the name asked and from the second candidate's path.
  EXPECT_EQ(error_payload("webshop", two).dump(),
            R"({"error":"'Greeter' is ambiguous in webshop (3 matches). Retry with a qualifier, e.g. 'billing.Greeter'.",)"
            R"("candidates":[{"symbol":"s1","dottedPath":"billing.Greeter","kind":"TYPE","source":"scip"},)"
            R"({"symbol":"syntax:ab","dottedPath":"shop.Greeter","kind":"TYPE","source":"tree-sitter",)"
            R"("location":{"path":"a/b.py","range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}},)"
            R"("source":"tree-sitter","positionEncoding":"utf-8"}}],"candidateTotal":3})");

  // A dotted path that is the very name asked (the same top-level name in several files) would
  // loop the caller: the candidate's symbol is suggested instead.
  const symbols::AmbiguousSymbolError same(
      "dictAdd",
      {symbols::Candidate{.symbol = "syntax:c1", .dotted_path = "dictAdd", .kind = symbols::DescriptorKind::METHOD,
                          .source = "tree-sitter", .location = std::nullopt},
       symbols::Candidate{.symbol = "syntax:c2", .dotted_path = "dictAdd", .kind = symbols::DescriptorKind::METHOD,
                          .source = "tree-sitter", .location = std::nullopt}},
      2);
  EXPECT_EQ(error_payload("redis", same).at("error"),
            "'dictAdd' is ambiguous in redis (2 matches). Retry with a qualifier, e.g. 'syntax:c1'.");

  // Overloads share one dotted path: retrying with it would fail again, so the symbol is suggested.
  const symbols::AmbiguousSymbolError overloads(
      "Gson.toJson",
      {symbols::Candidate{.symbol = "semanticdb maven gson 2.10 com/google/gson/Gson#toJson().",
                          .dotted_path = "gson.com.google.gson.Gson.toJson", .kind = symbols::DescriptorKind::METHOD},
       symbols::Candidate{.symbol = "semanticdb maven gson 2.10 com/google/gson/Gson#toJson(+1).",
                          .dotted_path = "gson.com.google.gson.Gson.toJson", .kind = symbols::DescriptorKind::METHOD}},
      8);
  // The shared path differs from the name asked, so comparing it with the query alone would not
  // rule it out; it must also be compared with the other candidates' paths.
  EXPECT_EQ(error_payload("gson", overloads).at("error"),
            "'Gson.toJson' is ambiguous in gson (8 matches). Retry with a qualifier, e.g. "
            "'semanticdb maven gson 2.10 com/google/gson/Gson#toJson().'.");

  // No candidates: the query itself is the hint; a single quote switches to double quotes.
  const symbols::AmbiguousSymbolError none("it's", {}, 12);
  // The backslashes belong to the JSON text; the message itself has plain double quotes around
  // it's.
  EXPECT_EQ(error_payload("r", none).dump(),
            R"({"error":"\"it's\" is ambiguous in r (12 matches). Retry with a qualifier, e.g. \"it's\".",)"
            R"("candidates":[],"candidateTotal":12})");
}

TEST_F(ErrorPayloads, AnyOtherFailureIsItsMessage) {
  EXPECT_EQ(error_payload("r", symbols::SymbolNotFoundError("no symbol 'x'")).dump(), R"({"error":"no symbol 'x'"})");
  // An empty message still gives an error member, so a caller can tell a failure by that key
  // alone.
  EXPECT_EQ(error_payload("r", DatabaseError("")).dump(), R"({"error":""})");
  EXPECT_EQ(error_payload("r", std::runtime_error("plain")).dump(), R"({"error":"plain"})");
}

TEST(ResultFields, FreshnessAndResolvedSymbol) {
  // Absent freshness gives an empty object rather than null, so merging it into an answer adds
  // nothing.
  EXPECT_EQ(freshness_fields(std::nullopt), Json::object());
  EXPECT_EQ(keys_of(freshness_fields(some_freshness())),
            (Keys{"commit", "generated_at", "stale", "freshness", "checked_at", "generation"}));
  // The symbol is reported only when it differs from the text asked, here Greeter against scip .
  // Greeter#.
  EXPECT_EQ(resolved_fields("Greeter", "Greeter"), Json::object());
  EXPECT_EQ(resolved_fields("Greeter", "scip . Greeter#").dump(), R"({"resolvedSymbol":"scip . Greeter#"})");
}

}  // namespace
}  // namespace tavrin::server
