// Freshness of answers, the index status against a working tree, and the JSON forms of answers.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/snapshot_fixture.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"

namespace fs = std::filesystem;
namespace q = tavrin::query;
using tavrin::models::Freshness;
using tavrin::querytest::publish_repo;
using tavrin::store_access::IndexMetadata;
using tavrin::testing::GitRepo;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

// The result of parse_iso is dereferenced unchecked, so pass only text that parses.
tavrin::timeutil::TimePoint at(const std::string& iso) { return *tavrin::timeutil::parse_iso(iso); }

}  // namespace

// Each row goes through freshness_snapshot alone, without a working tree; the lines after the loop
// call parse_published_at directly to check offsets and instants.
TEST(FreshnessSnapshot, FromMetadata) {
  struct Case {
    std::optional<IndexMetadata> metadata;
    std::optional<std::string> commit;
    // A "Z" input is expected back as "+00:00", while a time without an offset is expected back
    // without one.
    std::optional<std::string> generated_at;  // iso() of the parsed time
    Freshness freshness;
    std::optional<std::string> generation;
  };
  // The rows fix three rules. Without metadata, or with an empty commit, every field stays empty,
  // even if a time and a generation were recorded. With a commit but a missing, empty or
  // unparseable time, the commit and any generation are kept and the freshness is UNKNOWN. FRESH
  // needs both a commit and a time that parses.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, Freshness::UNKNOWN, std::nullopt},
      {IndexMetadata{.commit_sha = "", .published_at = "2024-01-02T03:04:05+00:00", .generation = "g"}, std::nullopt,
       std::nullopt, Freshness::UNKNOWN, std::nullopt},
      {IndexMetadata{.commit_sha = "abc", .generation = "g"}, "abc", std::nullopt, Freshness::UNKNOWN, "g"},
      {IndexMetadata{.commit_sha = "abc", .published_at = "", .generation = "g"}, "abc", std::nullopt,
       Freshness::UNKNOWN, "g"},
      {IndexMetadata{.commit_sha = "abc", .published_at = "yesterday"}, "abc", std::nullopt, Freshness::UNKNOWN,
       std::nullopt},
      {IndexMetadata{.commit_sha = "abc", .published_at = "2024-01-02T03:04:05.250000+00:00", .generation = "g"},
       "abc", "2024-01-02T03:04:05.250000+00:00", Freshness::FRESH, "g"},
      {IndexMetadata{.commit_sha = "abc", .published_at = "2024-01-02T03:04:05.250000Z"}, "abc",
       "2024-01-02T03:04:05.250000+00:00", Freshness::FRESH, std::nullopt},
      {IndexMetadata{.commit_sha = "abc", .published_at = "2024-01-02T03:04:05"}, "abc", "2024-01-02T03:04:05",
       Freshness::FRESH, std::nullopt},
      {IndexMetadata{.commit_sha = "abc", .published_at = "2024-01-02T05:04:05+02:00"}, "abc",
       "2024-01-02T05:04:05+02:00", Freshness::FRESH, std::nullopt},
  };
  for (const Case& c : cases) {
    // Taken before the call as the lower bound for checked_at, which has no fixed value to compare
    // with.
    const auto before = tavrin::timeutil::now();
    const q::FreshnessSnapshot f = q::detail::freshness_snapshot(c.metadata);
    EXPECT_EQ(f.commit, c.commit);
    // Compared as text so that the offset counts too: 05:04:05+02:00 must not come back as
    // 03:04:05+00:00, although both are the same instant.
    EXPECT_EQ(f.generated_at ? std::optional<std::string>(f.generated_at->iso()) : std::nullopt, c.generated_at);
    // No row can be stale, because metadata alone gives no HEAD to differ from.
    EXPECT_FALSE(f.stale);
    EXPECT_EQ(f.freshness, c.freshness);
    EXPECT_EQ(f.generation, c.generation);
    EXPECT_GE(f.checked_at, before);
  }
  // The publisher's form and the same instant with "Z" are the same zone-aware time.
  EXPECT_EQ(q::detail::parse_published_at("2024-01-02T03:04:05+00:00"), q::detail::parse_published_at("2024-01-02T03:04:05Z"));
  EXPECT_EQ(q::detail::parse_published_at("2024-01-02T05:04:05+02:00")->utc, at("2024-01-02T03:04:05+00:00"));
  // A missing offset is kept apart from an offset of zero.
  EXPECT_FALSE(q::detail::parse_published_at("2024-01-02T03:04:05")->utc_offset_seconds.has_value());
  EXPECT_EQ(q::detail::parse_published_at("2024-01-02T00:30:05.5-05:30")->iso(), "2024-01-02T00:30:05.500000-05:30");
  // Subtracting a negative offset adds it: 00:30:05 plus 5 h 30 min is 06:00:05 UTC.
  EXPECT_EQ(q::detail::parse_published_at("2024-01-02T00:30:05-05:30")->utc, at("2024-01-02T06:00:05+00:00"));
}

