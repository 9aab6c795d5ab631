// Smoke tests of the external programs that setup.sh installs: each one runs and tells its
// version, zoekt builds a shard of a real repository, and a SCIP indexer's output converts into the
// SQLite tables the system reads. A test whose tool is absent is skipped and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/sqlite.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

process::RunResult run_tool(const std::vector<std::string>& argv,
                            const std::optional<fs::path>& cwd = std::nullopt) {
  process::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::milliseconds(180'000);
  return process::run(argv, options);
}

std::string describe(const process::RunResult& r) {
  return "exit " + std::to_string(r.returncode) + "\nstdout:\n" + r.stdout_text() + "\nstderr:\n" +
         r.stderr_text();
}

// Runs `tool flag` and returns everything it printed; the exit status must be 0.
std::string version_output(const fs::path& tool, const std::string& flag) {
  const auto r = run_tool({tool.string(), flag});
  EXPECT_EQ(r.returncode, 0) << describe(r);
  return r.stdout_text() + r.stderr_text();
}

// The first "vX.Y.Z" or "X.Y.Z" in the text, as the system's version check reads it.
std::optional<std::tuple<int, int, int>> parse_version(const std::string& text) {
  static const std::regex re(R"(v?(\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return std::make_tuple(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
}

TEST(ExternalTools, ZoektGitIndexAnswersItsVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "zoekt-git-index");
  EXPECT_NE(version_output(tool, "-version").find("zoekt-git-index version"), std::string::npos);
}

TEST(ExternalTools, ZoektWebserverAnswersItsVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "zoekt-webserver");
  EXPECT_NE(version_output(tool, "-version").find("zoekt-webserver version"), std::string::npos);
}

TEST(ExternalTools, ScipIsAtLeastTheMinimumVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "scip");
  const std::string out = version_output(tool, "--version");
  ASSERT_NE(out.find("scip version v"), std::string::npos) << out;
  const auto version = parse_version(out);
  ASSERT_TRUE(version.has_value()) << out;
  EXPECT_GE(*version, std::make_tuple(0, 9, 0)) << out;
}

TEST(ExternalTools, ScipTypescriptAnswersItsVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "scip-typescript");
  const std::string out = version_output(tool, "--version");
  EXPECT_TRUE(parse_version(out).has_value()) << out;
}

TEST(ExternalTools, ScipPythonAnswersItsVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "scip-python");
  const std::string out = version_output(tool, "--version");
  EXPECT_TRUE(parse_version(out).has_value()) << out;
}

TEST(ExternalTools, ScipJavaAnswersItsVersion) {
  TAVRIN_REQUIRE_TOOL(tool, "scip-java");
  const std::string out = version_output(tool, "--version");
  EXPECT_TRUE(parse_version(out).has_value()) << out;
}

