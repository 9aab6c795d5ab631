// Damaged state on disk and what the built `tavrin` program makes of it: a published snapshot that
// cannot be read (cut short, its header overwritten, its pages zeroed), a registry file that is not
// a database or is rebuilt from the published snapshots (also by a command killed half way through
// it), and a run killed with SIGKILL. The next run heals what it can, and list and status say
// what is served meanwhile. Real repositories, real runs, real damage to real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "conductor/cli_harness.h"
#include "conductor/killed_run.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"
#include "tavrin/store_access.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using clitest::cli_env;
using clitest::describe;
using clitest::Outcome;
using clitest::run_tavrin;
using clitest::wait_until;
using testing::GitRepo;
using testing::TempDir;
using ::testing::HasSubstr;

// Forty small Python files: enough pages that cutting the snapshot in half loses tables.
void write_sources(const GitRepo& repo) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    repo.write("pkg/mod" + n + ".py", "def func" + n + "(x):\n    return x + " + n + "\n\n\nclass Kind" + n +
                                          ":\n    def run(self):\n        return func" + n + "(1)\n");
  }
  repo.add_all();
  repo.commit("sources");
}

// Ways of damaging a file in place.
enum class Damage { CutInHalf, HeaderZeroed, PagesZeroed, RandomBytes };

std::string name_of(Damage d) {
  switch (d) {
    case Damage::CutInHalf: return "cut in half";
    case Damage::HeaderZeroed: return "header zeroed";
    case Damage::PagesZeroed: return "pages after the first zeroed";
    case Damage::RandomBytes: return "random bytes over it";
  }
  return "";
}

void damage(const fs::path& file, Damage d) {
  const auto size = fs::file_size(file);
  switch (d) {
    case Damage::CutInHalf:
      fs::resize_file(file, size / 2);
      return;
    case Damage::HeaderZeroed: {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      const std::string zeros(100, '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      return;
    }
    case Damage::PagesZeroed: {
      // The header and the schema page stay; every table's own pages become zeros.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      const std::string zeros(size - 4096, '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      return;
    }
    case Damage::RandomBytes: {
      std::mt19937 random(27);
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xff);
      std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
      return;
    }
  }
}

// A data directory, a committed Python repository named `sample`, and the built program.
class DamagedStateTest : public ::testing::Test {
 protected:
  DamagedStateTest() : repo_dir_(fs::canonical(holder_.path()) / "sample"), repo_(repo_dir_) { write_sources(repo_); }

  fs::path data() const { return data_.path(); }
  process::Environment env() const { return cli_env(data_.path()); }
  Outcome tavrin(const std::vector<std::string>& args) const {
    return clitest::without_progress_lines(clitest::without_model_missing_line(run_tavrin(args, env())));
  }

  // The database `current` names.
  fs::path live_snapshot() const {
    const fs::path dir = config::index_dir("sample", data());
    return dir / testing::read_file(dir / "current");
  }

  TempDir data_;
  TempDir holder_;
  fs::path repo_dir_;
  GitRepo repo_;
};

// --- a published snapshot that cannot be read ------------------------------------------------------

TEST_F(DamagedStateTest, ARunThatCannotReadThePublishedSnapshotBuildsFromScratchAndPublishes) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  struct Case {
    Damage damage;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {Damage::CutInHalf, {"reindex", "sample"}},
      {Damage::HeaderZeroed, {"reindex", "sample"}},
      {Damage::PagesZeroed, {"reindex", "sample"}},
      // The recovery that status prints after a failed run.
      {Damage::CutInHalf, {"index", repo_dir_.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.damage) + ", then tavrin " + c.command.front());
    const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
    ASSERT_EQ(first.code, 0) << describe(first);
    const fs::path damaged = live_snapshot();
    damage(damaged, c.damage);

    const Outcome healed = tavrin(c.command);
    ASSERT_EQ(healed.code, 0) << describe(healed);
    EXPECT_EQ(healed.out, "indexed sample\n");
    EXPECT_THAT(healed.err, HasSubstr("warning: sample: the published snapshot " + damaged.string() +
                                      " is damaged ("));
    EXPECT_THAT(healed.err, HasSubstr(") \u2014 building from scratch; this run's snapshot replaces it\n"));
    EXPECT_EQ(clitest::lines_of(healed.err).size(), 1u) << healed.err;

    // A new snapshot is live and whole, and the damaged one is retired.
    EXPECT_NE(live_snapshot(), damaged);
    EXPECT_FALSE(fs::exists(damaged));
    const Outcome s = tavrin({"status", "sample"});
    EXPECT_THAT(s.out, HasSubstr("status: indexed\n"));
    EXPECT_THAT(s.out, HasSubstr("syntax: parsed=40 partial=0 failed=0 skipped=0 unsupported=0\n"));
  }
}

