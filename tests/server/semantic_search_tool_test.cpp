// semanticSearch through the official MCP client, over repositories indexed by the real index run
// and vector tables of the real test embedding model: a natural-language question finds the
// function that does it with every leg contributing, a repository indexed by the run's own
// semantic stage, the limit, a repository without a table, zoekt unavailable, and two
// repositories whose slugs share a prefix.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "search/search_support.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/test_model.h"
#include "support/tools.h"
#include "tavrin/chunker/chunker.h"
#include "tavrin/common/hash.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/semantic/store.h"

namespace tavrin::servertest {
namespace {

using Keys = std::vector<std::string>;

// FUNCTIONS refers to this text by line number, so adding or removing a line here means correcting
// the ranges there. parse_date returns a Date, which ties the class to the question about dates,
// and every line ends in a newline, as write_table needs.
const char* const TOOLS_PY =
    "import hashlib\n"
    "import re\n"
    "import smtplib\n"
    "\n"
    "\n"
    "class Date:\n"
    "    def __init__(self, year, month, day):\n"
    "        self.year, self.month, self.day = year, month, day\n"
    "\n"
    "\n"
    "def parse_date(text):\n"
    "    \"\"\"Find a calendar date written as YYYY-MM-DD in free text.\"\"\"\n"
    "    match = re.search(r'(\\d{4})-(\\d{2})-(\\d{2})', text)\n"
    "    if match is None:\n"
    "        return None\n"
    "    year, month, day = (int(part) for part in match.groups())\n"
    "    return Date(year, month, day)\n"
    "\n"
    "\n"
    "def send_email(server, sender, recipient, body):\n"
    "    \"\"\"Deliver a message to one recipient through an SMTP relay.\"\"\"\n"
    "    with smtplib.SMTP(server) as relay:\n"
    "        relay.sendmail(sender, [recipient], body)\n"
    "\n"
    "\n"
    "def compute_checksum(path):\n"
    "    \"\"\"SHA-256 of a file's bytes, read in blocks.\"\"\"\n"
    "    digest = hashlib.sha256()\n"
    "    with open(path, 'rb') as handle:\n"
    "        for block in iter(lambda: handle.read(65536), b''):\n"
    "            digest.update(block)\n"
    "    return digest.hexdigest()\n"
    "\n"
    "\n"
    "def resize_image(pixels, width, height):\n"
    "    \"\"\"Scale a grid of pixels to a new width and height by nearest neighbour.\"\"\"\n"
    "    rows = len(pixels)\n"
    "    cols = len(pixels[0])\n"
    "    return [[pixels[r * rows // height][c * cols // width] for c in range(width)] for r in range(height)]\n";

// The chunks of tools.py: one per definition, as the semantic index keeps them.
struct Function {
  std::string name;
  // Line numbers count from 1 and both ends are included: parse_date at 11 to 17 covers seven
  // lines, from its def to its last return.
  int64_t start;
  int64_t end;
};
const std::vector<Function> FUNCTIONS = {{"Date", 6, 8},
                                         {"parse_date", 11, 17},
                                         {"send_email", 20, 23},
                                         {"compute_checksum", 26, 32},
                                         {"resize_image", 35, 39}};

// A repository of small modules, one task each, indexed with the run's own semantic stage.
const std::vector<std::pair<std::string, std::string>> STAGED_FILES = {
    {"dates.py",
     "import re\n\n\ndef parse_date(text):\n    \"\"\"Find a calendar date written as YYYY-MM-DD in free text.\"\"\"\n"
     "    match = re.search(r'(\\d{4})-(\\d{2})-(\\d{2})', text)\n    return match.groups() if match else None\n"},
    {"mail.py",
     "import smtplib\n\n\ndef send_email(server, sender, recipient, body):\n"
     "    \"\"\"Deliver a message to one recipient through an SMTP relay.\"\"\"\n"
     "    with smtplib.SMTP(server) as relay:\n        relay.sendmail(sender, [recipient], body)\n"},
    {"checksum.py",
     "import hashlib\n\n\ndef compute_checksum(path):\n    \"\"\"SHA-256 of a file's bytes, read in blocks.\"\"\"\n"
     "    digest = hashlib.sha256()\n    with open(path, 'rb') as handle:\n"
     "        for block in iter(lambda: handle.read(65536), b''):\n            digest.update(block)\n"
     "    return digest.hexdigest()\n"},
    {"image.py",
     "def resize_image(pixels, width, height):\n"
     "    \"\"\"Scale a grid of pixels to a new width and height by nearest neighbour.\"\"\"\n"
     "    rows, cols = len(pixels), len(pixels[0])\n"
     "    return [[pixels[r * rows // height][c * cols // width] for c in range(width)] for r in range(height)]\n"},
};

// Environment of the server: the tools on PATH, a zoekt port of its own, the test model as the
// configured model with explicit empty prefixes.
std::map<std::string, std::string> server_env(int port, const fs::path& model) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Put in front of the inherited PATH so that the installed indexers and web server are found
  // first.
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  return {{"PATH", path},
          {"TAVRIN_ZOEKT_PORT", std::to_string(port)},
          {"TAVRIN_EMBEDDING_MODEL", model.string()},
          {"TAVRIN_EMBEDDING_QUERY_PREFIX", ""},
          {"TAVRIN_EMBEDDING_DOC_PREFIX", ""}};
}

// Writes the vector table of `slug`: the functions of tools.py (lines of `source`) encoded by the
// real model under the identity the server's configured model has.
void write_table(const fs::path& data, const std::string& slug, const fs::path& model_dir, const std::string& source,
                 const std::string& file, const std::vector<Function>& functions) {
  // Empty prefixes, as in server_env: the identity stored with the rows must equal that of the
  // server's configured model, or answers would carry a mismatch warning.
  embeddings::EmbeddingModel model({.model_name = model_dir.string(), .query_prefix = "", .doc_prefix = ""});
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < source.size()) {
      // `source` must end with a newline, as both callers' sources do: find would otherwise return
      // npos and end + 1 would wrap to 0. For "a\nb\n" the loop takes "a\n" from 0 to 1, then
      // "b\n" from 2 to 3, and stops at 4.
      const size_t end = source.find('\n', start);
      out.push_back(source.substr(start, end - start + 1));
      start = end + 1;
    }
    return out;
  }();
  std::vector<std::string> texts;
  for (const Function& f : functions) {
    // Each text opens with a header naming the file, followed by the chunk's own lines. The lines
    // keep their newlines, so they are simply joined.
    std::string text = "# file: " + file + "\n\n";
    for (int64_t l = f.start; l <= f.end; ++l) text += lines[static_cast<size_t>(l - 1)];
    texts.push_back(text);
  }
  const std::vector<embeddings::Vector> vectors = model.embed_texts(texts);
  std::vector<semantic::Row> rows;
  for (size_t i = 0; i < functions.size(); ++i) {
    // vectors[i], texts[i] and functions[i] describe the same chunk, as all three keep the order
    // of `functions`. The content hash covers the header and the chunk, while the file hash covers
    // the whole source and is the same in every row.
    rows.push_back(semantic::Row{.chunk_id = hash::uuid4_hex(), .content_hash = hash::sha256_hex(texts[i]),
                                 .file_hash = hash::sha256_hex(source), .file_path = file,
                                 .start_line = functions[i].start, .end_line = functions[i].end,
                                 .symbol_name = functions[i].name, .language = "python", .content = texts[i],
                                 .vector = vectors[i], .model_name = model.identity().model_name,
                                 .model_revision = model.identity().revision, .query_prefix = "", .doc_prefix = "",
                                 .content_format = chunker::CONTENT_FORMAT});
  }
  // Replaces whatever table the slug had, so the rows written here are all it holds.
  semantic::SemanticStore(config::lancedb_dir(data)).overwrite(slug, rows);
}

