/*
 * Exercises the build that turns a captured source manifest into a syntax database, from fresh
 * builds through reuse of an earlier database to the sealed snapshot. Control runs from a git
 * working tree to capture_sources, which copies file contents and fills the manifest, and then to
 * build_snapshot_builder, which works from those copies and writes syntax_files and
 * syntax_symbols. A test that edits the repository has to call recapture() before building, since
 * the build doesn't look at the working tree. An earlier database is passed as a raw pointer, so
 * its connection has to stay open through the call.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;
using tavrin::sqlite::Value;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;

namespace {

// Two top-level declarations and one nested method, which give three symbol rows. The last line of
// hello ends at column 16, a value the SCIP range in the sealed build test depends on.
const std::string A_PY = "class Greeter:\n    def hello(self):\n        return 1\n\n\ndef main():\n    pass\n";
// The raw 0xff byte sits at offset 5, after the four bytes of `x = ` and the quote, and can't
// occur in UTF-8. Extraction therefore fails on decoding, while a parser working on bytes still
// yields a tree.
const std::string BAD_PY = "x = '\xff'\n";
const std::string BROKEN_PY = "def broken(:\n    pass\n";

int64_t count(Connection& db, const std::string& sql) { return std::get<int64_t>(db.query(sql)[0][0]); }

std::vector<std::vector<Value>> all_rows(Connection& db, const std::string& table, const std::string& order) {
  return db.query("SELECT * FROM " + table + " ORDER BY " + order);
}

// A repository with every kind of entry the build distinguishes.
struct Fixture {
  GitRepo repo;
  TempDir scratch;
  sb::SourceManifest manifest;
  tavrin::syntax::ParserPool pool;

  Fixture() {
    repo.write("a.py", A_PY);
    repo.write("bad.py", BAD_PY);
    repo.write("broken.py", BROKEN_PY);
    repo.write("empty.py", "");
    repo.write("notes.txt", "hello\n");
    // One byte above the inclusive limit, the smallest size that is skipped. The entry stays in
    // scope and counts as skipped, unlike the link and the submodule.
    repo.write("big.py", std::string(sb::MAX_SOURCE_BYTES + 1, '#'));
    repo.symlink("a.py", "link.py");
    repo.add_all();
    repo.add_gitlink("vendor/sub", "0123456789abcdef0123456789abcdef01234567");
    repo.commit();
    recapture();
  }
  // Copies are numbered and go to the same directory again, so a manifest kept from an earlier
  // capture would point at the new bytes. Replacing the member keeps paths and hashes in step.
  void recapture() { manifest = sb::capture_sources(repo.path(), scratch.path() / "copies"); }
  fs::path db(const std::string& name) const { return scratch.path() / name; }
};

}  // namespace

TEST(BuildSnapshot, RowsCountsAndStates) {
  Fixture fx;
  const sb::SyntaxBuildReport report = sb::build_snapshot_builder(fx.db("syntax.db"), fx.manifest, {.pool = fx.pool});
  // Of eight entries six are in scope: a.py and empty.py parse, broken.py is partial, bad.py
  // fails, big.py is skipped and notes.txt is unsupported. link.py and vendor/sub are out of
  // scope, so skipped is 1 and not 3.
  EXPECT_EQ(report, (sb::SyntaxBuildReport{.counts = {.parsed = 2, .partial = 1, .failed = 1, .skipped = 1, .unsupported = 1},
                                           .reused_files = 0}));

  auto db = Connection::open(fx.db("syntax.db"));
  const std::string identity = tavrin::syntax::grammar_identity("python");
  const auto rows = db->query(
      "SELECT file_path, language, file_hash IS NOT NULL, parser_identity, in_scope, state, reason, scip_outline, "
      "scip_definition FROM syntax_files ORDER BY file_path");
  // The trailing zeros are scip_outline and scip_definition: a fresh build has no SCIP data to set
  // them from. hashed is the 0 or 1 that SQLite gives for IS NOT NULL, which keeps digests out of
  // the table.
  auto row = [](std::string path, Value lang, int64_t hashed, Value ident, int64_t in_scope, std::string state,
                Value reason) {
    return std::vector<Value>{path, lang, hashed, ident, in_scope, state, reason, int64_t{0}, int64_t{0}};
  };
  // A parser identity goes with a stored hash: files that reached extraction have both, even when
  // it failed, and the others have neither. Reuse matches on this pair.
  const std::vector<std::vector<Value>> expected = {
      row("a.py", std::string("python"), 1, identity, 1, "parsed", nullptr),
      row("bad.py", std::string("python"), 1, identity, 1, "failed",
          std::string("'utf-8' codec can't decode byte 0xff in position 5: invalid start byte")),
      row("big.py", std::string("python"), 0, nullptr, 1, "skipped", std::string("file exceeds 1 MiB syntax limit")),
      row("broken.py", std::string("python"), 1, identity, 1, "partial",
          std::string("grammar produced error or missing nodes")),
      row("empty.py", std::string("python"), 1, identity, 1, "parsed", nullptr),
      row("link.py", nullptr, 0, nullptr, 0, "skipped", std::string("symlink")),
      row("notes.txt", nullptr, 0, nullptr, 1, "unsupported", std::string("unsupported extension")),
      row("vendor/sub", nullptr, 0, nullptr, 0, "skipped", std::string("submodule")),
  };
  EXPECT_EQ(rows, expected);

  // Declarations of a.py, with parent links; none for the empty or failed files.
  const auto decls = db->query("SELECT file_path, name, qualified_name, kind, parent_symbol IS NOT NULL FROM syntax_symbols "
                               "WHERE file_path = 'a.py' ORDER BY selection_start_byte");
  const std::vector<std::vector<Value>> expected_decls = {
      {std::string("a.py"), std::string("Greeter"), std::string("Greeter"), std::string("TYPE"), int64_t{0}},
      {std::string("a.py"), std::string("hello"), std::string("Greeter.hello"), std::string("METHOD"), int64_t{1}},
      {std::string("a.py"), std::string("main"), std::string("main"), std::string("METHOD"), int64_t{0}},
  };
  EXPECT_EQ(decls, expected_decls);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_symbols WHERE file_path IN ('empty.py', 'bad.py')"), 0);
  // The table exists but stays empty until finalize_snapshot writes the snapshot's row.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM tavrin_snapshot"), 0);
  // The counts are exactly the in-scope rows per state.
  EXPECT_EQ(sb::detail::coverage_counts_from_syntax_files(*db), report.counts);
}

TEST(BuildSnapshot, ReuseOfUnchangedAndChangedFiles) {
  Fixture fx;
  const auto first = sb::build_snapshot_builder(fx.db("first.db"), fx.manifest, {.pool = fx.pool});

  // Unchanged tree: every extracted file comes forward, failed and partial ones included.
  auto previous = Connection::open_immutable(fx.db("first.db"));
  const auto second = sb::build_snapshot_builder(fx.db("second.db"), fx.manifest, {.pool = fx.pool, .previous = previous.get()});
  EXPECT_EQ(second.counts, first.counts);
  // a.py, bad.py, broken.py and empty.py have a hash to match. big.py has none, so it isn't
  // counted as reused although its row comes out the same.
  EXPECT_EQ(second.reused_files, 4);
  auto a = Connection::open(fx.db("first.db"));
  auto b = Connection::open(fx.db("second.db"));
  EXPECT_EQ(all_rows(*a, "syntax_files", "file_path"), all_rows(*b, "syntax_files", "file_path"));
  EXPECT_EQ(all_rows(*a, "syntax_symbols", "symbol"), all_rows(*b, "syntax_symbols", "symbol"));

  // One changed file is extracted again; the rest come forward.
  fx.repo.write("a.py", A_PY + "\n\ndef extra():\n    pass\n");
  // bad.py becomes valid Python, which moves it from failed to parsed: with a.py and empty.py that
  // makes three.
  fx.repo.write("bad.py", "fixed = 1\n");
  fx.recapture();
  auto prev2 = Connection::open_immutable(fx.db("second.db"));
  const auto third = sb::build_snapshot_builder(fx.db("third.db"), fx.manifest, {.pool = fx.pool, .previous = prev2.get()});
  EXPECT_EQ(third.reused_files, 2);  // broken.py, empty.py
  EXPECT_EQ(third.counts, (sb::CoverageCounts{.parsed = 3, .partial = 1, .failed = 0, .skipped = 1, .unsupported = 1}));
  auto c = Connection::open(fx.db("third.db"));
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM syntax_symbols WHERE name = 'extra'"), 1);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM syntax_symbols WHERE file_path = 'a.py'"), 4);
}

TEST(BuildSnapshot, ReuseWhereFileNamesHoldUriCharacters) {
  // The previous snapshot is read by URI: '?', '%' and '#' in its path or the new one's must not
  // cut or change the name.
  Fixture fx;
  // Read as a URI without escaping, '?' would start the query, '%41' would turn into 'A' and '#'
  // would start a fragment, each leading to another file.
  const fs::path dir = fx.db("odd ?x=1 %41 #frag");
  fs::create_directories(dir);
  const auto first = sb::build_snapshot_builder(dir / "first?.db", fx.manifest, {.pool = fx.pool});
  EXPECT_EQ(first.reused_files, 0);
  auto previous = Connection::open_immutable(dir / "first?.db");
  const auto second =
      sb::build_snapshot_builder(dir / "second#%20.db", fx.manifest, {.pool = fx.pool, .previous = previous.get()});
  EXPECT_EQ(second.reused_files, 4);
  auto a = Connection::open(dir / "first?.db");
  auto b = Connection::open(dir / "second#%20.db");
  EXPECT_EQ(all_rows(*a, "syntax_symbols", "symbol"), all_rows(*b, "syntax_symbols", "symbol"));
  // A name cut at '#' would have created this file.
  EXPECT_FALSE(fs::exists(dir / "second"));
}

TEST(BuildSnapshot, NoReuseWithoutMatchingHashAndIdentity) {
  Fixture fx;
  sb::build_snapshot_builder(fx.db("first.db"), fx.manifest, {.pool = fx.pool});
  {
    auto db = Connection::open(fx.db("first.db"));
    // Another grammar identity for a.py, another hash for broken.py, a row for empty.py without
    // any identity (as manifest-only rows are written).
    db->exec("UPDATE syntax_files SET parser_identity = 'other' WHERE file_path = 'a.py'");
    db->exec("UPDATE syntax_files SET file_hash = 'other' WHERE file_path = 'broken.py'");
    db->exec("UPDATE syntax_files SET parser_identity = NULL WHERE file_path = 'empty.py'");
  }
  auto previous = Connection::open(fx.db("first.db"));
  const auto report = sb::build_snapshot_builder(fx.db("second.db"), fx.manifest, {.pool = fx.pool, .previous = previous.get()});
  EXPECT_EQ(report.reused_files, 1);  // bad.py only
  // A reused failure still counts as failed, as reuse carries the state along with the row.
  EXPECT_EQ(report.counts.failed, 1);

  // A previous snapshot without syntax tables (legacy) reuses nothing.
  const fs::path legacy = fx.db("legacy.db");
  tavrin::testing::write_converter_db(legacy, {});
  auto legacy_conn = Connection::open(legacy);
  EXPECT_EQ(sb::build_snapshot_builder(fx.db("third.db"), fx.manifest, {.pool = fx.pool, .previous = legacy_conn.get()})
                .reused_files,
            0);
}

TEST(BuildSnapshot, CallbackGetsSelectedFilesInOrder) {
  Fixture fx;
  struct Call {
    std::string path;
    std::string bytes;
    std::string root_type;
  };
  std::vector<Call> calls;
  // bytes is a view and tree a reference, so what the assertions need is copied out during the
  // call.
  auto record = [&](const sb::CapturedFile& f, std::string_view bytes, const tavrin::syntax::Tree& tree) {
    calls.push_back({f.file_path, std::string(bytes), std::string(tree.root_node().type())});
  };
  // big.py, link.py, notes.txt and vendor/sub are asked for but never parsed, so they bring no
  // call. broken.py and empty.py are parsed but left out here, so they bring none either.
  const std::set<std::string, std::less<>> parse_for = {"a.py", "bad.py", "big.py", "link.py", "notes.txt", "vendor/sub"};
  sb::build_snapshot_builder(fx.db("first.db"), fx.manifest,
                             {.pool = fx.pool, .parse_for = parse_for, .on_parsed = record});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "a.py");
  EXPECT_EQ(calls[0].bytes, A_PY);
  EXPECT_EQ(calls[0].root_type, "module");
  EXPECT_EQ(calls[1].path, "bad.py");  // failed extraction: a tree parsed from the raw bytes
  EXPECT_EQ(calls[1].bytes, BAD_PY);
  EXPECT_EQ(calls[1].root_type, "module");

  // Reused files are read and parsed only for the callback, failed ones included.
  calls.clear();
  auto previous = Connection::open(fx.db("first.db"));
  const auto report = sb::build_snapshot_builder(
      fx.db("second.db"), fx.manifest,
      {.pool = fx.pool, .previous = previous.get(), .parse_for = parse_for, .on_parsed = record});
  EXPECT_EQ(report.reused_files, 4);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "bad.py");
  EXPECT_EQ(calls[1].root_type, "module");

  // Without a callback a reused file is never read: its copy may be gone.
  fs::remove(*fx.manifest.files[0].source_path);  // a.py
  // The hash in the manifest is enough to match a.py against its earlier row.
  EXPECT_EQ(sb::build_snapshot_builder(fx.db("third.db"), fx.manifest, {.pool = fx.pool, .previous = previous.get()})
                .reused_files,
            4);
  // With the callback asking for it, the missing copy is an error.
  EXPECT_THROW(sb::build_snapshot_builder(fx.db("fourth.db"), fx.manifest,
                                          {.pool = fx.pool, .previous = previous.get(), .parse_for = parse_for,
                                           .on_parsed = record}),
               tavrin::OSError);
}

TEST(BuildSnapshot, FailureLeavesTheEmptySchema) {
  Fixture fx;
  // A callback error in the middle of the manifest.
  auto fail = [](const sb::CapturedFile&, std::string_view, const tavrin::syntax::Tree&) {
    throw tavrin::RuntimeError("chunker failed");
  };
  // a.py, bad.py and big.py come before broken.py, so the build is under way when the callback
  // throws. The exception reaches the caller with its type intact, and the zero counts below show
  // that no earlier row stays behind.
  EXPECT_THROW(sb::build_snapshot_builder(fx.db("syntax.db"), fx.manifest,
                                          {.pool = fx.pool, .parse_for = {"broken.py"}, .on_parsed = fail}),
               tavrin::RuntimeError);
  {
    auto db = Connection::open(fx.db("syntax.db"));
    EXPECT_TRUE(sb::has_syntax_tables(*db));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_files"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_symbols"), 0);
  }
  // A scratch copy that disappeared.
  fs::remove(*fx.manifest.files[0].source_path);
  EXPECT_THROW(sb::build_snapshot_builder(fx.db("syntax.db"), fx.manifest, {.pool = fx.pool}), tavrin::OSError);
  auto db = Connection::open(fx.db("syntax.db"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_files"), 0);
}

TEST(BuildSnapshot, ReplacesAnEarlierDatabaseAndItsJournals) {
  GitRepo repo;
  TempDir scratch;
  tavrin::syntax::ParserPool pool;
  const fs::path path = scratch.path() / "deep" / "dir" / "syntax.db";
  fs::create_directories(path.parent_path());
  {
    auto old = Connection::open(path);
    old->exec("CREATE TABLE leftover (x); INSERT INTO leftover VALUES (1);");
  }
  // Written after the old connection has closed, so SQLite doesn't remove them itself. It ties
  // such side files to a database by name, and leftovers could be taken for part of the new file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) tavrin::testing::write_file(path.string() + suffix, "stale");
  const sb::SourceManifest empty = sb::capture_sources(repo.path(), scratch.path() / "copies");
  const auto report = sb::build_snapshot_builder(path, empty, {.pool = pool});
  EXPECT_EQ(report, sb::SyntaxBuildReport{});
  auto db = Connection::open(path);
  EXPECT_FALSE(sb::detail::has_table(*db, "leftover"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_files"), 0);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

TEST(BuildSnapshot, SealedBuildReadsBackWithItsCounts) {
  Fixture fx;
  sb::build_snapshot_builder(fx.db("syntax.db"), fx.manifest, {.pool = fx.pool});
  const fs::path converted = fx.db("index.db");
  tavrin::testing::write_converter_db(
      converted, {.documents = {{.relative_path = "a.py",
                                 .occurrences = {{.range = {0, 6, 13}, .symbol = "scip-python python p 1 a/Greeter#",
                                                  .symbol_roles = 1, .enclosing_range = {0, 0, 2, 16}}},
                                 .symbols = {{.symbol = "scip-python python p 1 a/Greeter#"}}}}});
  auto conn = Connection::open(converted);
  // The copy comes before finalize_snapshot, which is given no counts and must find the syntax
  // rows in the database it seals.
  sb::copy_syntax_tables(fx.db("syntax.db"), *conn);
  sb::finalize_snapshot(*conn, {.generation = "g", .commit_sha = fx.repo.head(), .published_at = "t",
                                .source_hash = fx.manifest.source_hash, .scip_state = "available"});
  EXPECT_EQ(std::get<std::string>(conn->query("SELECT syntax_counts FROM tavrin_snapshot")[0][0]),
            R"({"parsed": 2, "partial": 1, "failed": 1, "skipped": 1, "unsupported": 1})");
  const sb::SnapshotFacts facts = sb::read_snapshot_facts(*conn);
  EXPECT_EQ(facts.source_hash, fx.manifest.source_hash);
  EXPECT_EQ(facts.commit_sha, fx.repo.head());
  EXPECT_EQ(facts.syntax_counts, (sb::CoverageCounts{2, 1, 1, 1, 1}));
  // The two SCIP flags were 0 in the fresh build; with the converted document for a.py both are
  // now true.
  EXPECT_EQ(sb::file_provider_coverage(*conn, "a.py"), (sb::FileProviderCoverage{"parsed", std::nullopt, true, true}));
  EXPECT_TRUE(sb::find_syntax_symbols(*conn, "Greeter").empty());  // covered by SCIP definitions
  // The syntax row is still stored; the default query merely hides names that SCIP already
  // defines.
  EXPECT_EQ(sb::find_syntax_symbols(*conn, "Greeter", {.uncovered_only = false}).size(), 1u);
}