TEST_F(DamagedStateTest, ListAndStatusSayThatTheServedSnapshotIsDamagedAndTheNextRunRebuildsIt) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  struct Case {
    Damage damage;
    std::string detail;  // what the file shows, or the start of SQLite's message
  };
  const Case cases[] = {
      {Damage::CutInHalf, "truncated: "},
      {Damage::HeaderZeroed, "file is not a database"},
      {Damage::PagesZeroed, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.damage));
    const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
    ASSERT_EQ(first.code, 0) << describe(first);
    const fs::path snapshot = live_snapshot();
    damage(snapshot, c.damage);
    const std::string cause_head = "the published snapshot " + snapshot.string() + " is damaged (" + c.detail;
    const std::string cause_tail = "); the next index run rebuilds it: tavrin reindex sample";

    const Outcome l = tavrin({"list"});
    EXPECT_EQ(l.code, 0) << describe(l);
    const std::string row_head = "sample\t\u2717 damaged\tpython\t" + repo_.head() + "\t" + repo_dir_.string() + "\t";
    EXPECT_THAT(l.out, ::testing::StartsWith(row_head + cause_head));
    EXPECT_THAT(l.out, ::testing::EndsWith(cause_tail + "\n"));

    const Outcome s = tavrin({"status", "sample"});
    EXPECT_EQ(s.code, 0) << describe(s);
    EXPECT_THAT(s.out, HasSubstr("\nstatus: damaged\ncommit: " + repo_.head() + "\n"));
    EXPECT_THAT(s.out, HasSubstr("\nscipState: disabled\nsemantic: -\norigin: -\ncause: " + cause_head));
    EXPECT_THAT(s.out, ::testing::EndsWith(cause_tail + "\nrecovery: tavrin reindex sample\n"));
    EXPECT_EQ(s.err, "");
  }
}

// --- a run killed with SIGKILL ----------------------------------------------------------------------

TEST_F(DamagedStateTest, AfterAKilledRunListAndStatusShowTheServedCommitAndThatTheRunDidNotFinish) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
  ASSERT_EQ(first.code, 0) << describe(first);
  const std::string served = repo_.head();
  repo_.write("pkg/later.py", "def later():\n    return 2\n");
  repo_.add_all();
  repo_.commit("later");

  TempDir work("tavrin-killed-");
  clitest::kill_run_in_shard_stage({"reindex", "sample"}, env(), work.path(), [&] {
    // While the run holds its lock it is indexing, and the served snapshot's commit is shown.
    EXPECT_EQ(tavrin({"list"}).out, "sample\t\u2713 indexing\tpython\t" + served + "\t" + repo_dir_.string() + "\n");
  });
  // The killed run had marked the row: that is what list and status used to show as "indexing".
  {
    registry::Registry reg(config::registry_path(data()));
    ASSERT_EQ(reg.get("sample")->status, registry::INDEXING_STATUS);
  }

  const std::string cause = "the last index run did not finish; the snapshot of " + served + " is still served";
  const Outcome l = tavrin({"list"});
  EXPECT_EQ(l.code, 0) << describe(l);
  EXPECT_EQ(l.out, "sample\t\u2717 interrupted\tpython\t" + served + "\t" + repo_dir_.string() + "\t" + cause + "\n");
  const Outcome s = tavrin({"status", "sample"});
  EXPECT_EQ(s.code, 0) << describe(s);
  EXPECT_THAT(s.out, HasSubstr("\nstatus: interrupted\ncommit: " + served + "\n"));
  EXPECT_THAT(s.out, HasSubstr("\nsyntax: parsed=40 "));
  EXPECT_THAT(s.out, ::testing::EndsWith("\norigin: -\ncause: " + cause + "\nrecovery: tavrin reindex sample\n"));

  // The next run heals it.
  const Outcome next = tavrin({"reindex", "sample"});
  ASSERT_EQ(next.code, 0) << describe(next);
  EXPECT_EQ(tavrin({"list"}).out, "sample\t\u2713 indexed\tpython\t" + repo_.head() + "\t" + repo_dir_.string() + "\n");
}