// The answer object of a call, whether or not the tool reported an error.
Json answer_text(const Json& step_result) {
  // A tool's answer travels as JSON text in the first content item of the MCP result, so it is
  // parsed a second time here.
  return json::parse(step_result.at("result").at("content").at(0).at("text").get_ref<const std::string&>());
}

// Indexing and embedding are slow, so the repositories and tables are built once for the suite and
// shared by its tests through static members. The tests only read them; what differs per test is
// the server session and its zoekt port.
class SemanticSearchTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = testing::test_model_dir();
    // Leaves the pointers null when something needed is missing. SetUp checks the same
    // requirements for each test, so no test goes on to use them.
    if (!model_ || !testing::index_tools_installed() || !testing::find_tool("zoekt-webserver")) return;
    data_ = new testing::TempDir("tavrin-semantic-tool-");
    api_ = new testing::GitRepo();
    gateway_ = new testing::GitRepo();
    plain_ = new testing::GitRepo();
    api_->write("tools.py", TOOLS_PY);
    // shared_marker stands in this file and in gateway.py, which gives both repositories a line
    // match for the same word. README.md gets no row in the vector table, so a hit in it must come
    // from zoekt.
    api_->write("README.md", "shared_marker: the api service\n");
    api_->add_all();
    api_->commit("api");
    gateway_->write("gateway.py", "def parse_date_header(value):\n    return value  # shared_marker\n");
    gateway_->add_all();
    gateway_->commit("gateway");
    plain_->write("main.py", "print('no semantic index here')\n");
    plain_->add_all();
    plain_->commit("plain");
    // Indexing symbols takes both programs. With either missing the suite still runs, and the
    // tests expect no symbol leg.
    scip_ = testing::find_tool("scip-python") && testing::find_tool("scip");
    // The run's own semantic stage encodes with this process's configured model: the one the
    // server is given.
    model_env_.emplace();
    // Port 0 only fills the parameter: the loop copies the TAVRIN_EMBEDDING_ settings and passes
    // over PATH and the port. This has to happen before the staged repository is indexed, since
    // that run encodes within this process.
    for (const auto& [name, value] : server_env(0, *model_))
      if (name.starts_with("TAVRIN_EMBEDDING_")) model_env_->set(name, value);
    staged_ = new testing::GitRepo();
    for (const auto& [file, source] : STAGED_FILES) staged_->write(file, source);
    staged_->add_all();
    staged_->commit("helpers");
    const testing::PublishedSnapshot staged = testing::index_into(staged_->path(), "staged", data_->path(),
                                                                  {.semantic = true});
    // Recorded, not asserted, so that a failed semantic stage fails the one test that depends on
    // it and leaves the rest of the suite running.
    staged_ok_ = staged.outcome.semantic_ok;
    // The slugs "api" and "api-gateway" share a prefix on purpose: a lookup by prefix instead of
    // by whole name would mix the two.
    testing::index_into(api_->path(), "api", data_->path(), {.scip = scip_});
    testing::index_into(gateway_->path(), "api-gateway", data_->path());
    // Indexed without a semantic stage and given no table afterwards, which makes it the
    // registered repository that semanticSearch cannot answer for.
    testing::index_into(plain_->path(), "plain", data_->path());
    write_table(data_->path(), "api", *model_, TOOLS_PY, "tools.py", FUNCTIONS);
    // The two lines of gateway.py form a single chunk, so its range is 1 to 2.
    write_table(data_->path(), "api-gateway", *model_, testing::read_file(gateway_->path() / "gateway.py"),
                "gateway.py", {{"parse_date_header", 1, 2}});
  }
  // Also runs after an early return from SetUpTestSuite, where the pointers are still null and
  // delete does nothing.
  static void TearDownTestSuite() {
    delete api_;
    delete gateway_;
    delete plain_;
    delete staged_;
    delete data_;
    api_ = gateway_ = plain_ = staged_ = nullptr;
    data_ = nullptr;
    model_env_.reset();
  }
  void SetUp() override {
    if (!model_) GTEST_SKIP() << testing::test_model_missing_message();
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
    require_client();
    // A new port for each test, so that its server starts a web server of its own and does not
    // meet one from another test.
    port_ = testing::free_port();
  }
  Json session(const Json& steps, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = server_env(port_, *model_);
    // Applied last, so a test can override a default such as TAVRIN_EMBEDDING_MODEL as well as add
    // a variable.
    for (auto& [k, v] : extra) env[k] = v;
    return run_session(data_->path(), steps, env);
  }
  static Json search_step(const std::string& repo, const std::string& query, std::optional<int64_t> limit = {}) {
    Json args = Json{{"repo", repo}, {"query", query}};
    // Tests whether a limit was given, not its value: 0 is sent as 0, while an absent one is left
    // out so that the server's default applies.
    if (limit) args["limit"] = *limit;
    return call_step("semanticSearch", args);
  }

  static inline std::optional<fs::path> model_;
  static inline std::optional<testing::ScopedEnv> model_env_;
  static inline testing::TempDir* data_ = nullptr;
  static inline testing::GitRepo* api_ = nullptr;
  static inline testing::GitRepo* gateway_ = nullptr;
  static inline testing::GitRepo* plain_ = nullptr;
  static inline testing::GitRepo* staged_ = nullptr;
  static inline bool scip_ = false;
  static inline bool staged_ok_ = false;
  int port_ = 0;
};

