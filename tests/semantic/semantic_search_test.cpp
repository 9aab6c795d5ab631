// Hybrid search over real vector tables (SemanticStore in a temporary data directory) with a
// deterministic encoder: the answer object and its key order, limits, the missing table, the
// identity mismatch with its warning and the kept query models; then the lexical and symbol legs
// over a repository indexed by the real index run, served by a real zoekt web server.
#include "tavrin/semantic/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "search/search_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/test_model.h"
#include "support/tools.h"
#include "tavrin/chunker/chunker.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"

namespace tavrin::semantic {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TempDir;
using Strings = std::vector<std::string>;

const std::string MODEL = "acme/test-encoder";

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A chunk of the table; its vector is the encoding of `vector_text` by the test's model.
struct ChunkSpec {
  std::string path;
  int64_t start = 1;
  int64_t end = 1;
  std::string symbol;
  std::string content;
  std::string vector_text;
};

class SemanticSearch : public ::testing::Test {
 protected:
  SemanticSearch()
      : model_({.model_name = MODEL, .revision = "r1", .query_prefix = "q: ", .doc_prefix = "d: "},
               testing::deterministic_loader(16, &loads_)) {}

  TableIdentity identity() const { return {MODEL, "r1", "q: ", "d: ", chunker::CONTENT_FORMAT}; }

  // Rows whose vectors are the model's query encodings of their `vector_text`, so that a search for
  // that text finds the row at distance 0.
  void write_table(const std::string& slug, const std::vector<ChunkSpec>& chunks,
                   const std::optional<TableIdentity>& as = std::nullopt) {
    const TableIdentity id = as.value_or(identity());
    std::vector<Row> rows;
    for (const ChunkSpec& c : chunks) {
      rows.push_back(Row{.chunk_id = std::string(32, 'a'),
                         .content_hash = hash::sha256_hex(c.content),
                         .file_hash = hash::sha256_hex(c.path),
                         .file_path = c.path,
                         .start_line = c.start,
                         .end_line = c.end,
                         .symbol_name = c.symbol,
                         .language = "python",
                         .content = c.content,
                         .vector = model_.embed_query(c.vector_text),
                         .model_name = id.model_name,
                         .model_revision = id.model_revision,
                         .query_prefix = id.query_prefix,
                         .doc_prefix = id.doc_prefix,
                         .content_format = id.content_format});
    }
    SemanticStore(config::lancedb_dir(data_.path())).overwrite(slug, rows);
  }

  Json search(const std::string& slug, const std::string& query, int64_t limit = 10, SearchOptions options = {}) {
    options.root = data_.path();
    if (!options.model) options.model = &model_;
    return semantic_search(slug, query, limit, options);
  }

