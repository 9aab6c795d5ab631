// The verdict on what a repository publishes is kept in a long-lived process (a server, the
// dashboard) while its files stay the same, and a file cut in place is still seen on the very next
// read of every status surface of that process: getIndexStatus, a navigation tool, and the
// dashboard's row and detail, all called in this process over a real index. The file is put back
// afterwards, and the next read sees that too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "search/search_support.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"
#include "tavrin/status/status.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::StartsWith;

class KeptVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    env_.set("TAVRIN_DATA_DIR", data_.path().string());
    // No zoekt web server: the shard files are what is judged.
    env_.set("TAVRIN_ZOEKT_BIN", "/nonexistent/zoekt-webserver");
    server::detail::reset_services_for_tests();
    status::detail::forget_verdicts_for_tests();
    repo_.write("pkg/__init__.py", "");
    repo_.write("pkg/shapes.py", "class Shape:\n    def area(self):\n        return 0\n\n\ndef unit():\n    return Shape()\n");
    repo_.add_all();
    repo_.commit("sources");
    testing::index_into(repo_.path(), "demo", data_.path());
  }
  void TearDown() override {
    server::detail::reset_services_for_tests();
    status::detail::forget_verdicts_for_tests();
  }

  fs::path live_snapshot() const {
    const fs::path dir = config::index_dir("demo", data_.path());
    return dir / testing::read_file(dir / "current");
  }
  fs::path the_shard() const {
    for (const auto& entry : fs::directory_iterator(config::zoekt_dir(data_.path()))) {
      if (entry.path().filename().string().starts_with("demo_v")) return entry.path();
    }
    return {};
  }

  testing::ScopedEnv env_;
  testing::TempDir data_{"tavrin-kept-verdict-"};
  testing::GitRepo repo_;
};

// The shown status and reason of every status surface of this process.
struct Shown {
  std::string surface;
  Json status;
  std::string reason;
};

std::vector<Shown> every_surface() {
  const Json answer = server::get_index_status("demo", std::nullopt);
  const Json rows = dashboard::detail::repos().payload;
  const Json detail = dashboard::detail::repo_detail("demo").payload;
  const auto reason = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  return {
      {"getIndexStatus", answer.at("status"), reason(answer.at("last_index_run").at("reason"))},
      {"dashboard row", rows.at("repos").at(0).at("status"), ""},
      {"dashboard detail", detail.at("status"), reason(detail.at("capabilities").at("last_index_run").at("reason"))},
  };
}

TEST_F(KeptVerdict, ACutFileIsSeenOnTheNextReadOfEverySurfaceAndSoIsItsRepair) {
  struct Case {
    std::string name;
    std::function<fs::path()> file;
    std::string named;  // the start of the reason, the file's path appended
  };
  const std::vector<Case> cases = {
      {"snapshot cut in half", [&] { return live_snapshot(); }, "the published snapshot "},
      {"shard cut in half", [&] { return the_shard(); }, "zoekt shard "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read until the verdict is kept: files settle a moment after they were written.
    ASSERT_TRUE(testing::eventually(
        [] {
          (void)server::get_index_status("demo", std::nullopt);
          return status::detail::verdict_kept("demo");
        },
        std::chrono::seconds(30)));
    for (const Shown& shown : every_surface()) EXPECT_EQ(shown.status, "indexed") << shown.surface;

    const fs::path file = c.file();
    const fs::path kept = data_.path() / "kept-copy";
    fs::copy_file(file, kept, fs::copy_options::overwrite_existing);
    fs::resize_file(file, fs::file_size(file) / 2);
    for (const Shown& shown : every_surface()) {
      EXPECT_EQ(shown.status, "damaged") << shown.surface;
      if (!shown.reason.empty() || shown.surface != "dashboard row") {
        EXPECT_THAT(shown.reason, StartsWith(c.named + file.string() + " is damaged (")) << shown.surface;
      }
    }
    if (c.name.starts_with("snapshot")) {
      const Json symbols = server::mcp::answer_object(server::document_symbols("demo", "pkg/shapes.py"));
      EXPECT_THAT(symbols.value("error", ""), StartsWith(c.named + file.string() + " is damaged (truncated: "))
          << symbols;
    }

    fs::copy_file(kept, file, fs::copy_options::overwrite_existing);
    for (const Shown& shown : every_surface()) EXPECT_EQ(shown.status, "indexed") << shown.surface;
  }
}

}  // namespace
}  // namespace tavrin
