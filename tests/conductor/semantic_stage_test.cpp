// The semantic stage inside index runs: report lines, the finish half's failure lines, and whole
// runs with the real test model (in this process and through the `tavrin` program): first build,
// unchanged and edited re-index, identity change, no admissible file, --no-semantic, a missing
// model, a broken model, and a run killed while it completes the stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "conductor/cli_harness.h"
#include "conductor/run_support.h"
#include "support/small_disk.h"
#include "support/test_model.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/registry.h"
#include "tavrin/semantic/detail.h"
#include "tavrin/server/status_tools.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;
using namespace tavrin;
using conductor::runtest::RunFixture;
using conductor::runtest::ScopedEnv;
using semantic::Row;

namespace {

std::vector<std::string> report_lines(const semantic::SemanticIndexReport& report) {
  std::vector<std::string> lines;
  conductor::print_semantic_report(report, [&](const std::string& l) { lines.push_back(l); });
  return lines;
}

std::string python_defs(int n, const std::string& tag) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "def " + tag + std::to_string(i) + "(x):\n    \"\"\"Compute step " + std::to_string(i) + " of " + tag +
         ".\"\"\"\n";
    for (int k = 0; k < 40; ++k) s += "    x = x * " + std::to_string(k + 2) + " - " + std::to_string(i) + "\n";
    s += "    return x\n\n\n";
  }
  return s;
}

void write_repo(const tavrin::testing::GitRepo& repo, int files = 4) {
  for (int i = 0; i < files; ++i) repo.write("src/m" + std::to_string(i) + ".py", python_defs(2, "m" + std::to_string(i)));
  repo.write("cmd/main.go", "package main\n\nfunc main() {}\n");
  repo.write("README.md", "# readme\n");
  repo.add_all();
  repo.commit();
}

std::vector<Row> table_rows(const fs::path& data, const std::string& slug) {
  semantic::detail::clear_version_cache();
  std::vector<Row> out;
  for (auto& g : semantic::SemanticStore(config::lancedb_dir(data)).rows_by_path(slug)) {
    out.insert(out.end(), g.rows.begin(), g.rows.end());
  }
  return out;
}

std::set<std::string> chunk_ids(const std::vector<Row>& rows) {
  std::set<std::string> out;
  for (const Row& r : rows) out.insert(r.chunk_id);
  return out;
}

// The process-wide model of this test program is the installed test model, when there is one.
class TestModelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto dir = tavrin::testing::test_model_dir()) ::setenv("TAVRIN_EMBEDDING_MODEL", dir->c_str(), 1);
  }
};
const auto* const test_model_environment = ::testing::AddGlobalTestEnvironment(new TestModelEnvironment);

}  // namespace

TEST(SemanticReportLines, AsPrinted) {
  using semantic::SemanticIndexReport;
  struct Case {
    SemanticIndexReport report;
    std::vector<std::string> lines;
  } cases[] = {
      {{.rows = 10, .files = 3, .truncated = 0}, {"semantic: 10 chunks from 3 files"}},
      {{.rows = 0, .files = 0, .truncated = std::nullopt},
       {"semantic: 0 chunks from 0 files", "semantic: could not measure truncation"}},
      {{.rows = 5,
        .files = 2,
        .skipped = {{"gen.py", "banner:@generated"}, {"min.ts", "long-line:6001"}},
        .truncated = 2,
        .token_stats = semantic::TokenStats{.p50 = 40, .p90 = 300, .max = 512},
        .prefix_warning = "embedding model x is not in the known-prefix map"},
       {"semantic: 5 chunks from 2 files", "semantic: skipped gen.py (banner:@generated)",
        "semantic: skipped min.ts (long-line:6001)", "semantic: chunk tokens p50=40 p90=300 max=512",
        "warning: embedding model x is not in the known-prefix map",
        "warning: 2 chunks exceeded the model's token limit and were truncated"}},
      {{.rows = 1, .files = 1, .truncated = 0, .prefix_warning = ""}, {"semantic: 1 chunks from 1 files"}},
  };
  for (const Case& c : cases) EXPECT_EQ(report_lines(c.report), c.lines);
}