// Comparing the dumped text, not parsed objects, makes the order of the keys part of the check.
TEST(FreshnessSnapshot, JsonKeysInFieldOrder) {
  const q::FreshnessSnapshot f{.commit = "abc",
                               .generated_at = q::Timestamp{.utc = at("2024-01-02T03:04:05+00:00"), .utc_offset_seconds = 0},
                               .stale = true,
                               .freshness = Freshness::STALE,
                               .checked_at = at("2024-01-02T03:04:06.5+00:00"),
                               .generation = std::nullopt};
  // An empty generation is written as null, not left out, and half a second is written with six
  // digits.
  EXPECT_EQ(f.to_json().dump(),
            R"({"commit":"abc","generated_at":"2024-01-02T03:04:05+00:00","stale":true,"freshness":"stale",)"
            R"("checked_at":"2024-01-02T03:04:06.500000+00:00","generation":null})");
  const q::CallHierarchyAnswer answer{.resolved = "s", .incomingCalls = {}, .outgoingCalls = {}, .freshness = f};
  std::vector<std::string> keys;
  // Named so that it outlives the loop; calling items() on a temporary in the loop header could
  // leave the loop reading a destroyed object.
  const tavrin::json::Json j = answer.to_json();
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("resolved", "incomingCalls", "outgoingCalls", "freshness"));
  const q::DocumentSymbolsResult gap{.entries = std::nullopt, .error = "e", .coverage = std::nullopt, .freshness = f};
  // The first 48 characters end inside the key "freshness", which is enough to fix the order of
  // the keys and to show that absent entries are null, not an empty list.
  EXPECT_EQ(gap.to_json().dump().substr(0, 48), R"({"entries":null,"error":"e","coverage":null,"fre)");
}

TEST(CapabilityUnavailableError, FieldsAndText) {
  const q::CapabilityUnavailableError e({.capability = "findReferences", .message = "m", .reason = "r", .recovery = "c"});
  EXPECT_STREQ(e.what(), "m");
  EXPECT_EQ(e.capability(), "findReferences");
  EXPECT_EQ(e.reason(), "r");
  EXPECT_EQ(e.recovery(), "c");
  EXPECT_FALSE(e.freshness().has_value());
}

// SetUp commits one file but publishes nothing, so each test chooses how and when to publish.
class IndexStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "def f():\n    pass\n");
    repo.add_all();
    repo.commit();
  }
  GitRepo repo;
  TempDir data;
  // Must stay declared after data: its initialiser reads data.path(), and members are built in
  // declaration order.
  q::QueryService service{tavrin::config::new_connection_cache(data.path())};
};

TEST_F(IndexStatus, FreshThenStaleAfterANewCommit) {
  publish_repo(repo, data.path(), "demo");
  // Asked without a working tree path, so this is the baseline that later answers are compared
  // with.
  const q::IndexStatus plain = service.get_index_status("demo");
  EXPECT_TRUE(plain.indexed);
  EXPECT_EQ(plain.freshness.freshness, Freshness::FRESH);
  EXPECT_EQ(plain.freshness.commit, repo.head());
  ASSERT_TRUE(plain.freshness.generated_at.has_value());
  ASSERT_TRUE(plain.freshness.generation.has_value());

  const q::IndexStatus compared = service.get_index_status("demo", repo.path().string());
  EXPECT_TRUE(compared.indexed);
  EXPECT_FALSE(compared.freshness.stale);
  EXPECT_EQ(compared.freshness.freshness, Freshness::FRESH);

  // Saved before the next commit moves HEAD, since the stale answer must still name the published
  // commit.
  const std::string published = repo.head();
  repo.write("a.py", "def f():\n    return 1\n");
  repo.add_all();
  repo.commit();
  const q::IndexStatus stale = service.get_index_status("demo", repo.path().string());
  EXPECT_TRUE(stale.indexed);
  EXPECT_TRUE(stale.freshness.stale);
  EXPECT_EQ(stale.freshness.freshness, Freshness::STALE);
  EXPECT_EQ(stale.freshness.commit, published);
  EXPECT_EQ(stale.freshness.generation, plain.freshness.generation);
  // Navigation answers never compare with the working tree.
  EXPECT_EQ(service.resolve_definition("demo", "f").freshness.freshness, Freshness::FRESH);

  // The next publication is seen by the next call, with its own commit and generation.
  publish_repo(repo, data.path(), "demo");
  // The same service object is used throughout, so it must notice the new snapshot without being
  // rebuilt.
  const q::DefinitionAnswer after = service.resolve_definition("demo", "f");
  EXPECT_EQ(after.freshness.commit, repo.head());
  EXPECT_NE(after.freshness.generation, plain.freshness.generation);
  EXPECT_EQ(service.get_index_status("demo", repo.path().string()).freshness.freshness, Freshness::FRESH);
}