TEST_F(DamagedStateTest, AFirstRunKilledBeforePublishingShowsAsInterruptedWithNothingServed) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir work("tavrin-killed-");
  clitest::kill_run_in_shard_stage({"index", repo_dir_.string(), "--no-scip"}, env(), work.path());
  const Outcome l = tavrin({"list"});
  EXPECT_EQ(l.out, "sample\t\u2717 interrupted\tpython\t-\t" + repo_dir_.string() +
                       "\tthe last index run did not finish; nothing is published yet\n");
}

// --- a registry that is not a database ---------------------------------------------------------------

TEST_F(DamagedStateTest, EveryCommandNamesADamagedRegistryAndWhatToDo) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
  ASSERT_EQ(first.code, 0) << describe(first);
  // A second repository, which the advice must not leave served but unlisted.
  GitRepo other(fs::canonical(holder_.path()) / "other");
  other.write("lib.py", "def helper():\n    return 1\n");
  other.add_all();
  other.commit("other");
  const Outcome second = tavrin({"index", other.path().string(), "--no-scip"});
  ASSERT_EQ(second.code, 0) << describe(second);
  const fs::path registry = config::registry_path(data());
  damage(registry, Damage::RandomBytes);

  const std::string line = "error: the registry " + registry.string() +
                           " is damaged (file is not a database) \u2014 move it aside; the next tavrin command "
                           "rebuilds it from the published snapshots\n";
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"status", "sample"}, {"reindex", "sample"}, {"index", repo_dir_.string()}, {"forget", "sample"}};
  for (const auto& command : commands) {
    SCOPED_TRACE("tavrin " + command.front());
    const Outcome r = tavrin(command);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }

  // Moved aside, the registry is rebuilt from the published snapshots by the next command: every
  // repository is listed again, with its working tree and commit, and can be forgotten or reindexed.
  fs::rename(registry, registry.string() + ".damaged");
  const Outcome listed = tavrin({"list"});
  ASSERT_EQ(listed.code, 0) << describe(listed);
  EXPECT_EQ(listed.out, "other\t\u2713 indexed\tpython\t" + other.head() + "\t" + other.path().string() + "\n" +
                            "sample\t\u2713 indexed\tpython\t" + repo_.head() + "\t" + repo_dir_.string() + "\n");
  const Outcome forgotten = tavrin({"forget", "other"});
  EXPECT_EQ(forgotten.code, 0) << describe(forgotten);
  EXPECT_FALSE(fs::exists(config::index_dir("other", data())));
  const Outcome again = tavrin({"reindex", "sample"});
  ASSERT_EQ(again.code, 0) << describe(again);
  EXPECT_EQ(tavrin({"list"}).out,
            "sample\t\u2713 indexed\tpython\t" + repo_.head() + "\t" + repo_dir_.string() + "\n");
}

// --- a registry rebuilt from the published snapshots ---------------------------------------------------