TEST(SemanticFinishStage, FailuresBecomeOneLineAndTheTableStays) {
  tavrin::testing::GitRepo repo;
  tavrin::testing::TempDir data;
  repo.write("a.py", python_defs(1, "a"));
  repo.add_all();
  repo.commit();
  struct Case {
    const char* what;
    std::function<std::unique_ptr<embeddings::Encoder>()> load;
    std::string line;
  } cases[] = {
      {"support missing", [] () -> std::unique_ptr<embeddings::Encoder> { throw embeddings::SemanticExtraMissingError(); },
       "semantic indexing skipped \xE2\x80\x94 " + embeddings::INSTALL_HINT},
      {"encoder failure", [] () -> std::unique_ptr<embeddings::Encoder> { throw embeddings::ModelLoadError("weights are damaged"); },
       "warning: semantic indexing failed (index still published): weights are damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    embeddings::EmbeddingModel model({.model_name = "org/m", .revision = "1"},
                                     [&](const embeddings::ModelIdentity&) { return c.load(); });
    semantic::SemanticWork work = semantic::prepare_semantic(
        repo.path(), "repo", {.root = data.path(), .model = &model, .include_prefixes = {}, .manifest = nullptr});
    semantic::PreparedChunks prepared;
    // A prepared entry cut from other bytes is noted before the stage runs.
    prepared["a.py"] = chunker::chunk_file("a.py", "def a():\n    pass\n", "other-hash", "python");
    std::vector<std::string> lines;
    syntax::ParserPool pool;
    EXPECT_FALSE(conductor::finish_semantic_stage(work, prepared, pool, [&](const std::string& l) { lines.push_back(l); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"debug: semantic: discarding prepared chunks for a.py \xE2\x80\x94 file hash "
                                               "changed between syntax capture and semantic finish; re-chunking from source",
                                               c.line}));
    EXPECT_EQ(semantic::SemanticStore(config::lancedb_dir(data.path())).table_identity("repo"), std::nullopt);
  }
}

class SemanticIndexRun : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    model_ = tavrin::testing::test_model_dir();
    if (!model_) GTEST_SKIP() << tavrin::testing::test_model_missing_message();
    TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  }
  std::optional<fs::path> model_;
};

TEST_F(SemanticIndexRun, BuildsReusesAndReencodesOnlyWhatChanged) {
  tavrin::testing::GitRepo repo;
  write_repo(repo);
  const auto first = conductor::index_repo(repo.path(), options());
  ASSERT_TRUE(first.semantic_ok);
  ASSERT_TRUE(first.semantic_report.has_value());
  const std::vector<Row> built = table_rows(root(), first.slug);
  EXPECT_EQ(first.semantic_report->files, 5);
  EXPECT_EQ(first.semantic_report->rows, static_cast<int64_t>(built.size()));
  EXPECT_EQ(first.semantic_report->encoded, static_cast<int64_t>(built.size()));
  std::set<std::string> files;
  for (const Row& r : built) {
    files.insert(r.file_path);
    EXPECT_EQ(r.vector.size(), 384u);
    EXPECT_EQ(r.model_name, model_->string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"cmd/main.go", "src/m0.py", "src/m1.py", "src/m2.py", "src/m3.py"}));
  {
    registry::Registry reg(config::registry_path(root()));
    EXPECT_TRUE(reg.get(first.slug)->semantic_indexed_at.has_value());
  }

  // Nothing changed: nothing is encoded, and the token line describes the same published table.
  auto token_lines = [&] {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [](auto& l) { return l.starts_with("semantic: chunk tokens"); });
    return out;
  };
  const std::vector<std::string> first_token_lines = token_lines();
  ASSERT_EQ(first_token_lines.size(), 1u);
  lines.clear();
  const auto again = conductor::index_repo(repo.path(), options());
  EXPECT_EQ(again.semantic_report->encoded, 0);
  EXPECT_EQ(table_rows(root(), first.slug), built);
  EXPECT_EQ(token_lines(), first_token_lines);

  // One function of one file changes: only that chunk is encoded; every other file keeps its rows.
  std::string m1 = python_defs(2, "m1");
  m1.replace(m1.find("Compute step 1"), 14, "Compute STEP 1");
  repo.write("src/m1.py", m1);
  repo.add_all();
  repo.commit();
  const auto edited = conductor::index_repo(repo.path(), options());
  EXPECT_EQ(edited.semantic_report->encoded, 1);
  const std::vector<Row> after = table_rows(root(), first.slug);
  const std::set<std::string> before_ids = chunk_ids(built);
  for (const Row& r : after) {
    if (r.file_path != "src/m1.py") {
      EXPECT_TRUE(before_ids.contains(r.chunk_id)) << r.file_path;
    }
  }
}