  TempDir data_{"tavrin-semsearch-"};
  std::atomic<int> loads_{0};
  embeddings::EmbeddingModel model_;
};

std::vector<ChunkSpec> twelve_chunks() {
  std::vector<ChunkSpec> chunks;
  for (int i = 0; i < 12; ++i) {
    chunks.push_back({.path = "pkg/m" + std::to_string(i) + ".py", .start = 1, .end = 9,
                      .symbol = i % 2 ? "fn" + std::to_string(i) : "", .content = "body " + std::to_string(i),
                      .vector_text = "topic " + std::to_string(i)});
  }
  return chunks;
}

// Without a table the advice is what builds one: a reindex where the configured model is installed,
// else the semantic offer's install advice (no index run builds a table without the model).
TEST_F(SemanticSearch, WithoutATableTheSearchSaysWhatBuildsOne) {
  const fs::path installed = data_.path() / "installed-model";
  fs::create_directories(installed);
  testing::write_file(installed / "config.json", "{}");
  testing::write_file(installed / "model.safetensors", "");
  const fs::path absent = data_.path() / "absent-model";
  struct Case {
    std::string model_name;
    std::string advice;
  };
  for (const Case& c : std::vector<Case>{
           {installed.string(), "run tavrin reindex demo"},
           {MODEL, embeddings::INSTALL_HINT},
           {absent.string(), "semantic search requires the embedding model \u2014 the model directory '" +
                                 absent.string() + "' does not exist"},
       }) {
    SCOPED_TRACE(c.model_name);
    embeddings::EmbeddingModel model({.model_name = c.model_name, .query_prefix = "q: ", .doc_prefix = "d: "},
                                     testing::deterministic_loader(16, &loads_));
    try {
      search("demo", "anything", 10, {.model = &model});
      ADD_FAILURE() << "no error";
    } catch (const NoSemanticIndexError& e) {
      EXPECT_EQ(std::string(e.what()), "no semantic index for demo \u2014 " + c.advice);
    }
  }
  EXPECT_EQ(loads_, 0);  // nothing embedded
}

TEST_F(SemanticSearch, AVectorOnlyAnswerHasItsKeysInOrderAndTheNearestChunkFirst) {
  write_table("demo", twelve_chunks());
  const Json answer = search("demo", "topic 7");
  EXPECT_EQ(keys_of(answer), (Strings{"query", "results", "total"}));
  EXPECT_EQ(answer["query"], "topic 7");
  ASSERT_EQ(answer["results"].size(), 10u);
  EXPECT_EQ(answer["total"], 10);
  const Json& first = answer["results"][0];
  EXPECT_EQ(keys_of(first),
            (Strings{"repo", "filePath", "startLine", "endLine", "symbolName", "content", "score", "sources"}));
  EXPECT_EQ(first["repo"], "demo");
  EXPECT_EQ(first["filePath"], "pkg/m7.py");
  EXPECT_EQ(first["startLine"], 1);
  EXPECT_EQ(first["endLine"], 9);
  EXPECT_EQ(first["symbolName"], "fn7");
  EXPECT_EQ(first["content"], "body 7");
  EXPECT_EQ(first["score"].get<double>(), 1.0 / 61);
  for (const Json& r : answer["results"]) EXPECT_EQ(r["sources"], Json::array({"vector"}));
  // A chunk stored without a symbol name answers null.
  const Json answer2 = search("demo", "topic 4");
  EXPECT_EQ(answer2["results"][0]["filePath"], "pkg/m4.py");
  EXPECT_TRUE(answer2["results"][0]["symbolName"].is_null());
}

TEST_F(SemanticSearch, TheLimitCutsTheFusedList) {
  write_table("demo", twelve_chunks());
  struct Case {
    int64_t limit;
    size_t expected;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{100, 12}}) {
    const Json answer = search("demo", "topic 3", c.limit);
    EXPECT_EQ(answer["results"].size(), c.expected) << c.limit;
    EXPECT_EQ(answer["total"], c.expected) << c.limit;
    EXPECT_EQ(answer["query"], "topic 3");
  }
  // A negative limit drops nothing from the end: it is refused with the range that is accepted.
  for (const int64_t limit : {-1, -12, -100}) {
    try {
      search("demo", "topic 3", limit);
      ADD_FAILURE() << "no error for limit " << limit;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "limit must be 0 or more, got " + std::to_string(limit) +
                                           ": it is how many of the best results are kept (0 keeps none, and no "
                                           "search has more than 70)");
    }
  }
}

