// Model downloads against a loopback HTTP server laid out like the model hub
// (<model>/resolve/<revision>/<file>, large files redirected with their SHA-256 in X-Linked-Etag),
// serving the tiny XLM-RoBERTa fixture: a good download installs a model that then encodes; a
// wrong SHA-256, an HTTP error and a cut-off transfer install nothing and say why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings {
namespace {

// Drives download_model against a server running in the same process. The tests that transfer
// files build a FakeHub, point the download at its endpoint() through the environment or through
// options, and then check what the models directory holds and what the exception says. Small files
// are answered directly, while the weights take a redirect to a second route, which is where a
// checksum or a truncated body comes into play. The skip is a macro because GTEST_SKIP returns
// from the function it expands in, so it has to stand in the test body itself.
#define TAVRIN_REQUIRE_RUNTIME() \
  if (!TAVRIN_SEMANTIC) GTEST_SKIP() << "this build has no embedding runtime (TAVRIN_SEMANTIC is off)"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path MODEL = fs::path(TAVRIN_SOURCE_DIR) / "tests" / "embeddings" / "fixtures" / "tiny-xlmr";
const std::string LARGE_FILE = "model.safetensors";

enum class Fault { None, WrongSha, HttpError, CutOff };

// Serves MODEL under /acme/tiny/resolve/<any revision>/, with one fault on the weights.
class FakeHub {
 public:
  // Both routes are registered and the port is bound before the thread starts, so endpoint() is
  // valid as soon as the constructor returns.
  explicit FakeHub(Fault fault) : fault_(fault) {
    server_.Get(R"(/acme/tiny/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.path);
      const std::string file = req.matches[2];
      const fs::path path = MODEL / file;
      // A file the fixture lacks gets a 404, and so does a name with `..`, which could otherwise
      // resolve outside MODEL.
      if (file.find("..") != std::string::npos || !fs::is_regular_file(path)) {
        res.status = 404;
        return;
      }
      if (file != LARGE_FILE) {
        res.set_content(fileio::read_file(path), "application/octet-stream");
        return;
      }
      if (fault_ == Fault::HttpError) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      }
      const std::string bytes = fileio::read_file(path);
      // With WrongSha only the announced hash is wrong and the bytes stay intact, so nothing but
      // comparing hashes can reveal the fault. The blob route ignores the name it is asked for, so
      // the redirect works with either hash.
      const std::string sha = fault_ == Fault::WrongSha ? hash::sha256_hex("something else") : hash::sha256_hex(bytes);
      res.status = 302;
      res.set_header("X-Linked-Etag", "\"" + sha + "\"");
      res.set_header("Location", "/blobs/" + sha);
    });
    server_.Get(R"(/blobs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.path);
      // The content provider runs after this handler has returned, so the lambda shares ownership
      // of the bytes instead of referring to a local.
      auto bytes = std::make_shared<std::string>(fileio::read_file(MODEL / LARGE_FILE));
      const bool cut = fault_ == Fault::CutOff;
      // The full size is declared even when the transfer will be cut, so the client receives fewer
      // bytes than it was promised.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [bytes, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (cut && offset >= bytes->size() / 2) return false;  // drop the connection
                                 // For a cut body of 1000 bytes, the call at offset 0 sends
                                 // min(1000, 500) = 500 bytes and the call at offset 500 returns
                                 // false. Uncut bodies go out in pieces of at most 65536 bytes.
                                 const size_t n = std::min<size_t>(length, cut ? bytes->size() / 2 - offset : 65536);
                                 sink.write(bytes->data() + offset, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return; the join must follow, as destroying a thread that is
  // still joinable terminates the process.
  ~FakeHub() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    // Handlers append from the server's threads, so the list is copied under the lock.
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void record(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }

  Fault fault_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The entries directly inside `root`.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A missing directory gives the same empty list as an empty one, so the failure test accepts
  // either.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DownloadTest, ARevisionIsDownloadedIntoTheDataDirectoryAndThenEncodes) {
  TAVRIN_REQUIRE_RUNTIME();
  FakeHub hub(Fault::None);
  testing::TempDir data;
  testing::ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", data.path().string());
  env.set("TAVRIN_HF_ENDPOINT", hub.endpoint());
  const ModelIdentity identity{"acme/tiny", "0123abc"};
  EXPECT_FALSE(model_installed(identity));

  std::vector<std::string> announced;
  const fs::path dir = download_model(identity, {.on_file = [&](const std::string& f) { announced.push_back(f); }});
  // The slash of the model name becomes two dashes, which keeps the name to one directory level,
  // with the revision below it.
  EXPECT_EQ(dir, data.path() / "models" / "acme--tiny" / "0123abc");
  EXPECT_TRUE(model_installed(identity));
  EXPECT_EQ(fileio::read_file(dir / LARGE_FILE), fileio::read_file(MODEL / LARGE_FILE));
  EXPECT_TRUE(fs::exists(dir / "1_Pooling" / "config.json"));
  EXPECT_THAT(announced, ::testing::Contains("sentencepiece.bpe.model"));
  // Blob paths carry no revision and are passed over; the other requests must name the pinned one.
  for (const auto& path : hub.paths()) {
    if (!path.starts_with("/blobs/")) {
      EXPECT_THAT(path, HasSubstr("/acme/tiny/resolve/0123abc/"));
    }
  }
  // Only the model's own directory is left in the models cache: no temporary directory.
  EXPECT_EQ(tree(data.path() / "models" / "acme--tiny"), std::vector<std::string>{"0123abc"});

  // No loader is injected, so the weights have to come from the directory just installed, found
  // through TAVRIN_DATA_DIR.
  EmbeddingModel model({.model_name = "acme/tiny", .revision = "0123abc"});
  const std::vector<std::string> texts = {"def main(): pass", "hello"};
  const auto vectors = model.embed_texts(texts);
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0].size(), 32u);