// Go source as dense as a command library's: short identifiers, punctuation and string literals,
// which the model's tokenizer cuts into many more tokens than four characters each.
std::string dense_go(int functions) {
  std::string s = "package cmd\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n\n";
  for (int i = 0; i < functions; ++i) {
    const std::string n = std::to_string(i);
    s += "func (c *Command) flag" + n + "(args []string) (*Command, []string, error) {\n";
    for (int k = 0; k < 6; ++k) {
      s += "\tif c.HasParent() && len(args) > " + std::to_string(k) + " && !strings.HasPrefix(args[" + std::to_string(k) +
           "], \"--\") {\n\t\treturn nil, args, fmt.Errorf(\"unknown flag: %q (%d/%d)\", args[0], " + n + ", " +
           std::to_string(k) + ")\n\t}\n";
    }
    s += "\treturn c, args[1:], nil\n}\n\n";
  }
  s += "func commandNameMatches(s string, t string) bool {\n\treturn strings.EqualFold(s, t)\n}\n";
  return s;
}

// A TypeScript module whose public API is exported beside an unexported helper, and a Python class
// split per member whose members are decorated or hold nested functions.
std::string exported_ts() {
  return "import { track } from './dep'\n\n"
         "export function ref(value) {\n  return createRef(value, false)\n}\n\n"
         "function createRef(raw, shallow) {\n  return new RefImpl(raw, shallow)\n}\n\n"
         "export function unref(r) {\n  return isRef(r) ? r.value : r\n}\n\n"
         "export default class RefImpl {\n  constructor(value) {\n    this._value = value\n  }\n}\n";
}
std::string decorated_class() {
  std::string s = "class Client:\n";
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    s += "    @contextmanager\n    def session_" + n + "(self):\n        def generate():\n"
         "            yield self.open_session(" + n + ")\n        return generate()\n\n";
  }
  return s;
}

// all-MiniLM-L6-v2 encodes 512 tokens of a chunk; dense code exceeds the estimate of four
// characters a token. Chunks are sized by the model's own tokenizer: none is cut, and every line
// of a definition (Python) and of a whole file (Go) lies inside the part the model reads. Exported
// declarations are chunked, and a class member once, under its own name.
TEST_F(SemanticIndexRun, EveryDefinitionAndEveryLineReachesTheModel) {
  tavrin::testing::GitRepo repo;
  std::string source = "def long_one(x):\n";
  for (int k = 0; k < 100; ++k) source += "    x = x * " + std::to_string(k + 2) + " - 1\n";
  source += "    return x\n\n\ndef short_one(x):\n";
  for (int k = 0; k < 40; ++k) source += "    x = x + " + std::to_string(k) + "\n";
  source += "    return x\n";
  const std::string go = dense_go(24);
  repo.write("calc.py", source);
  repo.write("command.go", go);
  repo.write("ref.ts", exported_ts());
  repo.write("client.py", decorated_class());
  repo.add_all();
  repo.commit();
  const auto outcome = conductor::index_repo(repo.path(), options());
  ASSERT_TRUE(outcome.semantic_report.has_value());
  EXPECT_EQ(outcome.semantic_report->truncated, 0);

  embeddings::EmbeddingModel model({.model_name = model_->string()});
  const std::size_t limit = model.token_limit();
  std::map<std::string, std::set<int64_t>> embedded;
  const std::vector<Row> rows = table_rows(root(), outcome.slug);
  for (const Row& row : rows) {
    EXPECT_LE(model.count_tokens(row.content), limit) << row.file_path << ":" << row.start_line << "-" << row.end_line;
    for (int64_t line = row.start_line; line <= row.end_line; ++line) embedded[row.file_path].insert(line);
    if (row.file_path != "client.py") continue;
    EXPECT_NE(row.symbol_name, "generate");
    for (const Row& other : rows) {
      EXPECT_FALSE(&other != &row && other.file_path == row.file_path && other.start_line <= row.start_line &&
                   row.end_line <= other.end_line)
          << row.start_line << "-" << row.end_line << " inside " << other.start_line << "-" << other.end_line;
    }
  }
  const std::vector<std::string> ts_lines = text::splitlines(exported_ts());
  for (size_t k = 0; k < ts_lines.size(); ++k) {
    if (!ts_lines[k].starts_with("export ")) continue;
    EXPECT_TRUE(embedded["ref.ts"].contains(static_cast<int64_t>(k) + 1)) << ts_lines[k];
  }
  const auto expect_lines = [&](const std::string& path, int64_t first, int64_t last) {
    for (int64_t line = first; line <= last; ++line) EXPECT_TRUE(embedded[path].contains(line)) << path << ":" << line;
  };
  expect_lines("calc.py", 1, static_cast<int64_t>(text::splitlines(source).size()));
  expect_lines("command.go", 1, static_cast<int64_t>(text::splitlines(go).size()));
}

