// A damaged published file reads the same on every status surface: the command line's list and
// status, getIndexStatus through the MCP client, and the dashboard's rows and detail. One real index
// (with a vector table when the test model is installed) is damaged one file at a time, in place,
// and restored after each case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "conductor/cli_harness.h"
#include "dashboard/dashboard_support.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/test_model.h"
#include "support/tools.h"
#include "tavrin/config.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json::Json;
using ::testing::StartsWith;

// One index is built for the suite and shared through the static members, so a test that changes a
// file under the data directory has to put it back before anything else reads it.
class DamageOnEverySurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With the tools missing, setup stops here and data_ stays null; SetUp takes that null as the
    // signal to skip.
    if (!testing::index_tools_installed()) return;
    model_ = testing::test_model_dir();
    if (model_) ::setenv("TAVRIN_EMBEDDING_MODEL", model_->c_str(), 1);
    data_ = new testing::TempDir("tavrin-damage-surfaces-");
    repo_ = new testing::GitRepo();
    repo_->write("pkg/__init__.py", "");
    repo_->write("pkg/shapes.py",
                 "class Shape:\n    def area(self):\n        return 0\n\n\ndef unit():\n    return Shape()\n");
    repo_->add_all();
    repo_->commit("sources");
    testing::index_into(repo_->path(), "demo", data_->path(), {.semantic = model_.has_value()});
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so teardown also works after a setup that stopped
    // early.
    delete repo_;
    delete data_;
    repo_ = nullptr;
    data_ = nullptr;
  }
  void SetUp() override {
    if (data_ == nullptr) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
    servertest::require_client();
  }

  static fs::path data() { return data_->path(); }
  static clitest::Outcome tavrin(const std::vector<std::string>& args) {
    return clitest::without_model_missing_line(clitest::run_tavrin(args, clitest::cli_env(data())));
  }

  static inline testing::TempDir* data_ = nullptr;
  static inline testing::GitRepo* repo_ = nullptr;
  static inline std::optional<fs::path> model_;
};

// `current` holds the name of the live snapshot relative to the index directory, so the path comes
// from reading that file, not from a fixed name.
fs::path live_snapshot(const fs::path& data) {
  const fs::path dir = config::index_dir("demo", data);
  return dir / testing::read_file(dir / "current");
}

// Returns the first entry that matches, in unspecified directory order, which is enough while demo
// has one shard. With no match the path is empty and the is_regular_file assertion in the test
// stops the run.
fs::path the_shard(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(config::zoekt_dir(data))) {
    if (entry.path().filename().string().starts_with("demo_v")) return entry.path();
  }
  return {};
}

// `CURRENT` names a directory inside the table, so the matrix lies two levels below demo.lance.
// That is why the vector case takes parent_path twice to reach the table named in the message.
fs::path vector_matrix(const fs::path& data) {
  const fs::path table = config::lancedb_dir(data) / "demo.lance";
  return table / testing::read_file(table / "CURRENT") / "vectors.f32";
}