// Each row as a rebuild can give it back, one line of text: all but the time of its last write
// and the answer to the offer of semantic support, which no run records.
std::vector<std::string> restorable_rows(const fs::path& data) {
  registry::Registry reg(config::registry_path(data));
  const std::vector<registry::RegisteredRepo> rows = reg.list();
  reg.close();
  const auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  std::vector<std::string> out;
  for (const registry::RegisteredRepo& r : rows) {
    out.push_back(r.slug + " path=" + r.path + " language=" + r.language + " commit=" + text(r.commit_sha) +
                  " status=" + r.status + " scheme=" + text(r.scheme_override) + " include=" +
                  text::join(r.semantic_include, ",") + " language_override=" + text(r.language_override) +
                  " tracked=" + (r.tracked_files ? std::to_string(*r.tracked_files) : "-") + " origin=" +
                  text(r.status_origin) + " reason=" + text(r.status_reason) +
                  " scip_enabled=" + (r.scip_enabled ? "1" : "0") + " scip_state=" + text(r.scip_state) +
                  " scip_failure=" + text(r.scip_failure_reason) + " scip_failed_at=" + text(r.scip_failed_at_sha) +
                  " semantic_indexed=" + (r.semantic_indexed_at ? "yes" : "no"));
  }
  return out;
}

// Runs `tavrin list` on a data directory without a registry, with the pointer of the published
// repository `held` replaced by a FIFO, and kills it with SIGKILL while its rebuild of the registry
// waits to read that pointer, after it restored the rows of the repositories before `held`.
void kill_rebuild_half_way(const process::Environment& env, const fs::path& data, const std::string& held,
                           const fs::path& work) {
  const fs::path pointer = config::index_dir(held, data) / "current";
  const std::string live = testing::read_file(pointer);
  fs::remove(pointer);
  ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0) << pointer;
  process::Child run = process::spawn({clitest::tavrin_binary().string(), "list"},
                                      {.env = env, .stderr_append = work / "rebuild.log"});
  // Opening the FIFO's writing end without blocking succeeds once a reader waits at the other.
  int gate = -1;
  const bool reached = wait_until(
      [&] {
        gate = ::open(pointer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return gate >= 0;
      },
      std::chrono::seconds(60));
  // Its transaction is open and has written: the journal of the registry exists.
  const bool in_transaction = fs::exists(config::registry_path(data).string() + "-journal");
  run.kill();
  EXPECT_EQ(run.wait(), -SIGKILL) << clitest::read_or_empty(work / "rebuild.log");
  if (gate >= 0) ::close(gate);
  fs::remove(pointer);
  testing::write_file(pointer, live);
  ASSERT_TRUE(reached) << "the rebuild never read the pointer of " << held << ": "
                       << clitest::read_or_empty(work / "rebuild.log");
  EXPECT_TRUE(in_transaction) << "killed outside the rebuild's transaction";
}

TEST_F(DamagedStateTest, ARebuiltRegistryGivesBackEveryRepositoryWithItsChoicesAndLastOutcome) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  // `sample` indexed with SCIP switched off; `other` with its settings chosen and a file that does
  // not parse, so its last run ended partial.
  const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
  ASSERT_EQ(first.code, 0) << describe(first);
  GitRepo other(fs::canonical(holder_.path()) / "other");
  other.write("lib.py", "def helper():\n    return 1\n");
  other.write("broken.py", "def broken(:\n    return\n");
  other.add_all();
  other.commit("other");
  const Outcome second = tavrin({"index", other.path().string(), "--no-scip", "--language", "python", "--scheme",
                                 "App", "--semantic-include", "lib.py"});
  ASSERT_EQ(second.code, 0) << describe(second);
  const std::vector<std::string> before = restorable_rows(data());
  ASSERT_EQ(before.size(), 2u);
  ASSERT_THAT(before[0], HasSubstr(" status=partial scheme=App include=lib.py language_override=python "));
  ASSERT_THAT(before[1], HasSubstr(" scip_enabled=0 scip_state=disabled "));

  const fs::path registry = config::registry_path(data());
  TempDir work("tavrin-rebuild-");
  struct Way {
    std::string name;
    std::function<void()> lose;
  };
  const Way ways[] = {
      {"damaged and moved aside",
       [&] {
         damage(registry, Damage::RandomBytes);
         fs::rename(registry, registry.string() + ".damaged");
       }},
      {"its rebuild killed half way",
       [&] {
         fs::remove(registry);
         kill_rebuild_half_way(env(), data(), "sample", work.path());
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.lose();
    const Outcome listed = tavrin({"list"});
    ASSERT_EQ(listed.code, 0) << describe(listed);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(restorable_rows(data()), before);
  }

  // The next reindex keeps SCIP switched off.
  const Outcome again = tavrin({"reindex", "sample"});
  ASSERT_EQ(again.code, 0) << describe(again);
  registry::Registry reg(registry);
  const std::optional<registry::RegisteredRepo> sample = reg.get("sample");
  reg.close();
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->scip_enabled);
  EXPECT_EQ(sample->scip_state, "disabled");
  EXPECT_EQ(sample->status, registry::INDEXED_STATUS);
}