TEST_F(SemanticIndexRun, NoAdmissibleFileAndNoSemanticLeaveNoTable) {
  tavrin::testing::GitRepo repo;
  repo.write("README.md", "# only prose\n");
  repo.write("web/app.js", "console.log(1)\n");
  repo.add_all();
  repo.commit();
  const auto run = conductor::index_repo(repo.path(), options());
  EXPECT_TRUE(run.semantic_ok);
  EXPECT_EQ(run.semantic_report->rows, 0);
  EXPECT_FALSE(fs::exists(config::lancedb_dir(root()) / (run.slug + ".lance")));
  registry::Registry reg(config::registry_path(root()));
  EXPECT_FALSE(reg.get(run.slug)->semantic_indexed_at.has_value());

  tavrin::testing::GitRepo other;
  write_repo(other, 1);
  lines.clear();
  conductor::IndexOptions o = options();
  o.semantic = false;
  const auto off = conductor::index_repo(other.path(), o);
  EXPECT_FALSE(off.semantic_ok);
  EXPECT_EQ(off.status, "indexed");
  EXPECT_FALSE(fs::exists(config::lancedb_dir(root()) / (off.slug + ".lance")));
  for (const auto& l : lines) EXPECT_EQ(l.find("semantic"), std::string::npos) << l;
}

TEST_F(SemanticIndexRun, ATableThatCannotBeReadIsRebuiltByTheNextRun) {
  tavrin::testing::GitRepo repo;
  write_repo(repo, 1);
  const fs::path table = config::lancedb_dir(root()) / (config::repo_slug(repo.path().filename().string()) + ".lance");
  const auto live_version = [&] { return table / tavrin::testing::read_file(table / "CURRENT"); };
  struct Case {
    const char* damage;
    std::function<void()> apply;
    std::string detail;
  };
  const Case cases[] = {
      {"vectors.f32 cut short", [&] { fs::resize_file(live_version() / "vectors.f32", 1000); },
       " does not hold a vector matrix"},
      {"rows.db overwritten",
       [&] {
         const fs::path rows = live_version() / "rows.db";
         tavrin::testing::write_file(rows, std::string(fs::file_size(rows), '\x5a'));
       },
       "file is not a database"},
      {"CURRENT naming a missing version", [&] { tavrin::testing::write_file(table / "CURRENT", "v-0123456789abcdef"); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    semantic::detail::clear_version_cache();
    const auto built = conductor::index_repo(repo.path(), options());
    ASSERT_TRUE(built.semantic_ok);
    const std::vector<Row> before = table_rows(root(), built.slug);
    ASSERT_FALSE(before.empty());
    c.apply();
    semantic::detail::clear_version_cache();
    EXPECT_THROW(semantic::SemanticStore(config::lancedb_dir(root())).table_identity(built.slug),
                 semantic::DamagedTableError);

    lines.clear();
    const auto healed = conductor::index_repo(repo.path(), options());
    ASSERT_TRUE(healed.semantic_ok) << ::testing::PrintToString(lines);
    // Nothing of the damaged table is reused: every chunk is encoded again.
    EXPECT_EQ(healed.semantic_report->encoded, static_cast<int64_t>(before.size()));
    const std::vector<Row> after = table_rows(root(), built.slug);
    EXPECT_EQ(after.size(), before.size());
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("warning: semantic: the vector table ");
    });
    ASSERT_NE(warning, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_THAT(*warning, ::testing::StartsWith("warning: semantic: the vector table " + table.string() + " is damaged ("));
    EXPECT_THAT(*warning, ::testing::HasSubstr(c.detail));
    EXPECT_THAT(*warning, ::testing::EndsWith(") \xE2\x80\x94 rebuilding it from scratch"));
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("warning: semantic indexing failed")) << l;
    semantic::SemanticStore store(config::lancedb_dir(root()));
    EXPECT_EQ(store.search(built.slug, after[1].vector, 1).at(0).row.chunk_id, after[1].chunk_id);
  }
}