TEST_F(SemanticSearchTool, AQuestionFindsTheFunctionThatDoesItWithEveryLeg) {
  const Json out = session(Json::array({search_step("api", "parse a date from text")}));
  const Json a = answer_of(out.at("results").at(0));
  // The list is compared whole, so an added "warning" key would fail here: the table's model and
  // the configured one must agree.
  EXPECT_EQ(keys_of(a), (Keys{"query", "results", "total"})) << a.dump(2);
  ASSERT_FALSE(a.at("results").empty());
  const Json& top = a.at("results").at(0);
  EXPECT_EQ(keys_of(top),
            (Keys{"repo", "filePath", "startLine", "endLine", "symbolName", "content", "score", "sources"}));
  EXPECT_EQ(top.at("repo"), "api");
  EXPECT_EQ(top.at("filePath"), "tools.py");
  EXPECT_EQ(top.at("symbolName"), "parse_date");
  EXPECT_EQ(top.at("startLine"), 11);
  EXPECT_EQ(top.at("endLine"), 17);
  EXPECT_NE(top.at("content").get<std::string>().find("def parse_date(text):"), std::string::npos);
  // An exact list, so the order counts: the vector leg comes before zoekt. No symbol leg is
  // credited here, even where the symbol index exists.
  EXPECT_EQ(top.at("sources"), Json::array({"vector", "zoekt"})) << a.dump(2);
  // The symbol search knows no `parse_date` by these words, but finds the class `Date` it returns;
  // the definition falls in that class's chunk.
  std::set<std::string> legs;
  // Legs are gathered over all results, because the symbol leg shows on a result other than the
  // top one.
  for (const Json& r : a.at("results"))
    for (const Json& s : r.at("sources")) legs.insert(s.get<std::string>());
  if (scip_) {
    EXPECT_EQ(legs, (std::set<std::string>{"vector", "zoekt", "symbol"})) << a.dump(2);
  } else {
    EXPECT_EQ(legs, (std::set<std::string>{"vector", "zoekt"})) << a.dump(2);
  }
  EXPECT_EQ(a.at("total"), a.at("results").size());
  // Comes last, so everything above has been checked by then. The skip keeps a run without the
  // symbol leg from looking like a full pass.
  if (!scip_) GTEST_SKIP() << "scip-python is not installed (run ./setup.sh): the symbol leg was not checked";
}