  // An unpinned model is fetched at the hub's current revision.
  download_model({"acme/tiny", UNPINNED});
  // Either form can come last, depending on whether the final file was a small one or the
  // redirected weights.
  EXPECT_THAT(hub.paths().back(), ::testing::AnyOf(HasSubstr("/resolve/main/"), HasSubstr("/blobs/")));
  EXPECT_TRUE(model_installed({"acme/tiny", UNPINNED}));
}

TEST(DownloadTest, AFailedTransferInstallsNothingAndSaysWhy) {
  TAVRIN_REQUIRE_RUNTIME();
  const struct {
    Fault fault;
    std::string message;
  } cases[] = {
      {Fault::WrongSha, "SHA-256 mismatch"},
      {Fault::HttpError, "HTTP status 500"},
      {Fault::CutOff, "cannot download model.safetensors from http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHub hub(c.fault);
    testing::TempDir models;
    const ModelIdentity identity{"acme/tiny", "v1"};
    try {
      download_model(identity, {.endpoint = hub.endpoint(), .models_root = models.path(), .stall_timeout_seconds = 5});
      ADD_FAILURE() << "downloaded";
    } catch (const DownloadError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr("model.safetensors"));
    }
    // Small files may have arrived before the weights failed, yet neither a revision directory nor
    // a temporary one may remain.
    EXPECT_FALSE(model_installed(identity, models.path()));
    EXPECT_EQ(tree(models.path() / "acme--tiny"), std::vector<std::string>{});
  }
}

TEST(DownloadTest, NamesThatCannotBeHubIdsAreRefusedBeforeAnyRequest) {
  TAVRIN_REQUIRE_RUNTIME();
  testing::TempDir models;
  for (const ModelIdentity& identity : {ModelIdentity{"acme/../../etc", "v1"}, ModelIdentity{"a/b/c", "v1"},
                                        ModelIdentity{"acme/tiny", "../x"}, ModelIdentity{"", "v1"}}) {
    SCOPED_TRACE(identity.model_name + "@" + identity.revision);
    // This test starts no server, so the refusal has to come from checking the names.
    EXPECT_THROW(download_model(identity, {.endpoint = "http://127.0.0.1:9", .models_root = models.path()}),
                 ValueError);
    EXPECT_FALSE(model_installed(identity, models.path()));
  }
  // A local directory path is no hub id either, even though it exists.
  EXPECT_THROW(download_model({models.path().string(), UNPINNED}), ValueError);
}

}  // namespace
}  // namespace tavrin::embeddings