// Through the program: each run its own process, so each reads the model settings anew.
class SemanticCli : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = tavrin::testing::test_model_dir();
    if (!model_) GTEST_SKIP() << tavrin::testing::test_model_missing_message();
    if (!tavrin::testing::find_tool("zoekt-git-index")) GTEST_SKIP() << tavrin::testing::tool_missing_message("zoekt-git-index");
    env_ = clitest::cli_env(data_.path() / "data");
    env_["TAVRIN_EMBEDDING_MODEL"] = model_->string();
    env_.erase("TAVRIN_EMBEDDING_DOC_PREFIX");
    env_.erase("TAVRIN_EMBEDDING_QUERY_PREFIX");
  }
  clitest::Outcome index(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"index", repo_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return clitest::run_tavrin(args, env_);
  }
  std::vector<Row> rows() { return table_rows(data_.path() / "data", slug()); }
  std::string slug() const { return config::repo_slug(repo_.path().filename().string()); }

  tavrin::testing::TempDir data_;
  tavrin::testing::GitRepo repo_;
  std::optional<fs::path> model_;
  process::Environment env_;
};

TEST_F(SemanticCli, AChangedIdentityReencodesEverything) {
  write_repo(repo_, 2);
  ASSERT_EQ(index().code, 0);
  const std::set<std::string> first = chunk_ids(rows());
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(index().code, 0);
  EXPECT_EQ(chunk_ids(rows()), first);  // carried
  env_["TAVRIN_EMBEDDING_DOC_PREFIX"] = "passage: ";
  const auto changed = index();
  ASSERT_EQ(changed.code, 0) << clitest::describe(changed);
  const std::vector<Row> now = rows();
  for (const Row& r : now) {
    EXPECT_FALSE(first.contains(r.chunk_id));
    EXPECT_EQ(r.doc_prefix, "passage: ");
  }
  const auto status = clitest::run_tavrin({"status", slug()}, env_);
  EXPECT_NE(status.out.find("semantic: 20"), std::string::npos) << clitest::describe(status);
}

TEST_F(SemanticCli, AMissingOrBrokenModelStillPublishes) {
  write_repo(repo_, 1);
  // A broken model: the test model's files with damaged weights.
  const fs::path broken = data_.path() / "broken-model";
  fs::copy(*model_, broken, fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(broken)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".safetensors") || name.ends_with(".bin")) tavrin::testing::write_file(e.path(), "not weights");
  }
  const fs::path empty = data_.path() / "empty-model";
  fs::create_directories(empty);
  const std::string skipped = "semantic indexing skipped \xE2\x80\x94 the embedding model directory ";
  struct Case {
    std::string model;
    std::string line;
  } cases[] = {
      {(data_.path() / "no-such-model").string(),
       skipped + text::quote_literal((data_.path() / "no-such-model").string()) +
           " set in TAVRIN_EMBEDDING_MODEL does not exist\n"},
      {empty.string(), skipped + text::quote_literal(empty.string()) +
                           " set in TAVRIN_EMBEDDING_MODEL holds no embedding model (config.json with "
                           "model.safetensors or pytorch_model.bin)\n"},
      {broken.string(), "warning: semantic indexing failed (index still published): "},
  };
  for (const Case& c : cases) {
    env_["TAVRIN_EMBEDDING_MODEL"] = c.model;
    const auto run = index();
    EXPECT_EQ(run.code, 0) << clitest::describe(run);
    EXPECT_EQ(run.out, "indexed " + slug() + "\n");
    EXPECT_EQ(clitest::count_of(run.err, c.line), 1u) << clitest::describe(run);
    EXPECT_EQ(run.err.find("download"), std::string::npos) << clitest::describe(run);
    EXPECT_TRUE(rows().empty());
  }
  const auto status = clitest::run_tavrin({"status", slug()}, env_);
  EXPECT_NE(status.out.find("semantic: -"), std::string::npos) << clitest::describe(status);
  const json::Json answer = [&] {
    ScopedEnv data("TAVRIN_DATA_DIR", (data_.path() / "data").string());
    return server::get_index_status(slug(), std::nullopt);
  }();
  EXPECT_EQ(answer["capabilities"]["semantic"]["available"], false) << answer.dump();
}