TEST_F(SemanticSearchTool, ARepositoryIndexedByTheRunItselfIsSearchedWithoutAWarning) {
  // Here the index run writes the table itself, with its own chunking, whereas the other
  // repositories get theirs from write_table.
  ASSERT_TRUE(staged_ok_) << "the index run's semantic stage failed";
  const Json out = session(Json::array({search_step("staged", "parse a date from text"),
                                        search_step("staged", "send a message by mail"),
                                        search_step("staged", "scale a picture to another size")}));
  // Listed in the order of the three questions. No question is about checksum.py, which is there
  // as a wrong answer to choose from.
  const std::vector<std::string> expected = {"dates.py", "mail.py", "image.py"};
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json a = answer_of(out.at("results").at(i));
    EXPECT_FALSE(a.contains("warning")) << a.dump(2);  // the stage's identity is the server's
    ASSERT_FALSE(a.at("results").empty()) << a.dump(2);
    const Json& top = a.at("results").at(0);
    EXPECT_EQ(top.at("filePath"), expected[i]) << a.dump(2);
    // The questions are worded unlike the code ("picture" for image, "mail" for email), so finding
    // the file must rest on the vector leg.
    EXPECT_EQ(top.at("sources").at(0), "vector") << a.dump(2);
  }
}

TEST_F(SemanticSearchTool, TheLimitCutsTheAnswer) {
  // One session asks the same question with six limits, and the checks below pick the answers by
  // position: 0, 1, 100, none, -1 and -1000.
  const Json out = session(Json::array({search_step("api", "compute a file checksum", 0),
                                        search_step("api", "compute a file checksum", 1),
                                        search_step("api", "compute a file checksum", 100),
                                        search_step("api", "compute a file checksum"),
                                        search_step("api", "compute a file checksum", -1),
                                        search_step("api", "compute a file checksum", -1000)}));
  // A limit of 0 is valid and gives a well-formed empty answer, not an error.
  const Json none = answer_of(out.at("results").at(0));
  EXPECT_EQ(none, (Json{{"query", "compute a file checksum"}, {"results", Json::array()}, {"total", 0}}));
  const Json one = answer_of(out.at("results").at(1));
  ASSERT_EQ(one.at("results").size(), 1u);
  EXPECT_EQ(one.at("total"), 1);
  EXPECT_EQ(one.at("results").at(0).at("symbolName"), "compute_checksum");
  const Json all = answer_of(out.at("results").at(2));
  EXPECT_EQ(all.at("total"), all.at("results").size());
  EXPECT_GE(all.at("results").size(), FUNCTIONS.size());  // every chunk, plus lone zoekt lines
  // 70 is the most a search can gather. A limit of 100 is accepted and simply cuts nothing, so
  // this answer serves as the full list for the next check.
  EXPECT_LE(all.at("results").size(), 70u);
  const Json by_default = answer_of(out.at("results").at(3));
  // The default keeps 10, or all of them when there are fewer: a full list of 7 stays 7, and one
  // of 12 is cut to 10.
  EXPECT_EQ(by_default.at("results").size(), std::min<size_t>(10, all.at("results").size()));
  // A negative limit is an argument error that gives the accepted range, never a shorter answer.
  for (const auto& [step, given] : {std::pair{4, "-1"}, std::pair{5, "-1000"}}) {
    EXPECT_EQ(answer_text(out.at("results").at(step)),
              (Json{{"error", std::string("limit must be 0 or more, got ") + given +
                                  ": it is how many of the best results are kept (0 keeps none, and no search has "
                                  "more than 70)"}}))
        << answer_text(out.at("results").at(step)).dump();
  }
}