TEST_F(SemanticSearch, ATableOfAnotherSetupIsQueriedWithItsOwnIdentityAndSaysSo) {
  TableIdentity stored = identity();
  stored.content_format = 1;
  stored.query_prefix = "";
  write_table("demo", twelve_chunks(), stored);

  std::optional<TableIdentity> asked;
  std::atomic<int> other_loads{0};
  auto factory = [&](const TableIdentity& id) {
    asked = id;
    return std::make_shared<embeddings::EmbeddingModel>(
        embeddings::ModelOptions{.model_name = id.model_name, .revision = id.model_revision,
                                 .query_prefix = id.query_prefix, .doc_prefix = id.doc_prefix},
        testing::deterministic_loader(16, &other_loads));
  };
  const Json answer = search("demo", "topic 5", 10, {.query_model_factory = factory});
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, stored);
  EXPECT_EQ(other_loads, 1);
  EXPECT_EQ(answer["warning"],
            "configured embedding model acme/test-encoder@r1 (prefixes 'q: '/'d: ', content format " +
                std::to_string(chunker::CONTENT_FORMAT) + ") differs from "
            "the index's acme/test-encoder@r1 (prefixes ''/'d: ', content format 1); queried with the index's "
            "\u2014 the configured model is not installed, so no index run can migrate the table (" +
                embeddings::INSTALL_HINT + ")");
  EXPECT_EQ(keys_of(answer), (Strings{"query", "results", "total", "warning"}));
  // The rows were written as the configured model's query encodings with prefix "q: "; the table's
  // model encodes without it, so "q: topic 5" is what finds the chunk now.
  const Json again = search("demo", "q: topic 5", 1, {.query_model_factory = factory});
  EXPECT_EQ(again["results"][0]["filePath"], "pkg/m5.py");
}

TEST_F(SemanticSearch, ModelsForOtherSetupsAreKeptOncePerSetupAndNeverDownloaded) {
  const TableIdentity a{"nobody/absent-model", "r1", "", "", 2};
  const auto first = query_model_for(a);
  EXPECT_EQ(query_model_for(a), first);
  EXPECT_EQ(query_model_for({"nobody/absent-model", "r1", "", "", 1}), first);  // same model setup
  EXPECT_NE(query_model_for({"nobody/absent-model", "r1", "x", "", 2}), first);

  // The table's model is not installed: the search fails as missing semantic support, and nothing
  // was fetched or created under the models directory.
  testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", data_.path().string());
  write_table("demo", twelve_chunks(), a);
  EXPECT_THROW(search("demo", "topic 1"), embeddings::SemanticExtraMissingError);
  EXPECT_FALSE(fs::exists(config::models_dir(data_.path()) / "nobody--absent-model"));
}

TEST_F(SemanticSearch, AModelOutsideThePrefixMapWarnsWithThePrefixNoteAlone) {
  embeddings::EmbeddingModel unlisted({.model_name = MODEL, .revision = "r1"}, testing::deterministic_loader(16));
  ASSERT_TRUE(unlisted.prefix_warning().has_value()) << "TAVRIN_EMBEDDING_*_PREFIX set in the environment?";
  write_table("demo", twelve_chunks(), TableIdentity{MODEL, "r1", "", "", chunker::CONTENT_FORMAT});
  const Json answer = search("demo", "topic 1", 10, {.model = &unlisted});
  EXPECT_EQ(answer["warning"], *unlisted.prefix_warning());
}

