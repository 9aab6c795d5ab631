// The syntax build with one extraction worker and with eight gives the same database, to the byte,
// the same report and the same on_parsed calls, cold and with reuse of a previous snapshot.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;

namespace {

// A source file of `language` declaring a few things named after `n`; every 13th one has a
// syntax error, so that partial files are part of the mix.
std::string source(const std::string& language, int n, int version = 0) {
  const std::string k = std::to_string(n);
  const std::string v = std::to_string(version);
  std::string s;
  if (language == "py") {
    s = "class C" + k + ":\n    def m" + v + "(self):\n        return " + k + "\n\n\ndef f" + k + "():\n    pass\n";
    if (n % 13 == 0) s += "def broken(:\n    pass\n";
  } else if (language == "go") {
    s = "package p" + std::to_string(n % 5) + "\n\ntype T" + k + " struct{ x int }\n\nfunc (t T" + k + ") M" + v +
        "() int { return t.x }\n\nfunc F" + k + "() {}\n";
    if (n % 13 == 0) s += "func broken( {\n";
  } else if (language == "js") {
    s = "export class C" + k + " {\n  m" + v + "() { return " + k + "; }\n}\nfunction f" + k + "() {}\n";
  } else if (language == "ts") {
    s = "export interface I" + k + " { x: number }\nexport class C" + k + " {\n  m" + v +
        "(): number { return " + k + "; }\n}\n";
  } else if (language == "java") {
    s = "package p;\n\npublic class C" + k + " {\n  int m" + v + "() { return " + k + "; }\n  class Inner {}\n}\n";
  } else if (language == "c") {
    s = "struct S" + k + " { int x; };\n\nint f" + k + "_" + v + "(void) { return " + k + "; }\n";
  } else if (language == "cpp") {
    s = "namespace n" + k + " {\nclass C {\n public:\n  int m" + v + "() { return " + k + "; }\n};\n}  // namespace\n";
  } else if (language == "rs") {
    s = "pub struct S" + k + ";\n\nimpl S" + k + " {\n    pub fn m" + v + "(&self) -> i32 { " + k + " }\n}\n\nfn f" + k +
        "() {}\n";
  } else if (language == "rb") {
    s = "module M" + k + "\n  class C\n    def m" + v + "\n      " + k + "\n    end\n  end\nend\n";
  }
  return s;
}

const std::vector<std::string> LANGUAGES = {"py", "go", "js", "ts", "java", "c", "cpp", "rs", "rb"};

std::string path_of(const std::string& language, int n) {
  return "src/" + language + "/d" + std::to_string(n % 4) + "/f" + std::to_string(n) + "." + language;
}

// Several hundred files in nine languages, with every kind of entry the build tells apart.
void populate(GitRepo& repo) {
  for (const std::string& language : LANGUAGES) {
    for (int n = 0; n < 36; ++n) repo.write(path_of(language, n), source(language, n));
  }
  repo.write("bad.py", "x = '\xff\xfe'\n");                                   // not UTF-8: failed
  repo.write("big.go", "package big\n" + std::string(sb::MAX_SOURCE_BYTES, '/'));  // oversized: skipped
  repo.write("notes.txt", "not code\n");                                       // unsupported
  repo.write("empty.rs", "");
  repo.symlink("bad.py", "link.py");                                           // out of scope
  repo.add_all();
  repo.add_gitlink("vendor/sub", "0123456789abcdef0123456789abcdef01234567");
  repo.commit("first");
}

struct Call {
  std::string path;
  std::string bytes;
  std::string tree;
  std::thread::id thread;
  bool operator==(const Call&) const = default;
};

struct Outcome {
  sb::SyntaxBuildReport report;
  std::vector<Call> calls;
};

Outcome build(const fs::path& db, const sb::SourceManifest& manifest, size_t workers, Connection* previous,
              const std::set<std::string, std::less<>>& parse_for) {
  tavrin::syntax::ParserPool pool;
  Outcome out;
  auto record = [&](const sb::CapturedFile& f, std::string_view bytes, const tavrin::syntax::Tree& tree) {
    out.calls.push_back({f.file_path, std::string(bytes), tree.root_node().to_sexp(), std::this_thread::get_id()});
  };
  out.report = sb::build_snapshot_builder(
      db, manifest,
      {.pool = pool, .previous = previous, .parse_for = parse_for, .on_parsed = record, .parse_workers = workers});
  return out;
}

std::vector<std::vector<tavrin::sqlite::Value>> rows(const fs::path& db, const std::string& table) {
  auto conn = Connection::open_immutable(db);
  return conn->query("SELECT rowid, * FROM " + table + " ORDER BY rowid");
}

// Same rows with the same ids in the same order, and the same file to the byte.
void expect_same_database(const fs::path& one, const fs::path& eight) {
  EXPECT_EQ(rows(one, "syntax_files"), rows(eight, "syntax_files"));
  EXPECT_EQ(rows(one, "syntax_symbols"), rows(eight, "syntax_symbols"));
  EXPECT_TRUE(tavrin::testing::read_file(one) == tavrin::testing::read_file(eight))
      << one << " and " << eight << " differ";
}

}  // namespace