TEST_F(SemanticSearchTool, ARepositoryWithoutAVectorTableAnswersTheReindexHint) {
  // Two different failures in one session: "plain" is registered but has no vector table, and
  // "unknown" is not registered at all.
  const Json out = session(Json::array({search_step("plain", "anything at all"), search_step("unknown", "x")}));
  EXPECT_EQ(answer_text(out.at("results").at(0)),
            (Json{{"error", "no semantic index for plain \u2014 run tavrin reindex plain"}}));
  // A repository nobody registered is not told to reindex: the answer lists the registered ones.
  const Json unknown = answer_text(out.at("results").at(1));
  // The message lists all four slugs registered in SetUpTestSuite in alphabetical order, so
  // another repository in the suite changes the expected text.
  EXPECT_EQ(unknown.at("error"),
            "no repository named 'unknown' is registered \u2014 registered repositories: api, api-gateway, plain, staged");
}

// Where the configured model is not installed, no reindex builds or migrates a table: the answers
// give the semantic offer's install advice instead.
TEST_F(SemanticSearchTool, WithoutTheConfiguredModelTheAdviceInstallsIt) {
  // The override names a model that must not be installed where the tests run. "plain" then has no
  // table to search, while "api" has one built with the test model.
  const Json out = session(Json::array({search_step("plain", "anything at all"), search_step("api", "parse a date")}),
                           {{"TAVRIN_EMBEDDING_MODEL", "sentence-transformers/all-MiniLM-L6-v2"}});
  // The same error as with the model present up to the dash, but with the install hint in place of
  // the reindex command.
  EXPECT_EQ(answer_text(out.at("results").at(0)),
            (Json{{"error", "no semantic index for plain \u2014 " + embeddings::INSTALL_HINT}}));
  // The table's own model answers; the warning says what a migration needs first.
  const Json mismatch = answer_of(out.at("results").at(1));
  const std::string warning = mismatch.at("warning").get<std::string>();
  // Only the end of the warning is compared, the part that tells what to do. What comes before it
  // is left open.
  EXPECT_TRUE(warning.ends_with("the configured model is not installed, so no index run can migrate the table (" +
                                embeddings::INSTALL_HINT + ")"))
      << warning;
  EXPECT_FALSE(mismatch.at("results").empty());
}

