/*
 * Checks how a built index database becomes the one readers open: it is copied under a versioned
 * name beside a metadata file, and the `current` file is switched to that name. The fixture gives
 * each test its own scratch root, and many tests compare the whole directory listing, so a
 * leftover temporary or journal file fails them. Later tests cover what follows a switch: deleting
 * snapshots other than the kept one, and opening the published one read-only. Failures are told
 * apart by type: ValueError for a refused name or slug, OSError for file operations, DatabaseError
 * from SQLite.
 */
#include "tavrin/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/registry_scratch.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/store_access.h"

namespace tavrin::publication {
namespace {

namespace fs = std::filesystem;
using regtest::ScratchDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sorted because directory iteration has no fixed order and the tests compare with ElementsAre. A
// missing directory gives an empty list through `ec`, so an empty result alone does not prove that
// the directory exists.
std::vector<std::string> entries(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A small SQLite database with one table holding `marker`.
void make_db(const fs::path& path, const std::string& marker, bool wal = false) {
  fs::create_directories(path.parent_path());
  auto conn = sqlite::Connection::open(path);
  // SQLite stores WAL mode in the database file itself, so it outlasts this connection.
  if (wal) conn->exec("PRAGMA journal_mode=WAL");
  conn->exec("CREATE TABLE t (v TEXT)");
  conn->execute("INSERT INTO t VALUES (?)", {marker});
}

std::string marker_of(sqlite::Connection& conn) {
  return std::get<std::string>(conn.query("SELECT v FROM t")[0][0]);
}

TEST(PublicationNamesTest, MetadataName) {
  EXPECT_EQ(metadata_name("index-abc-7f.db"), "index-abc-7f.metadata.json");
  // Only the last `.db` is taken off: `index-abc.db.db` keeps its inner one. A name without the
  // suffix, like `snapshot` below, is extended as it stands.
  EXPECT_EQ(metadata_name("index-abc.db.db"), "index-abc.db.metadata.json");
  EXPECT_EQ(metadata_name("index-abc.db"), "index-abc.metadata.json");
  EXPECT_EQ(metadata_name("snapshot"), "snapshot.metadata.json");
  EXPECT_EQ(versioned_db_name("c0ffee", "0123abcd"), "index-c0ffee-0123abcd.db");
}

TEST(PublicationNamesTest, MetadataBytes) {
  store_access::IndexMetadata m{.project = "local",
                                .repo = "demo",
                                .branch = "default",
                                .commit_sha = "abc",
                                .published_at = "2024-01-02T03:04:05.000006+00:00",
                                .generation = "0f",
                                .source_hash = std::nullopt};
  // Compared byte for byte, so key order and the space after each colon and comma are part of the
  // format, and an absent hash is written as null rather than left out.
  EXPECT_EQ(metadata_json(m),
            R"({"project": "local", "repo": "demo", "branch": "default", "commit_sha": "abc", )"
            R"("published_at": "2024-01-02T03:04:05.000006+00:00", "generation": "0f", "source_hash": null})");
  m.repo = "d\xc3\xa9mo";
  EXPECT_NE(metadata_json(m).find(R"("repo": "d\u00e9mo")"), std::string::npos);
}

class PublicationTest : public ::testing::Test {
 protected:
  // `%`, `?` and `#` have a meaning in URIs, so a path pasted unescaped into an SQLite URI would
  // open the wrong file.
  ScratchDir dir{"tavrin-pub-%?#-"};
  fs::path target() const { return config::index_dir("demo", dir.path()); }
};

TEST_F(PublicationTest, PublishingWritesExactlyTheNameAndLeavesNoTemporaryFile) {
  make_db(target() / "index-abc-7f.db", "a");
  publish_atomically(target(), "index-abc-7f.db");
  EXPECT_EQ(regtest::get_file(target() / "current"), "index-abc-7f.db");
  // `index-abc-7f.db` is 15 bytes, so the pointer ends without a newline.
  EXPECT_EQ(regtest::get_file(target() / "current").size(), 15u);
  EXPECT_THAT(entries(target()), ElementsAre("current", "index-abc-7f.db"));
}

TEST_F(PublicationTest, PublishingReplacesThePointerAndKeepsTheOldDatabase) {
  make_db(target() / "index-a-1.db", "a");
  make_db(target() / "index-b-2.db", "b");
  publish_atomically(target(), "index-a-1.db");
  publish_atomically(target(), "index-b-2.db");
  EXPECT_EQ(regtest::get_file(target() / "current"), "index-b-2.db");
  EXPECT_TRUE(fs::exists(target() / "index-a-1.db"));
}

TEST_F(PublicationTest, PointersThatAreNotBareFileNamesAreRefused) {
  make_db(target() / "index-a-1.db", "a");
  publish_atomically(target(), "index-a-1.db");
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at `a`. The
  // last name holds a byte that is not valid UTF-8.
  for (const std::string& name : std::vector<std::string>{"../index-a-1.db", "sub/index.db", "..", ".", "", std::string("a\0b", 3),
                                 std::string("index-\xff.db")}) {
    EXPECT_THROW(publish_atomically(target(), name), ValueError) << name;
  }
  EXPECT_EQ(regtest::get_file(target() / "current"), "index-a-1.db");
  // A well-formed name with no database behind it fails with another type than a malformed one,
  // and the pointer again stays as it was.
  EXPECT_THROW(publish_atomically(target(), "index-missing.db"), OSError);
  EXPECT_EQ(regtest::get_file(target() / "current"), "index-a-1.db");
  EXPECT_THAT(entries(target()), ElementsAre("current", "index-a-1.db"));
}

TEST_F(PublicationTest, AFailedFlipRemovesItsTemporaryFileAndKeepsThePointer) {
  make_db(target() / "index-a-1.db", "a");
  publish_atomically(target(), "index-a-1.db");
  make_db(target() / "index-b-2.db", "b");
  // `current` replaced by a non-empty directory: the rename cannot replace it.
  fs::remove(target() / "current");
  fs::create_directories(target() / "current" / "x");
  EXPECT_THROW(publish_atomically(target(), "index-b-2.db"), OSError);
  // `current` is listed here as the directory made above; what matters is that no temporary file
  // stands beside it.
  EXPECT_THAT(entries(target()), ElementsAre("current", "index-a-1.db", "index-b-2.db"));
}

TEST_F(PublicationTest, AWholePublicationIsReadableThroughTheReaders) {
  ScratchDir build;
  // The source is in WAL mode, where header bytes 18 and 19 are 2, so the check for 1 below shows
  // that publishing changed the mode of the copy.
  make_db(build / "built.db", "fresh", /*wal=*/true);
  const store_access::IndexMetadata meta{.project = config::PROJECT,
                                         .repo = "demo",
                                         .branch = config::BRANCH,
                                         .commit_sha = "c0ffee",
                                         .published_at = "2024-01-02T03:04:05+00:00",
                                         .generation = "9a",
                                         .source_hash = std::string(64, 'e')};
  const auto name = versioned_db_name("c0ffee", "9a");
  const fs::path published = publish_snapshot(build / "built.db", "demo", dir.path(), name, meta);
  EXPECT_EQ(published, target() / name);
  EXPECT_THAT(entries(target()), ElementsAre("current", "index-c0ffee-9a.db", "index-c0ffee-9a.metadata.json"));
  EXPECT_EQ(regtest::get_file(target() / "current"), name);
  EXPECT_EQ(regtest::get_file(target() / "index-c0ffee-9a.metadata.json"), metadata_json(meta));

  // Rollback-journal mode: header bytes 18 and 19 are 1, and nothing grows beside the file.
  const std::string header = regtest::get_file(published).substr(0, 20);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);

  auto cache = config::new_connection_cache(dir.path());
  auto [conn, metadata] = config::get_connection(*cache, "demo");
  EXPECT_EQ(marker_of(*conn), "fresh");
  EXPECT_EQ(metadata, meta);
  // Release the connection before closing the cache, then list again: reading must leave no `-wal`
  // or `-shm` file behind.
  conn.reset();
  cache->close_all();
  EXPECT_THAT(entries(target()), ElementsAre("current", "index-c0ffee-9a.db", "index-c0ffee-9a.metadata.json"));
}

TEST_F(PublicationTest, CopyingRefusesABadNameAndLeavesNothing) {
  ScratchDir build;
  make_db(build / "built.db", "x");
  // Created up front because `entries` also returns nothing for a missing directory; the final
  // check then really looks into an existing one.
  fs::create_directories(target());
  EXPECT_THROW(copy_database(build / "built.db", target(), "../up.db"), ValueError);
  EXPECT_THROW(copy_database(build / "missing.db", target(), "index-a.db"), DatabaseError);
  EXPECT_THAT(entries(target()), IsEmpty());
}

TEST_F(PublicationTest, RetirementWithoutADirectoryCreatesNothing) {
  EXPECT_THAT(retire_superseded_snapshots("demo", dir.path(), "index-a.db"), IsEmpty());
  // Retirement must not create even the top of the index tree.
  EXPECT_FALSE(fs::exists(dir / "scip"));
}

TEST_F(PublicationTest, RetirementRemovesOnlySupersededSnapshotsAndTheirMetadata) {
  // Besides snapshots, the mix has names that only resemble them: metadata without a database, a
  // journal, a temporary pointer and a plain note. All of these must survive.
  for (const char* name : {"index-a-1.db", "index-a-1.metadata.json", "index-b-2.db", "index-b-2.metadata.json",
                           "index-c.db", "current", "index-z-9.metadata.json", ".current.tmp-123", "notes.txt",
                           "index-d.db-journal"}) {
    regtest::put_file(target() / name, "x");
  }
  const auto retired = retire_superseded_snapshots("demo", dir.path(), "index-b-2.db");
  // The result lists databases only, though the metadata of `index-a-1` goes too. `index-c.db` is
  // retired although it has no metadata.
  EXPECT_THAT(retired, ElementsAre(target() / "index-a-1.db", target() / "index-c.db"));
  EXPECT_THAT(entries(target()), ElementsAre(".current.tmp-123", "current", "index-b-2.db", "index-b-2.metadata.json",
                                             "index-d.db-journal", "index-z-9.metadata.json", "notes.txt"));
}

TEST_F(PublicationTest, RetirementWithAnUnmatchedKeepDeletesEverySnapshot) {
  for (const char* name : {"index-a-1.db", "index-a-1.metadata.json", "index-b.db"}) {
    regtest::put_file(target() / name, "x");
  }
  // The name to keep is only compared, not required to exist, so a wrong one spares nothing.
  EXPECT_THAT(retire_superseded_snapshots("demo", dir.path(), "index-new.db"),
              ElementsAre(target() / "index-a-1.db", target() / "index-b.db"));
  EXPECT_THAT(entries(target()), IsEmpty());
}

TEST_F(PublicationTest, RetirementStopsAtAnEntryItCannotDelete) {
  regtest::put_file(target() / "index-a.db", "x");
  // The child inside makes the directory non-empty, so a plain, non-recursive remove fails on it.
  fs::create_directories(target() / "index-b.db" / "inside");  // a directory matching the pattern
  regtest::put_file(target() / "index-c.db", "x");
  EXPECT_THROW(retire_superseded_snapshots("demo", dir.path(), "index-keep.db"), OSError);
  // Deletion runs in name order and is not undone: `index-a.db` is already gone when `index-b.db`
  // throws, and `index-c.db` is never reached.
  EXPECT_THAT(entries(target()), ElementsAre("index-b.db", "index-c.db"));
}

TEST_F(PublicationTest, PreviousSnapshotIsAbsentWhenNothingUsableIsPublished) {
  EXPECT_EQ(open_previous_snapshot("demo", dir.path()), nullptr);
  fs::create_directories(target());
  // Unusable pointers give null rather than an error: blank, naming a missing file, leading
  // outside, not UTF-8, or naming the directory itself.
  for (const std::string& content : std::vector<std::string>{"", " \n\t", "index-gone.db", "../../escape.db", std::string("\xff\xfe"), "."}) {
    regtest::put_file(target() / "current", content);
    EXPECT_EQ(open_previous_snapshot("demo", dir.path()), nullptr) << content;
  }
  // A pointer that leads outside the directory is not followed even when the file exists.
  make_db(dir / "scip" / "local" / "escape.db", "outside");
  // The loop above tried this pointer with no file behind it; now that one exists, null can only
  // come from refusing the path.
  regtest::put_file(target() / "current", "../../escape.db");
  EXPECT_EQ(open_previous_snapshot("demo", dir.path()), nullptr);
}

TEST_F(PublicationTest, PreviousSnapshotOpensReadOnly) {
  make_db(target() / "index-a-1.db", "live");
  // Publishing writes no newline, but a pointer that ends in one must still resolve.
  regtest::put_file(target() / "current", "index-a-1.db\n");
  auto conn = open_previous_snapshot("demo", dir.path());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(marker_of(*conn), "live");
  EXPECT_THROW(conn->exec("INSERT INTO t VALUES ('changed')"), DatabaseError);
  conn.reset();
  // A fresh connection reads the file itself, showing that the refused insert left the row
  // unchanged.
  auto check = sqlite::Connection::open(target() / "index-a-1.db");
  EXPECT_EQ(marker_of(*check), "live");
}

TEST_F(PublicationTest, UnnormalisedSlugsAreRefused) {
  // No index directory exists here, a state in which a valid slug gives an empty list or null, so
  // the error comes from the slug itself.
  EXPECT_THROW(retire_superseded_snapshots("../x", dir.path(), "k"), ValueError);
  EXPECT_THROW(open_previous_snapshot("A B", dir.path()), ValueError);
}

}  // namespace
}  // namespace tavrin::publication