TEST_F(DamageOnEverySurface, ListStatusGetIndexStatusAndTheDashboardReportTheSameDamage) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> file;
    std::function<std::string(const fs::path&)> named;  // the start of the description
    std::string capability;                              // the capability the damage takes away
  };
  const std::vector<Case> cases = {
      {"snapshot cut in half", live_snapshot,
       [](const fs::path& f) { return "the published snapshot " + f.string() + " is damaged ("; }, "navigation"},
      {"shard cut in half", the_shard, [](const fs::path& f) { return "zoekt shard " + f.string() + " is damaged ("; },
       "search"},
      {"vector matrix cut in half", vector_matrix,
       [](const fs::path& f) { return "the vector table " + f.parent_path().parent_path().string() + " is damaged ("; },
       "semantic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping by `continue` lets the snapshot and shard cases count on a machine without the
    // model, where no vector table was built.
    if (c.capability == "semantic" && !model_) continue;  // reported as skipped below
    const fs::path file = c.file(data());
    // This check stands before the copy and the cut, so a missing file ends the test with nothing
    // damaged.
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const fs::path kept = data() / "kept-copy";
    fs::copy_file(file, kept, fs::copy_options::overwrite_existing);
    // The path stays the same and the file keeps the first half of its bytes: it is still found,
    // but its content is incomplete.
    fs::resize_file(file, fs::file_size(file) / 2);
    // The expected text stops at the opening parenthesis because the detail inside it differs by
    // store; head and tail pin what surrounds it.
    const std::string head = c.named(file);
    const std::string tail = "; the next index run rebuilds it: tavrin reindex demo";

    const clitest::Outcome list = tavrin({"list"});
    // Damage is something `list` reports, not a failure of the command, so the exit code stays 0.
    EXPECT_EQ(list.code, 0) << clitest::describe(list);
    EXPECT_THAT(list.out, StartsWith("demo\t\u2717 damaged\tpython\t"));
    EXPECT_THAT(list.out, HasSubstr("\t" + head));
    EXPECT_THAT(list.out, ::testing::EndsWith(tail + "\n"));

    const clitest::Outcome status = tavrin({"status", "demo"});
    EXPECT_THAT(status.out, HasSubstr("\nstatus: damaged\n"));
    EXPECT_THAT(status.out, HasSubstr("\ncause: " + head));
    EXPECT_THAT(status.out, ::testing::EndsWith(tail + "\nrecovery: tavrin reindex demo\n"));

    const Json session = servertest::run_session(
        data(), Json::array({servertest::call_step("getIndexStatus", {{"repo", "demo"}})}));
    const Json answer = servertest::answer_of(session.at("results").at(0));
    EXPECT_EQ(answer.at("status"), "damaged") << answer;
    const Json& last_run = answer.at("last_index_run");
    EXPECT_EQ(last_run.at("outcome"), "damaged") << answer;
    EXPECT_THAT(last_run.at("reason").get<std::string>(), StartsWith(head));
    EXPECT_EQ(last_run.at("recovery"), "tavrin reindex demo");
    // Each case names the one capability that its file serves, and the reason given there must be
    // the same description as in the run record.
    const Json& lost = answer.at("capabilities").at(c.capability);
    EXPECT_EQ(lost.at("available"), false) << answer;
    EXPECT_THAT(lost.at("reason").get<std::string>(), StartsWith(head));

    dashtest::DashboardProcess dashboard(data());
    dashtest::Client client(dashboard.port());
    const Json rows = client.request(dashtest::get("/api/repos")).json();
    const Json detail = client.request(dashtest::get("/api/repos/demo")).json();
    // The list row and the detail object carry the same keys, so one loop checks both. A missing
    // reason reads as an empty string and fails the match with the row printed.
    for (const Json& row : {rows.at("repos").at(0), detail}) {
      EXPECT_EQ(row.at("status"), "damaged") << row;
      EXPECT_EQ(row.at("recovery"), "tavrin reindex demo") << row;
      EXPECT_THAT(row.value("reason", ""), StartsWith(head)) << row;
      EXPECT_THAT(row.value("reason", ""), ::testing::EndsWith(tail)) << row;
    }
    EXPECT_EQ(detail.at("capabilities").at("status"), "damaged");
    EXPECT_THAT(detail.at("capabilities").at("last_index_run").at("reason").get<std::string>(), StartsWith(head));

    // No index run happens in between: putting the bytes back is enough for `list` to say indexed
    // again, so the state follows the files as they are now.
    fs::copy_file(kept, file, fs::copy_options::overwrite_existing);
    EXPECT_THAT(tavrin({"list"}).out, StartsWith("demo\t\u2713 indexed\t"));
  }
  // This comes after the loop so that the first two cases have already been checked when the test
  // is marked as skipped.
  if (!model_) GTEST_SKIP() << "the vector table case: " << testing::test_model_missing_message();
}

}  // namespace
}  // namespace tavrin