// Snapshots published by an earlier version record less: one neither its working tree nor its
// choices, one its working tree alone. The rebuild says once what it could not give back, and how.
TEST_F(DamagedStateTest, ARebuildSaysWhatSnapshotsOfAnEarlierVersionCannotGiveBackAndHow) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  const Outcome first = tavrin({"index", repo_dir_.string(), "--no-scip"});
  ASSERT_EQ(first.code, 0) << describe(first);
  GitRepo other(fs::canonical(holder_.path()) / "other");
  other.write("lib.py", "def helper():\n    return 1\n");
  other.add_all();
  other.commit("other");
  const Outcome second = tavrin({"index", other.path().string(), "--no-scip"});
  ASSERT_EQ(second.code, 0) << describe(second);
  for (const auto& [slug, dropped] : {std::pair{std::string("sample"), std::vector<std::string>{"repo_path", "language", "registry"}},
                                      std::pair{std::string("other"), std::vector<std::string>{"registry"}}}) {
    const fs::path dir = config::index_dir(slug, data());
    const fs::path metadata = dir / store_access::metadata_filename(testing::read_file(dir / "current"));
    json::Json value = json::parse(testing::read_file(metadata));
    for (const std::string& key : dropped) value.erase(key);
    testing::write_file(metadata, json::dumps(value));
  }
  const fs::path registry = config::registry_path(data());
  fs::rename(registry, registry.string() + ".moved");

  const Outcome listed = tavrin({"list"});
  ASSERT_EQ(listed.code, 0) << describe(listed);
  EXPECT_EQ(listed.out, "other\t\u2713 indexed\tpython\t" + other.head() + "\t" + other.path().string() + "\n");
  EXPECT_EQ(listed.err,
            "note: the registry " + registry.string() + " was rebuilt from the published snapshots\n"
            "note: other is listed as indexed with SCIP enabled and no language, scheme or semantic-include setting: "
            "its snapshot does not record the choices it was indexed with or how its last run ended; `tavrin index " +
                other.path().string() +
                "` with the options it was indexed with (--no-scip, --language, --scheme, --semantic-include) records "
                "them again\n"
                "note: sample stays served but unlisted: its snapshot does not record the working tree it was built "
                "from; `tavrin index <its working tree> --slug sample` registers it again\n");
  // Said once: the next command finds the registry complete.
  EXPECT_EQ(tavrin({"list"}).err, "");
  // The way out it names lists the repository again.
  const Outcome registered = tavrin({"index", repo_dir_.string(), "--slug", "sample", "--no-scip"});
  ASSERT_EQ(registered.code, 0) << describe(registered);
  EXPECT_THAT(tavrin({"list"}).out, HasSubstr("sample\t\u2713 indexed\tpython\t" + repo_.head()));
}

}  // namespace
}  // namespace tavrin