// The way an index run calls it: the repository's zoekt name pinned in git configuration, then a
// full, non-incremental build without submodules.
TEST(ExternalTools, ZoektGitIndexWritesAShardForATinyRepository) {
  TAVRIN_REQUIRE_TOOL(tool, "zoekt-git-index");
  GitRepo repo;
  repo.write("main.go", "package main\n\nfunc main() { println(\"needle_alpha\") }\n");
  repo.write("docs/notes.txt", "needle_beta\n");
  repo.add({"main.go", "docs/notes.txt"});
  repo.commit("two files");
  repo.git({"config", "zoekt.name", "tiny-repo"});
  TempDir shards;

  const auto r = run_tool({tool.string(), "-index", shards.path().string(), "-incremental=false",
                           "-submodules=false", repo.path().string()},
                          repo.path());
  ASSERT_EQ(r.returncode, 0) << describe(r);
  EXPECT_NE(r.stderr_text().find("attempting to index 2 total files"), std::string::npos) << describe(r);

  std::vector<std::string> shard_names;
  for (const auto& entry : fs::directory_iterator(shards.path())) {
    if (entry.path().extension() == ".zoekt") shard_names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(shard_names.size(), 1u) << describe(r);
  EXPECT_EQ(shard_names[0].rfind("tiny-repo_v", 0), 0u) << shard_names[0];
  EXPECT_GT(fs::file_size(shards / shard_names[0]), 0u);
}

// zoekt-git-index runs ctags by the name `universal-ctags`; where the system installs it under
// another name (Debian's `ctags-universal`), the tools directory provides that name, and a build
// that requires ctags succeeds with only the tools directory and the system directories on PATH.
TEST(ExternalTools, ZoektFindsUniversalCtagsForSymbolData) {
  TAVRIN_REQUIRE_TOOL(tool, "zoekt-git-index");
  if (!testing::find_tool("universal-ctags") && !testing::find_tool("ctags-universal")) {
    GTEST_SKIP() << testing::tool_missing_message("universal-ctags");
  }
  const std::optional<fs::path> bin = testing::tools_bin_dir();
  ASSERT_TRUE(bin.has_value());
  GitRepo repo;
  repo.write("lib.py", "def describe_thing(x):\n    return x\n");
  repo.add({"lib.py"});
  repo.commit("one file");
  repo.git({"config", "zoekt.name", "ctags-repo"});
  TempDir shards;
  process::RunOptions options;
  options.cwd = repo.path();
  options.timeout = std::chrono::milliseconds(180'000);
  options.env = process::current_environment();
  (*options.env)["PATH"] = bin->string() + ":/usr/bin:/bin";
  (*options.env).erase("CTAGS_COMMAND");
  const auto r = process::run({tool.string(), "-require_ctags", "-index", shards.path().string(),
                               "-incremental=false", repo.path().string()},
                              options);
  EXPECT_EQ(r.returncode, 0) << describe(r);
}

// Runs `scip expt-convert` on an index and opens the database it writes.
sqlite::ConnectionPtr convert(const fs::path& scip, const fs::path& index, const fs::path& db) {
  const auto r = run_tool({scip.string(), "expt-convert", "--output", db.string(), index.string()});
  EXPECT_EQ(r.returncode, 0) << describe(r);
  EXPECT_TRUE(fs::exists(db)) << describe(r);
  return sqlite::Connection::open(db, {.read_only = true});
}

std::vector<std::string> document_paths(sqlite::Connection& db) {
  std::vector<std::string> paths;
  auto stmt = db.prepare("SELECT relative_path FROM documents ORDER BY relative_path");
  while (stmt.step()) paths.push_back(stmt.column_text(0));
  return paths;
}

// A Python project indexed the way an index run does it (in the repository, output to a scratch
// directory), converted to SQLite: both files are documents, and the subclass keeps its
// relationship to the base class (zstd-compressed, as the query layer decodes it).
TEST(ExternalTools, ScipPythonIndexConvertsToSqliteWithRelationships) {
  TAVRIN_REQUIRE_TOOL(indexer, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  GitRepo repo;
  repo.write("shapes/base.py", "class Shape:\n    def area(self):\n        return 0\n");
  repo.write("shapes/square.py",
             "from shapes.base import Shape\n\n\nclass Square(Shape):\n"
             "    def __init__(self, side):\n        self.side = side\n\n"
             "    def area(self):\n        return self.side * self.side\n");
  repo.add({"shapes/base.py", "shapes/square.py"});
  repo.commit("two modules");
  TempDir scratch;

  const auto r = run_tool({indexer.string(), "index", "--output", (scratch / "index.scip").string()}, repo.path());
  ASSERT_EQ(r.returncode, 0) << describe(r);
  auto db = convert(scip, scratch / "index.scip", scratch / "index.db");
  ASSERT_TRUE(sqlite::table_exists(*db, "documents"));
  EXPECT_EQ(document_paths(*db), (std::vector<std::string>{"shapes/base.py", "shapes/square.py"}));

  auto stmt = db->prepare("SELECT relationships FROM global_symbols WHERE symbol LIKE '%/Square#'");
  ASSERT_TRUE(stmt.step()) << "no global symbol for Square";
  ASSERT_FALSE(stmt.is_null(0)) << "scip expt-convert left Square's relationships empty";
  EXPECT_EQ(stmt.column_blob(0).bytes.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
}

// scip-python gives a class named in an annotation above its own definition (under `from
// __future__ import annotations`) a definition but no SymbolInformation anywhere in the index. The
// converter still converts it, with a row for the class, and two conversions of one index are alike.
TEST(ExternalTools, ScipConvertsADefinitionWithoutSymbolInformation) {
  TAVRIN_REQUIRE_TOOL(indexer, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  GitRepo repo;
  repo.write("src/pkg/__init__.py", "");
  repo.write("src/pkg/shapes.py",
             "from __future__ import annotations\n\n\nclass Registry:\n"
             "    def __init__(self, owner: Shape) -> None:\n        self.owner = owner\n\n\n"
             "class Shape:\n    def area(self) -> int:\n        return 1\n");
  repo.add({"src/pkg/__init__.py", "src/pkg/shapes.py"});
  repo.commit("a class annotated before its definition");
  TempDir scratch;

  const auto r = run_tool({indexer.string(), "index", "--output", (scratch / "index.scip").string()}, repo.path());
  ASSERT_EQ(r.returncode, 0) << describe(r);
  std::vector<std::string> rows[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path db_path = scratch / ("index" + std::to_string(i) + ".db");
    auto db = convert(scip, scratch / "index.scip", db_path);
    auto stmt = db->prepare("SELECT id || ' ' || symbol FROM global_symbols ORDER BY id");
    while (stmt.step()) rows[i].push_back(stmt.column_text(0));
    auto shape = db->prepare(
        "SELECT count(*) FROM defn_enclosing_ranges d JOIN global_symbols g ON g.id = d.symbol_id "
        "WHERE g.symbol LIKE '%/Shape#'");
    ASSERT_TRUE(shape.step());
    EXPECT_EQ(shape.column_int(0), 1) << "no definition range for Shape";
  }
  EXPECT_EQ(rows[0], rows[1]);
}

TEST(ExternalTools, ScipTypescriptIndexConvertsToSqlite) {
  TAVRIN_REQUIRE_TOOL(indexer, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  GitRepo repo;
  repo.write("tsconfig.json", R"({"compilerOptions": {"strict": true}, "include": ["src"]})");
  repo.write("src/shape.ts", "export interface Shape {\n  area(): number;\n}\n");
  repo.write("src/square.ts",
             "import { Shape } from \"./shape\";\n\nexport class Square implements Shape {\n"
             "  constructor(private side: number) {}\n  area(): number {\n    return this.side * this.side;\n  }\n}\n");
  repo.add({"tsconfig.json", "src/shape.ts", "src/square.ts"});
  repo.commit("two modules");
  TempDir scratch;

  const auto r = run_tool({indexer.string(), "index", "--output", (scratch / "index.scip").string()}, repo.path());
  ASSERT_EQ(r.returncode, 0) << describe(r);
  auto db = convert(scip, scratch / "index.scip", scratch / "index.db");
  ASSERT_TRUE(sqlite::table_exists(*db, "documents"));
  EXPECT_EQ(document_paths(*db), (std::vector<std::string>{"src/shape.ts", "src/square.ts"}));
  EXPECT_GT(std::get<int64_t>(*db->scalar("SELECT count(*) FROM chunks")), 0);
}

}  // namespace
}  // namespace tavrin