// The lexical and symbol legs over two repositories whose slugs share a prefix, indexed by the
// real index run (zoekt shards, and SCIP data where scip-python is installed).
class HybridLegs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::index_tools_installed() || !testing::find_tool("zoekt-webserver")) return;
    data_ = new TempDir("tavrin-hybrid-legs-");
    api_ = new testing::GitRepo();
    gateway_ = new testing::GitRepo();
    api_->write("dates.py",
                "import re\n\n\n"
                "def parse_date(text):\n"
                "    match = re.search(r'(\\d{4})-(\\d{2})-(\\d{2})', text)\n"
                "    return match.groups() if match else None\n\n\n"
                "def unrelated():\n"
                "    return 'calendar_marker'\n");
    api_->write("notes.txt", "calendar_marker lives in the api notes\n");
    // One file defines functions named after a common word of the question below; another holds
    // its rarer words once, in a comment.
    api_->write("lint.py",
                "def check(item):\n    return check_name(item)\n\n\n"
                "def check_name(name):\n    return check_all([name])\n\n\n"
                "def check_all(names):\n    return all(check(n) for n in names)\n");
    api_->write("globbing.py",
                "def translate(pat):\n    # whether a name matches a shell wildcard pattern\n    return pat\n");
    api_->add_all();
    api_->commit("api");
    gateway_->write("gateway_only.py", "def route():\n    return 'calendar_marker'\n");
    gateway_->add_all();
    gateway_->commit("gateway");
    scip_ = testing::find_tool("scip-python") && testing::find_tool("scip");
    testing::index_into(api_->path(), "api", data_->path(), {.scip = scip_});
    testing::index_into(gateway_->path(), "api-gateway", data_->path());
  }
  static void TearDownTestSuite() {
    delete api_;
    delete gateway_;
    delete data_;
    api_ = gateway_ = nullptr;
    data_ = nullptr;
  }
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
    lifecycle_.emplace(config::zoekt_dir(data_->path()), data_->path(),
                       search::LifecycleOptions{.port = testing::free_port(), .binary = {webserver.string()},
                                                .health_timeout_seconds = 10.0});
    url_ = lifecycle_->ensure_running();
    // The table: the two definitions of dates.py, vectors of the deterministic test model.
    std::vector<Row> rows;
    for (const auto& [start, end, symbol, text] :
         std::vector<std::tuple<int64_t, int64_t, std::string, std::string>>{
             {4, 6, "parse_date", "def parse_date(text):"}, {9, 10, "unrelated", "def unrelated():"}}) {
      rows.push_back(Row{.chunk_id = std::string(32, 'b'), .content_hash = hash::sha256_hex(text),
                         .file_hash = "f", .file_path = "dates.py", .start_line = start, .end_line = end,
                         .symbol_name = symbol, .language = "python", .content = text,
                         .vector = model_.embed_query(text), .model_name = MODEL, .model_revision = "r1",
                         .query_prefix = "", .doc_prefix = "", .content_format = chunker::CONTENT_FORMAT});
    }
    SemanticStore(config::lancedb_dir(data_->path())).overwrite("api", rows);
  }
  void TearDown() override {
    if (lifecycle_) lifecycle_->stop();
  }

  Json search(const std::string& query, SearchOptions options) {
    options.root = data_->path();
    options.model = &model_;
    return semantic_search("api", query, 100, options);
  }

  static TempDir* data_;
  static testing::GitRepo* api_;
  static testing::GitRepo* gateway_;
  static bool scip_;
  std::optional<search::ZoektLifecycle> lifecycle_;
  std::string url_;
  embeddings::EmbeddingModel model_{{.model_name = MODEL, .revision = "r1", .query_prefix = "", .doc_prefix = ""},
                                    testing::deterministic_loader(16)};
};

TempDir* HybridLegs::data_ = nullptr;
testing::GitRepo* HybridLegs::api_ = nullptr;
testing::GitRepo* HybridLegs::gateway_ = nullptr;
bool HybridLegs::scip_ = false;

std::vector<std::string> paths_of(const Json& answer) {
  std::vector<std::string> paths;
  for (const Json& r : answer["results"]) paths.push_back(r["filePath"]);
  return paths;
}

TEST_F(HybridLegs, ZoektLinesFoldIntoChunksOrStandAloneAndNeverComeFromAnotherRepository) {
  const Json answer = search("where is the calendar_marker returned", {.zoekt_base_url = url_});
  // The line inside unrelated() credits its chunk; the notes line stands alone with its text.
  bool chunk_credited = false;
  bool lone_line = false;
  for (const Json& r : answer["results"]) {
    EXPECT_NE(r["filePath"], "gateway_only.py") << answer.dump();
    if (r["symbolName"] == "unrelated")
      chunk_credited = r["sources"] == Json::array({"vector", "zoekt"});
    if (r["filePath"] == "notes.txt") {
      lone_line = r["sources"] == Json::array({"zoekt"}) && r["symbolName"].is_null() &&
                  r["content"] == "calendar_marker lives in the api notes\n" && r["startLine"] == r["endLine"];
    }
  }
  EXPECT_TRUE(chunk_credited) << answer.dump(2);
  EXPECT_TRUE(lone_line) << answer.dump(2);
}

