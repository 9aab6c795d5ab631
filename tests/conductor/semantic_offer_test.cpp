// The semantic offer of `tavrin index`, driven through a real pseudo-terminal: the prompt, the
// answers (no, end of input, Ctrl-C, yes with a download from a loopback model hub), the registry
// writes, and no prompt without a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "conductor/cli_harness.h"
#include "support/test_model.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"
#include "tavrin/semantic/detail.h"
#include "tavrin/semantic/store.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// The trailing space is part of the match, so `wait_for(PROMPT)` returns only once the whole
// question has been printed and the program is about to read the answer.
const std::string PROMPT = "Install semantic search support for this repo? [y/N] ";

// `tavrin` with its standard input, output and error on a new pseudo-terminal.
class PtyRun {
 public:
  // `argv_s` and `env_s` own the text and `argv` and `envp` only point into it, so both string
  // vectors must be complete before the first pointer is taken; a later push_back could move the
  // strings. Everything is built before the fork, which leaves the child nothing to do but exec.
  PtyRun(const std::vector<std::string>& args, const process::Environment& env) {
    std::vector<std::string> argv_s = {clitest::tavrin_binary().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    for (auto& e : env_s) envp.push_back(e.data());
    // execve finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // The child gets the terminal's slave side as standard input, output and error, so `output_`
    // holds both streams mixed together. The parent keeps the master side in `master_`.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // A failed ASSERT leaves the test before `finish` is called; the child is then killed and reaped
  // here, so it doesn't outlive the test.
  ~PtyRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has appeared (true) or the terminal closes or time runs out (false).
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // The search covers all output since the start, so text that has already arrived is found
    // without another read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      // Reading in slices of at most 200 ms lets the deadline be checked even while the program
      // prints nothing.
      if (std::chrono::steady_clock::now() > deadline || !read_some(200)) return false;
    }
    return true;
  }
  // The bytes pass through the terminal as typed keys: with its default settings "\r" arrives as a
  // newline, "\x04" on an empty line as end of input, and "\x03" raises SIGINT in the child.
  void send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Reads to the end and returns the exit status; a run still going after the time limit (a
  // prompt nobody answers) is killed, so the test fails instead of hanging.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && read_some(200)) {
    }
    // Without this kill, the waitpid below would block for as long as the child waits for an
    // answer.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the pid has been collected; it may belong to another process by
    // then and must not be signalled.
    reaped_ = true;
    // An exit gives its status, 0 or more, and a death by signal gives the negated signal number:
    // a run killed at the time limit returns -9, so a check for 0 fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  // Returns false only when there is nothing more to read; a quiet interval counts as true, so
  // callers need their own deadline.
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // poll gives 0 on a timeout, which means keep waiting, and a negative value on an error, which
    // ends the reading.
    if (r <= 0) return r == 0;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the child's side is closed
    output_.append(buf, size_t(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// A model hub on a loopback port serving one model's files at /<model>/resolve/<revision>/<file>.
class LoopbackHub {
 public:
  LoopbackHub(const fs::path& model_dir, const std::string& model) {
    // The first group may contain slashes: in /tavrin-test/mini-model/resolve/main/config.json the
    // groups are "tavrin-test/mini-model", "main" and "config.json". The revision is matched but
    // not checked, so the same files are served for whichever one is requested.
    server_.Get(R"(/(.+)/resolve/([^/]+)/(.+))", [model_dir, model](const httplib::Request& req, httplib::Response& res) {
      const fs::path file = model_dir / req.matches[3].str();
      std::error_code ec;
      if (req.matches[1].str() != model || req.matches[3].str().find("..") != std::string::npos ||
          !fs::is_regular_file(file, ec)) {
        res.status = 404;
        return;
      }
      res.set_content(fileio::read_file(file), "application/octet-stream");
    });
    // Binding happens before the thread starts, so `endpoint()` has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackHub() {
    server_.stop();
    // stop() makes the listening call return; the join must follow, because destroying a joinable
    // std::thread ends the program.
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SemanticOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavrin::testing::find_tool("zoekt-git-index")) GTEST_SKIP() << tavrin::testing::tool_missing_message("zoekt-git-index");
    env_ = clitest::cli_env(data());
    // A hub model that is not installed: the offer is made.
    env_["TAVRIN_EMBEDDING_MODEL"] = "tavrin-test/mini-model";
    // A loopback address where no server is expected, so a yes fails without leaving the machine.
    // The download test replaces it with its own hub.
    env_["TAVRIN_HF_ENDPOINT"] = "http://127.0.0.1:9";
    // One small file, which the download test counts on when it expects exactly one chunk and one
    // row.
    repo_.write("app.py", "def main():\n    return 0\n");
    repo_.add_all();
    repo_.commit();
  }
  fs::path data() const { return tmp_.path() / "data"; }
  std::string slug() const { return config::repo_slug(repo_.path().filename().string()); }
  // Opens the registry anew on each call, so it reads what the child process has written by then.
  std::optional<registry::RegisteredRepo> row() {
    registry::Registry reg(config::registry_path(data()));
    return reg.get(slug());
  }

  tavrin::testing::TempDir tmp_;
  tavrin::testing::GitRepo repo_;
  process::Environment env_;
};

}  // namespace

TEST_F(SemanticOffer, AnythingButYesIsRememberedAndNeverAskedAgain) {
  struct Case {
    const char* what;
    // "  ye " checks that an unfinished yes is still a refusal, even with spaces around it.
    std::string keys;
  } cases[] = {{"no", "n\r"}, {"ye", "  ye \r"}, {"empty", "\r"}, {"end of input", "\x04"}, {"Ctrl-C", "\x03"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal is stored in the data directory, so without this the second case would never see
    // the prompt.
    fs::remove_all(data());
    {
      PtyRun run({"index", repo_.path().string()}, env_);
      ASSERT_TRUE(run.wait_for(PROMPT)) << run.output();
      // The output so far ends around the prompt, so finding this line shows that the index was
      // reported before the question was asked.
      EXPECT_NE(run.output().find("indexed " + slug()), std::string::npos);
      run.send(c.keys);
      // For Ctrl-C too: a run that died of SIGINT would give -2 here.
      EXPECT_EQ(run.finish(), 0) << run.output();
      EXPECT_EQ(run.output().find("warning"), std::string::npos) << run.output();
    }
    ASSERT_TRUE(row().has_value());
    EXPECT_TRUE(row()->semantic_declined);
    EXPECT_FALSE(row()->semantic_indexed_at.has_value());
  }
  // The data directory still holds the last case's refusal, the one made with Ctrl-C.
  PtyRun again({"index", repo_.path().string()}, env_);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_EQ(again.output().find(PROMPT), std::string::npos) << again.output();
}

// After a no, every run says how to be asked again, and `index --semantic` at a terminal asks: a yes
// there withdraws the refusal.
TEST_F(SemanticOffer, ADeclinedRepositoryIsToldHowToBeAskedAgainAndSemanticAsks) {
  {
    PtyRun run({"index", repo_.path().string()}, env_);
    ASSERT_TRUE(run.wait_for(PROMPT)) << run.output();
    // Not asked yet: the run points at the offer that follows.
    EXPECT_NE(run.output().find("semantic indexing skipped \xE2\x80\x94 the embedding model is not installed; run "
                                "`tavrin index " + repo_.path().string() +
                                "` in a terminal to download it, or set TAVRIN_EMBEDDING_MODEL to a local model "
                                "directory"),
              std::string::npos)
        << run.output();
    run.send("n\r");
    EXPECT_EQ(run.finish(), 0) << run.output();
  }
  ASSERT_TRUE(row()->semantic_declined);
  const std::string declined_line =
      "semantic indexing skipped \xE2\x80\x94 the embedding model is not installed and its download was declined "
      "for this repository; run `tavrin index " + repo_.path().string() +
      " --semantic` in a terminal to be offered it again, or set TAVRIN_EMBEDDING_MODEL to a local model directory";
  // Run without a terminal, so standard error can be checked on its own and the line counted
  // exactly once.
  const auto plain = clitest::run_tavrin({"index", repo_.path().string()}, env_);
  EXPECT_EQ(plain.code, 0) << clitest::describe(plain);
  EXPECT_EQ(clitest::count_of(plain.err, declined_line), 1u) << plain.err;
  {
    PtyRun again({"index", repo_.path().string()}, env_);
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(again.output().find(PROMPT), std::string::npos) << again.output();
  }
  {
    PtyRun asked({"index", repo_.path().string(), "--semantic"}, env_);
    ASSERT_TRUE(asked.wait_for(PROMPT)) << asked.output();
    asked.send("y\r");  // the download fails (nothing listens at the endpoint)
    EXPECT_EQ(asked.finish(), 0) << asked.output();
  }
  // The yes itself withdraws the refusal, even though the download failed and no table was built.
  EXPECT_FALSE(row()->semantic_declined);
  EXPECT_FALSE(row()->semantic_indexed_at.has_value());
}

// A model directory cannot be downloaded: a mistyped one is named, with no offer and no download
// advice, at a terminal or not.
TEST_F(SemanticOffer, AMissingOrEmptyModelDirectoryIsNamedAndNeverOffered) {
  const fs::path empty = tmp_.path() / "empty-model";
  fs::create_directories(empty);
  const struct {
    fs::path dir;
    std::string problem;
  } cases[] = {
      {tmp_.path() / "no-such-model", "does not exist"},
      {empty, "holds no embedding model (config.json with model.safetensors or pytorch_model.bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    env_["TAVRIN_EMBEDDING_MODEL"] = c.dir.string();
    const std::string line = "semantic indexing skipped \xE2\x80\x94 the embedding model directory " +
                             text::quote_literal(c.dir.string()) + " set in TAVRIN_EMBEDDING_MODEL " + c.problem;
    PtyRun run({"index", repo_.path().string()}, env_);
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_NE(run.output().find(line), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find(PROMPT), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("download"), std::string::npos) << run.output();
    // Not being offered the model must not be stored as a refusal, or correcting the setting later
    // would leave the repository declined.
    EXPECT_FALSE(row()->semantic_declined);
  }
}

TEST_F(SemanticOffer, NoTerminalNoPrompt) {
  const auto run = clitest::run_tavrin({"index", repo_.path().string()}, env_);
  EXPECT_EQ(run.code, 0) << clitest::describe(run);
  // An exact comparison is possible here because the streams are separate and no terminal turns
  // "\n" into "\r\n".
  EXPECT_EQ(run.out, "indexed " + slug() + "\n");
  EXPECT_FALSE(row()->semantic_declined);
}

TEST_F(SemanticOffer, AFailedDownloadWarnsAndExitsZero) {
  PtyRun run({"index", repo_.path().string()}, env_);
  ASSERT_TRUE(run.wait_for(PROMPT)) << run.output();
  // Capitals are accepted as a yes; the download test covers the single letter with spaces around
  // it.
  run.send("YES\r");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_NE(run.output().find("warning: semantic model download failed \xE2\x80\x94 index completed without semantic; "
                              "tried: tavrin-test/mini-model@"),
            std::string::npos)
      << run.output();
  // The cause, and what works instead.
  EXPECT_NE(run.output().find(" from http://127.0.0.1:9 (cannot download "), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("); run `tavrin index " + repo_.path().string() +
                              "` in a terminal to try again, or set TAVRIN_EMBEDDING_MODEL to a local model directory"),
            std::string::npos)
      << run.output();
  // A failed download is not a refusal, so a later run at a terminal can make the offer again.
  EXPECT_FALSE(row()->semantic_declined);
  EXPECT_FALSE(row()->semantic_indexed_at.has_value());
}

TEST_F(SemanticOffer, YesDownloadsTheModelAndBuildsTheTable) {
  TAVRIN_REQUIRE_TEST_MODEL(model_dir);
  // The name must equal the configured model, or the hub answers 404. The hub is declared ahead of
  // the runs so that it outlives them.
  LoopbackHub hub(model_dir, "tavrin-test/mini-model");
  env_["TAVRIN_HF_ENDPOINT"] = hub.endpoint();
  {
    PtyRun run({"index", repo_.path().string()}, env_);
    ASSERT_TRUE(run.wait_for(PROMPT)) << run.output();
    run.send(" Y \r");
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_NE(run.output().find("downloading "), std::string::npos) << run.output();  // progress on the terminal
    EXPECT_NE(run.output().find("semantic: 1 chunks from 1 files"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("warning: semantic"), std::string::npos) << run.output();
  }
  EXPECT_FALSE(row()->semantic_declined);
  EXPECT_TRUE(row()->semantic_indexed_at.has_value());
  // The table was written by another process, so cached versions are dropped before this one reads
  // it.
  semantic::detail::clear_version_cache();
  const auto rows = semantic::SemanticStore(config::lancedb_dir(data())).rows_by_path(slug());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rows.at(0).vector.size(), 384u);
  // Rows carry the configured hub name, not the directory the hub served the files from.
  EXPECT_EQ(rows[0].rows.at(0).model_name, "tavrin-test/mini-model");
  // Installed now: no further offer.
  PtyRun again({"index", repo_.path().string()}, env_);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_EQ(again.output().find(PROMPT), std::string::npos) << again.output();
}