TEST_F(SemanticSearchTool, WithZoektUnavailableTheOtherLegsStillAnswer) {
  // The limit of 100 is above the most a search can return, so no chunk is cut off and the count
  // of symbols below is meaningful.
  const Json steps = Json::array({search_step("api", "parse a date from text", 100)});
  // A program name that should exist nowhere on PATH, so the server cannot start zoekt although it
  // is installed.
  const Json out = session(steps, {{"TAVRIN_ZOEKT_BIN", "tavrin-no-such-zoekt-webserver"}});
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"query", "results", "total"}));
  // Every chunk from the vector leg, the class Date also credited by the symbol leg, and nothing
  // from zoekt.
  std::map<std::string, Json> sources;
  for (const Json& r : a.at("results")) sources[r.at("symbolName").get<std::string>()] = r.at("sources");
  // The map is keyed by symbol name, so five keys mean one for each definition. A lone line hit
  // under some other name would add a sixth.
  EXPECT_EQ(sources.size(), FUNCTIONS.size()) << a.dump(2);
  EXPECT_EQ(sources["parse_date"], Json::array({"vector"})) << a.dump(2);
  EXPECT_EQ(sources["Date"], scip_ ? Json::array({"vector", "symbol"}) : Json::array({"vector"})) << a.dump(2);
}

TEST_F(SemanticSearchTool, RepositoriesWhoseSlugsShareAPrefixNeverMix) {
  // Both questions contain shared_marker and words of parse_date_header, so each repository has
  // something that would tempt the other's search. The high limit keeps a stray result from being
  // cut off unseen.
  const Json out = session(Json::array({search_step("api", "shared_marker parse date header", 100),
                                        search_step("api-gateway", "shared_marker parse date", 100)}));
  const Json api = answer_of(out.at("results").at(0));
  const Json gateway = answer_of(out.at("results").at(1));
  std::set<std::string> api_paths, gateway_paths;
  for (const Json& r : api.at("results")) {
    EXPECT_EQ(r.at("repo"), "api");
    api_paths.insert(r.at("filePath").get<std::string>());
  }
  for (const Json& r : gateway.at("results")) {
    EXPECT_EQ(r.at("repo"), "api-gateway");
    gateway_paths.insert(r.at("filePath").get<std::string>());
  }
  // Without this the check for gateway.py could pass merely because zoekt returned nothing for the
  // shared word.
  EXPECT_TRUE(api_paths.contains("README.md")) << api.dump(2);  // its own zoekt line
  EXPECT_FALSE(api_paths.contains("gateway.py")) << api.dump(2);
  // An exact set: a path from tools.py or README.md would show that the longer slug drew on the
  // shorter one's index.
  EXPECT_EQ(gateway_paths, (std::set<std::string>{"gateway.py"})) << gateway.dump(2);
}