TEST_F(IndexStatus, UnknownWhenTheHeadCannotBeRead) {
  publish_repo(repo, data.path(), "demo");
  TempDir plain_dir;
  // One path is a directory that is no repository, the other does not exist; both must give
  // UNKNOWN, not stale, and keep the commit and time from the metadata.
  for (const std::string& path : {plain_dir.path().string(), (plain_dir.path() / "missing").string()}) {
    const q::IndexStatus status = service.get_index_status("demo", path);
    EXPECT_TRUE(status.indexed);
    EXPECT_FALSE(status.freshness.stale);
    EXPECT_EQ(status.freshness.freshness, Freshness::UNKNOWN);
    EXPECT_EQ(status.freshness.commit, repo.head());
    EXPECT_TRUE(status.freshness.generated_at.has_value());
  }
  EXPECT_EQ(q::detail::git_head(plain_dir.path().string()), std::nullopt);
  EXPECT_EQ(q::detail::git_head(repo.path().string()), repo.head());
}

TEST_F(IndexStatus, MissingMetadataGivesUnknownWithoutRunningGit) {
  publish_repo(repo, data.path(), "demo", {.write_metadata = false});
  // The repository path is valid here, but there is no published commit to compare its HEAD with.
  const q::IndexStatus status = service.get_index_status("demo", repo.path().string());
  EXPECT_TRUE(status.indexed);
  EXPECT_EQ(status.freshness.freshness, Freshness::UNKNOWN);
  EXPECT_FALSE(status.freshness.commit.has_value());
  EXPECT_EQ(service.get_document_symbols("demo", "a.py").freshness.freshness, Freshness::UNKNOWN);
}

// A `git` on PATH that never answers: the look-up gives up after its 5 s bound.
TEST_F(IndexStatus, AGitThatDoesNotAnswerIsUnknownAfterFiveSeconds) {
  publish_repo(repo, data.path(), "demo");
  // A config the file reader leaves to git, so HEAD is asked of the (hanging) git below.
  repo.git({"config", "extensions.worktreeConfig", "true"});
  TempDir shim;
  // With exec, sleep takes over the shell's process, so ending that process ends the sleep too.
  tavrin::testing::write_file(shim / "git", "#!/bin/sh\nexec sleep 60\n");
  // Without the execute bit the PATH search would pass over this file and find the real git.
  fs::permissions(shim / "git", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The shim comes first so that it wins the search; the old PATH stays behind it so that the
  // script can find sleep. The optional lets the change be undone before the test ends.
  std::optional<ScopedEnv> path(std::in_place, "PATH", shim.path().string() + ":" + (old_path ? old_path : ""));
  const auto start = std::chrono::steady_clock::now();
  const q::IndexStatus status = service.get_index_status("demo", repo.path().string());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  path.reset();  // the checks below run the real git
  EXPECT_TRUE(status.indexed);
  EXPECT_EQ(status.freshness.freshness, Freshness::UNKNOWN);
  EXPECT_FALSE(status.freshness.stale);
  EXPECT_EQ(status.freshness.commit, repo.head());
  // The lower bound shows that the hanging git was really waited for, with 100 ms of slack below
  // the 5 s limit.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  // Far below the 60 s sleep, so the call cannot have waited for the script to finish.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}