// A vector table that does not fit on its disk: the run still publishes, and its warning names the
// device's lack of space, as every stage does, with the recovery, which works once space is freed.
TEST_F(SemanticCli, AFullDiskIsNamedWithTheRecovery) {
  tavrin::testing::SmallDisk disk(data_.path() / "data" / "lancedb", "8k");
  if (!disk.mounted()) GTEST_SKIP() << tavrin::testing::SmallDisk::NEEDS_ROOT;
  write_repo(repo_, 2);
  const auto run = index();
  EXPECT_EQ(run.code, 0) << clitest::describe(run);
  EXPECT_EQ(run.out, "indexed " + slug() + "\n");
  const std::string table = (data_.path() / "data" / "lancedb" / (slug() + ".lance")).string();
  const std::string line = [&] {
    for (const std::string& l : clitest::lines_of(run.err)) {
      if (l.starts_with("warning: semantic indexing failed")) return l;
    }
    return std::string();
  }();
  EXPECT_TRUE(line.starts_with("warning: semantic indexing failed (index still published): No space left on device: '" +
                               table))
      << clitest::describe(run);
  EXPECT_TRUE(line.ends_with(" \xE2\x80\x94 free space on the full disk, then `tavrin reindex " + slug() +
                             " --semantic`"))
      << line;
  EXPECT_TRUE(rows().empty());

  ASSERT_TRUE(disk.resize("64m"));
  const auto again = clitest::run_tavrin({"reindex", slug(), "--semantic"}, env_);
  EXPECT_EQ(again.code, 0) << clitest::describe(again);
  EXPECT_FALSE(rows().empty());
}

TEST_F(SemanticCli, AKilledRunLeavesThePreviousTableWholeAndSearchable) {
  constexpr int FILES = 16;
  for (int i = 0; i < FILES; ++i) repo_.write("src/f" + std::to_string(i) + ".py", python_defs(2, "f" + std::to_string(i)));
  repo_.add_all();
  repo_.commit();
  ASSERT_EQ(index().code, 0);
  const std::vector<Row> before = rows();
  ASSERT_GE(before.size(), size_t(FILES));
  // Every file changes, so the next run encodes everything again.
  for (int i = 0; i < FILES; ++i) repo_.write("src/f" + std::to_string(i) + ".py", python_defs(2, "g" + std::to_string(i)));
  repo_.add_all();
  repo_.commit();

  // The zoekt shards are written (into the run's staging directory) just before the semantic
  // completion starts.
  const fs::path zoekt = data_.path() / "data" / ".zoekt";
  auto shard_times = [&] {
    std::map<std::string, fs::file_time_type> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(zoekt, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".zoekt") out[it->path().string()] = fs::last_write_time(it->path(), ec);
    }
    return out;
  };
  const auto shards_before = shard_times();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::string> args = {clitest::tavrin_binary().string(), "index", repo_.path().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool completing = false;
  while (!completing && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, nullptr, WNOHANG) == child) FAIL() << "the run ended before it could be killed";
    const auto now = shard_times();
    completing = !now.empty() && now != shards_before;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the encoding
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run finished before the kill";
  EXPECT_TRUE(completing);

  EXPECT_EQ(rows(), before);
  semantic::SemanticStore store(data_.path() / "data" / "lancedb");
  EXPECT_EQ(store.search(slug(), before[3].vector, 5).at(0).row.chunk_id, before[3].chunk_id);
  ASSERT_EQ(index().code, 0);
  EXPECT_NE(rows(), before);
}