// A published shard or snapshot that is damaged: the answer comes from what is left (the vector
// table at least), and its warning names the damage and the reindex, as every status does.
TEST(SemanticSearchOverDamage, TheWarningNamesTheDamageAndTheRecovery) {
  TAVRIN_REQUIRE_TEST_MODEL(model);
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  struct Case {
    std::string name;
    // Does the damage and returns the text the warning must begin with, since the paths and sizes
    // in it are known only once the index exists.
    std::function<std::string(const testing::PublishedSnapshot&, const fs::path& data)> damage;
  };
  const Case cases[] = {
      {"a shard cut short",
       [](const testing::PublishedSnapshot& published, const fs::path& data) {
         const fs::path shard = config::zoekt_dir(data) / published.outcome.search_shards.at(0).name;
         const auto size = fs::file_size(shard);
         // A shard of 1001 bytes is cut to 500. The expected message gives both numbers, the size
         // now and the size recorded at publication.
         fs::resize_file(shard, size / 2);
         return "zoekt shard " + shard.string() + " is damaged (" + std::to_string(size / 2) + " bytes on disk, " +
                std::to_string(size) + " when it was published)";
       }},
      {"a snapshot overwritten after its first page",
       [](const testing::PublishedSnapshot& published, const fs::path&) {
         const fs::path snapshot = published.outcome.db_path;
         // Opened for both reading and writing because an output stream alone would truncate the
         // file. The damage is meant to overwrite the content in place.
         std::fstream f(snapshot, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         // Fills everything after the first 4096 bytes, so the file keeps its size and its
         // beginning. Unlike the cut shard, this damage cannot be told from the file size. The
         // snapshot must be larger than 4096 bytes, or the unsigned subtraction would wrap.
         const std::string garbage(static_cast<size_t>(fs::file_size(snapshot)) - 4096, '\x5a');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         // Stops at the opening bracket, as the detail that follows depends on how the damage was
         // met. The stream closes when the function returns, before the server is started.
         return "the published snapshot " + snapshot.string() + " is damaged (";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ruins its index for good, so it gets a data directory and a repository of its own,
    // not those of the suite above.
    testing::TempDir data("tavrin-semantic-damage-");
    testing::GitRepo repo;
    repo.write("tools.py", TOOLS_PY);
    repo.add_all();
    repo.commit("tools");
    const testing::PublishedSnapshot published = testing::index_into(repo.path(), "api", data.path());
    write_table(data.path(), "api", model, TOOLS_PY, "tools.py", FUNCTIONS);
    // Must come after indexing and before the session: the server is to find an index that was
    // published whole and damaged later.
    const std::string damage = c.damage(published, data.path());
    const Json out = run_session(
        data.path(), Json::array({call_step("semanticSearch", Json{{"repo", "api"}, {"query", "parse a date from text"}})}),
        server_env(testing::free_port(), model));
    const Json a = answer_of(out.at("results").at(0));
    ASSERT_TRUE(a.contains("results")) << a.dump(2);
    // The vector table is untouched in both cases and is enough to put the right function first.
    EXPECT_EQ(a.at("results").at(0).at("symbolName"), "parse_date") << a.dump(2);
    const std::string warning = a.value("warning", "");
    EXPECT_TRUE(warning.starts_with(damage)) << warning;
    // The advice is the same for either kind of damage, and names the slug to reindex.
    EXPECT_TRUE(warning.ends_with("; the next index run rebuilds it: tavrin reindex api")) << warning;
  }
}

// Needs neither a model nor the indexers: listing the tools searches nothing, so an empty data
// directory will do.
TEST(SemanticSearchListing, AfterSearchCodeWithItsSchemaAndDescription) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({Json{{"op", "listTools"}}}));
  const Json& tools = out.at("results").at(0).at("result").at("tools");
  std::vector<std::string> names;
  Json tool;
  for (const Json& t : tools) {
    names.push_back(t.at("name"));
    if (t.at("name") == "semanticSearch") tool = t;
  }
  const auto search_code = std::find(names.begin(), names.end(), "searchCode");
  ASSERT_NE(search_code, names.end());
  // Keeps the next line from reading past the end when searchCode is the last tool in the list.
  ASSERT_NE(search_code + 1, names.end());
  EXPECT_EQ(*(search_code + 1), "semanticSearch");
  // The schema gives `limit` no minimum, so a negative value passes it and is answered by the tool
  // itself with the message that TheLimitCutsTheAnswer expects. The default of 10 is the one
  // checked there too.
  EXPECT_EQ(tool.at("inputSchema"), json::parse(R"({"type": "object", "properties": {
      "repo": {"title": "repo", "type": "string", "maxLength": 100},
      "query": {"title": "query", "type": "string", "maxLength": 4096},
      "limit": {"title": "limit", "type": "integer", "default": 10}},
      "required": ["repo", "query"], "additionalProperties": false})"));
  const std::string description = tool.at("description");
  EXPECT_TRUE(description.starts_with("Natural-language code search over `repo`: embeds `query`, retrieves"))
      << description;
  // Clients need this sentence: a result found by the symbol leg alone has an empty content, which
  // must not be read as an empty function.
  EXPECT_NE(description.find("a symbol-only hit carries `content=\"\"`"), std::string::npos) << description;
}

}  // namespace
}  // namespace tavrin::servertest