TEST(ParallelBuild, EightWorkersWriteWhatOneWrites) {
  GitRepo repo;
  TempDir scratch;
  populate(repo);
  const sb::SourceManifest manifest = sb::capture_sources(repo.path(), scratch / "copies");
  ASSERT_GT(manifest.files.size(), 300u);

  // Selected files spread over the manifest, a failed one and out-of-scope ones included.
  std::set<std::string, std::less<>> parse_for = {"bad.py", "big.go", "notes.txt", "link.py", "empty.rs"};
  for (const std::string& language : LANGUAGES) parse_for.insert(path_of(language, 7));

  const Outcome one = build(scratch / "one.db", manifest, 1, nullptr, parse_for);
  const Outcome eight = build(scratch / "eight.db", manifest, 8, nullptr, parse_for);
  EXPECT_EQ(one.report, eight.report);
  EXPECT_EQ(one.report.counts.failed, 1);
  EXPECT_EQ(one.report.counts.skipped, 1);
  EXPECT_EQ(one.report.counts.unsupported, 1);
  EXPECT_GE(one.report.counts.partial, 2);
  EXPECT_EQ(one.report.counts.parsed + one.report.counts.partial, 9 * 36 + 1);
  expect_same_database(scratch / "one.db", scratch / "eight.db");
  EXPECT_GT(rows(scratch / "eight.db", "syntax_symbols").size(), 9u * 36u * 2u);

  // on_parsed: the selected extracted files, in manifest order, on the calling thread.
  EXPECT_EQ(one.calls, eight.calls);
  ASSERT_EQ(eight.calls.size(), 11u);  // nine languages, bad.py and empty.rs
  std::vector<std::string> expected_order;
  for (const sb::CapturedFile& f : manifest.files) {
    if (f.source_path && parse_for.contains(f.file_path)) expected_order.push_back(f.file_path);
  }
  std::vector<std::string> order;
  for (const Call& c : eight.calls) {
    order.push_back(c.path);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(order, expected_order);

  // Reuse: some files changed, one added, one removed; the rest come forward from the previous
  // snapshot whichever the worker count.
  for (const std::string& language : LANGUAGES) {
    for (int n = 0; n < 36; n += 5) repo.write(path_of(language, n), source(language, n, 1));
  }
  repo.write("bad.py", "fixed = 1\n");
  repo.write("src/py/new.py", "def added():\n    pass\n");
  repo.remove(path_of("go", 3));
  repo.add_all();
  repo.commit("second");
  const sb::SourceManifest changed = sb::capture_sources(repo.path(), scratch / "copies2");
  auto previous = Connection::open_immutable(scratch / "one.db");
  const Outcome reuse_one = build(scratch / "reuse-one.db", changed, 1, previous.get(), parse_for);
  const Outcome reuse_eight = build(scratch / "reuse-eight.db", changed, 8, previous.get(), parse_for);
  EXPECT_EQ(reuse_one.report, reuse_eight.report);
  // 36 files per language minus the 8 changed in each, minus the removed go file, plus empty.rs.
  EXPECT_EQ(reuse_eight.report.reused_files, 9 * (36 - 8) - 1 + 1);
  EXPECT_EQ(reuse_eight.report.counts.failed, 0);
  expect_same_database(scratch / "reuse-one.db", scratch / "reuse-eight.db");
  EXPECT_EQ(reuse_one.calls, reuse_eight.calls);
  EXPECT_EQ(reuse_eight.calls.size(), 11u);

  // Every worker count in between gives the same file too.
  for (size_t workers : {2u, 3u, 0u}) {
    const fs::path db = scratch / ("reuse-" + std::to_string(workers) + ".db");
    const Outcome other = build(db, changed, workers, previous.get(), parse_for);
    EXPECT_EQ(other.report, reuse_one.report);
    expect_same_database(scratch / "reuse-one.db", db);
  }
}
