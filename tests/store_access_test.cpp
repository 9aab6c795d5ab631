/*
 * Exercises the lookup of a published snapshot: a pointer file names a database in the
 * repository's index directory, and IndexConnectionCache opens that database and returns it with
 * the metadata stored beside it. The fixture writes real files under a scratch root, so a test can
 * change the pointer, the database or the metadata between two lookups and watch what the same
 * cache returns. Weak pointers show when the cache lets go of a connection, and shared ones show
 * that a holder can go on using it. Failed lookups are checked by their exact message, since the
 * messages tell the cases apart.
 */
#include "tavrin/store_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/registry_scratch.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/publication.h"

namespace tavrin::store_access {
namespace {

namespace fs = std::filesystem;
using regtest::ScratchDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* P = "proj";
constexpr const char* B = "main";

class StoreAccessTest : public ::testing::Test {
 protected:
  // The percent sign, question mark and hash have a meaning in URIs, so every test that uses this
  // root also runs with a path that would break if it reached SQLite unescaped.
  ScratchDir dir{"tavrin-store-%?#-"};
  std::string root() const { return dir.path().string(); }
  fs::path index(const std::string& repo) const { return detail::index_dir(root(), P, repo, B); }

  // A snapshot database named `name` in the repository's index directory, holding `marker`.
  void make_db(const std::string& repo, const std::string& name, const std::string& marker) {
    fs::create_directories(index(repo));
    auto conn = sqlite::Connection::open(index(repo) / name);
    // There is no IF NOT EXISTS, so a test must use a new file name for each database it makes in
    // one index directory.
    conn->exec("CREATE TABLE t (v TEXT)");
    conn->execute("INSERT INTO t VALUES (?)", {marker});
  }
  // Writes the pointer content as given, without checking that it names an existing file; the
  // malformed pointer tests depend on that.
  void point(const std::string& repo, const std::string& content) {
    regtest::put_file(index(repo) / POINTER_FILENAME, content);
  }
  // The database is complete before the pointer names it, the order a reader needs in order not to
  // follow a pointer to a missing file.
  void publish(const std::string& repo, const std::string& name, const std::string& marker) {
    make_db(repo, name, marker);
    point(repo, name);
  }
  // Reads the first row without a check, so it fits only databases filled by make_db. The value
  // tells which snapshot a connection really reads.
  static std::string marker(sqlite::Connection& conn) {
    return std::get<std::string>(conn.query("SELECT v FROM t")[0][0]);
  }
  // Catches only IndexNotFoundError, so any other exception escapes and fails the test. The
  // closing text matches no expected message, which makes an unexpected success visible in the
  // comparison.
  std::string message_of(IndexConnectionCache& cache, const std::string& repo) {
    try {
      cache.get_connection(P, repo, B);
    } catch (const IndexNotFoundError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST_F(StoreAccessTest, IndexDirectoryLayout) {
  EXPECT_EQ(detail::index_dir("/data", "local", "demo", "default"), fs::path("/data/scip/local/demo/default"));
  EXPECT_EQ(metadata_filename("index-c-g.db"), "index-c-g.metadata.json");
  // Only the last .db suffix is replaced, and a name without one just gains the metadata ending.
  EXPECT_EQ(metadata_filename("a.db.db"), "a.db.metadata.json");
  EXPECT_EQ(metadata_filename("snap"), "snap.metadata.json");
  EXPECT_EQ(POINTER_FILENAME, "current");
  EXPECT_EQ(DEFAULT_BRANCH_MARKER, "default");
}

TEST_F(StoreAccessTest, APointerWithALineBreakOpensItsDatabaseAndMetadata) {
  make_db("r", "index-c-g.db", "live");
  // The trailing line break must be trimmed, or the lookup would search for a file whose name ends
  // in a newline.
  point("r", "index-c-g.db\n");
  regtest::put_file(index("r") / "index-c-g.metadata.json",
                    R"({"project": "proj", "repo": "r", "branch": "main", "commit_sha": "c", )"
                    R"("published_at": "2024-01-01T00:00:00+00:00", "generation": "g", "source_hash": "h"})");
  EXPECT_EQ(read_pointer(root(), P, "r", B), "index-c-g.db");
  IndexConnectionCache cache(root());
  auto [conn, meta] = cache.get_connection(P, "r", B);
  EXPECT_EQ(marker(*conn), "live");
  EXPECT_EQ(meta, (IndexMetadata{.project = "proj", .repo = "r", .branch = "main", .commit_sha = "c",
                                 .published_at = "2024-01-01T00:00:00+00:00", .generation = "g",
                                 .source_hash = "h"}));
}

TEST_F(StoreAccessTest, NothingPublishedAndEmptyPointerMessages) {
  IndexConnectionCache cache(root());
  EXPECT_EQ(message_of(cache, "r"), "no published index for proj/r@main");
  fs::create_directories(index("r"));
  // The pointer exists but trims down to nothing, which is reported differently from a pointer
  // that does not exist.
  point("r", "  \n \r\n\t");
  EXPECT_EQ(message_of(cache, "r"), "empty pointer file for proj/r@main");
  try {
    read_pointer(root(), P, "absent", B);
    ADD_FAILURE();
  } catch (const IndexNotFoundError& e) {
    EXPECT_STREQ(e.what(), "no published index for proj/absent@main");
    // The exception keeps the failure that led to it, so a caller can still get at the underlying
    // reason.
    EXPECT_TRUE(e.cause());
    EXPECT_STREQ(e.type_name(), "IndexNotFoundError");
  }
}

TEST_F(StoreAccessTest, ARepoThatIsNotOnePathComponentReadsNothing) {
  // A pointer that "..", resolved, would reach.
  fs::create_directories(dir / "scip" / P / B);
  // As a repository directory, ".", "" and "../proj" would resolve to scip/proj/main, where this
  // pointer lies. Following it would give the message about a missing index.db, so the expected
  // text shows that the name was turned down before the read.
  regtest::put_file(dir / "scip" / P / B / POINTER_FILENAME, "index.db");
  IndexConnectionCache cache(root());
  for (const std::string& repo : std::vector<std::string>{"..", ".", "", "a/b", "../proj"}) {
    EXPECT_EQ(message_of(cache, repo), "no published index for proj/" + repo + "@main") << repo;
  }
  // The explicit length keeps the NUL byte in the string; without it the name would end at "a" and
  // test nothing new.
  EXPECT_THROW(read_pointer(root(), P, std::string("a\0b", 3), B), IndexNotFoundError);
}

TEST_F(StoreAccessTest, PointersThatAreNotBareFileNamesCountAsNothingPublished) {
  make_db("other", "index-x.db", "other");
  IndexConnectionCache cache(root());
  fs::create_directories(index("r"));
  // Covers names with separators, the two dot names, a byte that is not valid UTF-8 and an
  // embedded NUL. None may reach the message about a missing file, which would mean that the name
  // had been accepted.
  for (const std::string& content :
       std::vector<std::string>{"../other/index-x.db", "/etc/passwd", "..", ".", std::string("index\xff.db"), std::string("a\0b", 3)}) {
    point("r", content);
    EXPECT_EQ(message_of(cache, "r"), "no published index for proj/r@main") << content;
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StoreAccessTest, OtherPointerReadFailuresPropagate) {
  // Reading a directory as a file fails for a reason other than absence, so the error comes
  // through as OSError and is not reported as an unpublished index.
  fs::create_directories(index("r") / POINTER_FILENAME);  // a directory in the pointer's place
  IndexConnectionCache cache(root());
  EXPECT_THROW(cache.get_connection(P, "r", B), OSError);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StoreAccessTest, APointerToADeletedDatabaseIsMissing) {
  publish("r", "index-gone.db", "x");
  // The pointer stays behind and still names the removed file, so the message can give the full
  // path that was looked for.
  fs::remove(index("r") / "index-gone.db");
  IndexConnectionCache cache(root());
  const std::string message = message_of(cache, "r");
  EXPECT_EQ(message, "pointer for proj/r@main references missing file " + (index("r") / "index-gone.db").string());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StoreAccessTest, UnreadableMetadataIsNull) {
  publish("r", "index-a.db", "a");
  const fs::path meta = index("r") / "index-a.metadata.json";
  IndexConnectionCache cache(root());
  EXPECT_EQ(cache.get_connection(P, "r", B).second, std::nullopt);
  // The list holds broken JSON, valid JSON that is not an object, and an object with an invalid
  // UTF-8 byte. The connection must still be served each time, with only the metadata missing.
  for (const std::string& content : std::vector<std::string>{"{not json", "[1, 2]", "\"text\"", "null", "42", "{\"repo\": \"\xff\"}"}) {
    regtest::put_file(meta, content);
    EXPECT_EQ(cache.get_connection(P, "r", B).second, std::nullopt) << content;
    EXPECT_EQ(read_metadata(root(), P, "r", B, "index-a.db"), std::nullopt) << content;
  }
  fs::remove(meta);
  fs::create_directories(meta);  // a directory in its place
  EXPECT_EQ(read_metadata(root(), P, "r", B, "index-a.db"), std::nullopt);
}

TEST_F(StoreAccessTest, MetadataMembersAreTakenAsTheyAre) {
  const fs::path meta = index("r") / "index-a.metadata.json";
  fs::create_directories(index("r"));
  regtest::put_file(meta, "{}");
  // With an empty object, project, repo and branch are filled in from the lookup's own arguments
  // and the other members keep their defaults.
  EXPECT_EQ(read_metadata(root(), P, "r", B, "index-a.db"),
            (IndexMetadata{.project = "proj", .repo = "r", .branch = "main"}));
  regtest::put_file(meta, R"({"project": null})");
  // An explicit null is kept as null; the argument fills in only for a member that is absent.
  EXPECT_EQ(read_metadata(root(), P, "r", B, "index-a.db")->project, std::nullopt);
  regtest::put_file(meta, R"({"source_hash": "s", "extra": [1], "generation": "g", "branch": "b", "commit_sha": 7})");
  // The file's branch "b" wins over the argument "main", the number 7 is turned into the text "7",
  // and the unknown member is ignored.
  EXPECT_EQ(read_metadata(root(), P, "r", B, "index-a.db"),
            (IndexMetadata{.project = "proj", .repo = "r", .branch = "b", .commit_sha = "7", .generation = "g",
                           .source_hash = "s"}));
}

TEST_F(StoreAccessTest, AnUnchangedPointerReturnsTheSameConnectionWithFreshMetadata) {
  publish("r", "index-a.db", "a");
  const fs::path meta = index("r") / "index-a.metadata.json";
  regtest::put_file(meta, R"({"commit_sha": "one"})");
  IndexConnectionCache cache(root());
  auto first = cache.get_connection(P, "r", B);
  regtest::put_file(meta, R"({"commit_sha": "two"})");
  auto second = cache.get_connection(P, "r", B);
  EXPECT_EQ(first.first, second.first);
  // The first result keeps the metadata it was given, so a later change of the file shows up only
  // in a new lookup.
  EXPECT_EQ(first.second->commit_sha, "one");
  EXPECT_EQ(second.second->commit_sha, "two");
}

TEST_F(StoreAccessTest, ANewPublicationRetiresTheOlderSnapshotsEntry) {
  publish("r", "index-a.db", "a");
  publish("other", "index-o.db", "o");
  IndexConnectionCache cache(root());
  auto old_conn = cache.get_connection(P, "r", B).first;
  cache.get_connection(P, "other", B);
  // Moving the pointer does not touch the cache; the next lookup of this repository notices the
  // new name and drops the entry for index-a.db.
  publish("r", "index-b.db", "b");
  auto new_conn = cache.get_connection(P, "r", B).first;
  EXPECT_NE(old_conn, new_conn);
  EXPECT_EQ(marker(*new_conn), "b");
  // The old snapshot left the cache; its holder keeps reading it.
  EXPECT_THAT(cache.keys(), ElementsAre(IndexConnectionCache::Key{P, "other", B, "index-o.db"},
                                        IndexConnectionCache::Key{P, "r", B, "index-b.db"}));
  EXPECT_EQ(marker(*old_conn), "a");
  // If the cache still held a reference to the old connection, releasing the test's own one would
  // not expire this pointer.
  std::weak_ptr<sqlite::Connection> watch = old_conn;
  old_conn.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(StoreAccessTest, EvictionDropsTheLeastRecentlyUsedEntry) {
  publish("a", "index-a.db", "a");
  publish("b", "index-b.db", "b");
  publish("c", "index-c.db", "c");
  // With a capacity of 2, the lookups a, b, a, c leave b as the least recently used when c needs
  // room, so a and c remain, listed from the oldest use to the newest.
  IndexConnectionCache cache(root(), 2);
  // Only a weak pointer is kept here, so the cache is the sole owner and the later check for
  // expiry shows whether it still holds the connection.
  std::weak_ptr<sqlite::Connection> a = cache.get_connection(P, "a", B).first;
  auto b_held = cache.get_connection(P, "b", B).first;
  std::weak_ptr<sqlite::Connection> b = b_held;
  cache.get_connection(P, "a", B);
  cache.get_connection(P, "c", B);
  EXPECT_THAT(cache.keys(), ElementsAre(IndexConnectionCache::Key{P, "a", B, "index-a.db"},
                                        IndexConnectionCache::Key{P, "c", B, "index-c.db"}));
  EXPECT_FALSE(a.expired());
  // B was evicted while in use: it stays valid for its holder and closes when released.
  EXPECT_EQ(marker(*b_held), "b");
  b_held.reset();
  EXPECT_TRUE(b.expired());
}

TEST_F(StoreAccessTest, CloseAllEmptiesTheCacheAndItStaysUsable) {
  publish("a", "index-a.db", "a");
  publish("b", "index-b.db", "b");
  IndexConnectionCache cache(root());
  // Nothing else owns this connection, so close_all must end it, whereas the one held below
  // outlives the cache entry.
  std::weak_ptr<sqlite::Connection> a = cache.get_connection(P, "a", B).first;
  auto held = cache.get_connection(P, "b", B).first;
  cache.close_all();
  EXPECT_THAT(cache.keys(), IsEmpty());
  EXPECT_TRUE(a.expired());
  EXPECT_EQ(marker(*held), "b");
  auto again = cache.get_connection(P, "b", B).first;
  // The earlier connection is still held, so its address cannot be reused and the inequality
  // really means a new connection.
  EXPECT_NE(again, held);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(StoreAccessTest, ConnectionsAreReadOnly) {
  publish("r", "index-a.db", "a");
  IndexConnectionCache cache(root());
  auto conn = cache.get_connection(P, "r", B).first;
  EXPECT_THROW(conn->exec("INSERT INTO t VALUES ('x')"), DatabaseError);
  // A connection that had begun to write could leave one of these files beside the snapshot.
  EXPECT_FALSE(fs::exists(index("r") / "index-a.db-wal"));
  EXPECT_FALSE(fs::exists(index("r") / "index-a.db-journal"));
}

TEST_F(StoreAccessTest, ARootWithUriCharactersOpensTheRightDatabase) {
  ASSERT_NE(root().find_first_of("%?#"), std::string::npos);
  // Treated as a raw URI, %3F would be decoded to a question mark and the name would be cut at the
  // real one, so another file would be opened.
  publish("r", "index-%3F?#.db", "odd");
  IndexConnectionCache cache(root());
  EXPECT_EQ(marker(*cache.get_connection(P, "r", B).first), "odd");
}

TEST_F(StoreAccessTest, RememberedPointersAndMetadataFollowEveryChange) {
  const auto meta_path = [&](const std::string& repo, const std::string& db) {
    return index(repo) / metadata_filename(db);
  };
  // Each repository goes through one kind of change later on, and its name says which, so a
  // failure points at the change that was missed.
  for (const char* repo : {"rewritten", "republished", "emptied", "unpublished", "metadata-gone", "metadata-new"}) {
    publish(repo, "index-a.db", "a");
  }
  for (const char* repo : {"rewritten", "republished", "emptied", "unpublished", "metadata-gone"}) {
    regtest::put_file(meta_path(repo, "index-a.db"), R"({"commit_sha": "one"})");
  }
  // Files changed within the last second are never remembered: let these settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  IndexConnectionCache cache(root());
  // The first round lets the cache remember what it read, and the second has to give the same
  // answers with that memory in place.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cache.get_connection(P, "rewritten", B).second->commit_sha, "one");
    EXPECT_EQ(marker(*cache.get_connection(P, "republished", B).first), "a");
    EXPECT_EQ(cache.get_connection(P, "metadata-gone", B).second->commit_sha, "one");
    EXPECT_EQ(cache.get_connection(P, "metadata-new", B).second, std::nullopt);
    cache.get_connection(P, "emptied", B);
    cache.get_connection(P, "unpublished", B);
  }

  // Same size, same file, rewritten in place.
  regtest::put_file(meta_path("rewritten", "index-a.db"), R"({"commit_sha": "two"})");
  // The new database and its metadata are written before the pointer moves, so a reader that
  // follows the new name finds both.
  make_db("republished", "index-b.db", "b");
  publication::write_metadata(index("republished"), "index-b.db", IndexMetadata{.commit_sha = "b-sha"});
  publication::publish_atomically(index("republished"), "index-b.db");
  regtest::put_file(index("emptied") / POINTER_FILENAME, " \n");
  fs::remove(index("unpublished") / POINTER_FILENAME);
  fs::remove(meta_path("metadata-gone", "index-a.db"));
  // The earlier rounds found no metadata here, so a remembered absence has to give way to the new
  // file as well.
  regtest::put_file(meta_path("metadata-new", "index-a.db"), R"({"commit_sha": "new"})");

  // These lookups follow the changes without a pause, so nothing remembered from before may be
  // used even once.
  EXPECT_EQ(cache.get_connection(P, "rewritten", B).second->commit_sha, "two");
  const auto republished = cache.get_connection(P, "republished", B);
  EXPECT_EQ(marker(*republished.first), "b");
  EXPECT_EQ(republished.second->commit_sha, "b-sha");
  EXPECT_EQ(message_of(cache, "emptied"), "empty pointer file for proj/emptied@main");
  EXPECT_EQ(message_of(cache, "unpublished"), "no published index for proj/unpublished@main");
  EXPECT_EQ(cache.get_connection(P, "metadata-gone", B).second, std::nullopt);
  EXPECT_EQ(cache.get_connection(P, "metadata-new", B).second->commit_sha, "new");

  // Once settled, what is remembered is what was read last.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cache.get_connection(P, "rewritten", B).second->commit_sha, "two");
    EXPECT_EQ(cache.get_connection(P, "republished", B).second->commit_sha, "b-sha");
    EXPECT_EQ(cache.get_connection(P, "metadata-new", B).second->commit_sha, "new");
  }
  // The pointer goes back to a snapshot whose entry was retired when index-b.db was published, so
  // the lookup must open index-a.db again.
  publication::publish_atomically(index("republished"), "index-a.db");
  EXPECT_EQ(marker(*cache.get_connection(P, "republished", B).first), "a");
}

}  // namespace
}  // namespace tavrin::store_access