// zoekt answers a match of a file's name as a line match without a line: it points nowhere, so it
// is no result of its own (as line 0, with the path as its text) nor credits a chunk.
TEST_F(HybridLegs, FileNameMatchesAreLeftOut) {
  for (const std::string query : {"globbing", "notes", "dates"}) {
    const Json answer = search(query, {.zoekt_base_url = url_});
    for (const Json& r : answer["results"]) {
      EXPECT_GE(r["startLine"].get<int64_t>(), 1) << query << ": " << answer.dump(2);
      EXPECT_NE(r["content"], r["filePath"]) << query << ": " << answer.dump(2);
    }
  }
}

// A question without searchable words is refused before anything is searched; short code words
// and words of other scripts are searchable.
TEST_F(HybridLegs, AQueryWithoutSearchableWordsIsRefused) {
  for (const std::string query : {"", "   ", "how does the", "what is it?", "-- ."}) {
    try {
      search(query, {.zoekt_base_url = url_});
      ADD_FAILURE() << "answered: " << query;
    } catch (const NoSearchableWordsError& e) {
      EXPECT_EQ(std::string(e.what()), name_finder::NO_SEARCHABLE_WORDS);
    }
  }
  for (const std::string query : {"io", "where is the calendar_marker", "\xE6\x97\xA5\xE4\xBB\x98"}) {
    EXPECT_NO_THROW(search(query, {.zoekt_base_url = url_})) << query;
  }
}

TEST_F(HybridLegs, AQuestionsRareWordsOutrankARepeatedCommonOne) {
  const Json answer = search("check whether a name matches a shell wildcard pattern", {.zoekt_base_url = url_});
  // Neither file is in the vector table: their lines stand alone, in zoekt's order.
  std::vector<std::string> lexical;
  for (const Json& r : answer["results"])
    if (r["sources"] == Json::array({"zoekt"})) lexical.push_back(r["filePath"]);
  ASSERT_FALSE(lexical.empty()) << answer.dump(2);
  EXPECT_EQ(lexical.front(), "globbing.py") << answer.dump(2);
}

TEST_F(HybridLegs, WithZoektDownTheAnswerIsTheVectorOnlyOne) {
  const Json without = search("calendar_marker notes", {});
  const Json down = search("calendar_marker notes", {.zoekt_base_url = "http://127.0.0.1:" +
                                                                         std::to_string(testing::free_port())});
  EXPECT_EQ(down, without);
  EXPECT_EQ(paths_of(without), (Strings{"dates.py", "dates.py"}));
}

TEST_F(HybridLegs, TheSymbolLegAddsDefinitionsAndFailsSoftOnASnapshotWithoutSymbols) {
  query::QueryService service(config::new_connection_cache(data_->path()));
  const sqlite::ConnectionPtr snapshot = service.connection("api");
  if (scip_) {
    const Json answer = search("where is parse_date", {.scip_conn = snapshot.get()});
    bool symbol_credit = false;
    for (const Json& r : answer["results"])
      if (r["symbolName"] == "parse_date") symbol_credit = r["sources"] == Json::array({"vector", "symbol"});
    EXPECT_TRUE(symbol_credit) << answer.dump(2);
  }
  // A connection to a database without any snapshot table: the symbol leg drops out silently.
  const auto empty = sqlite::Connection::open(data_->path() / "empty.db");
  EXPECT_EQ(search("parse date", {.scip_conn = empty.get()}), search("parse date", {}));
  if (!scip_) GTEST_SKIP() << "scip-python is not installed (run ./setup.sh): the symbol credit was not checked";
}

}  // namespace
}  // namespace tavrin::semantic
