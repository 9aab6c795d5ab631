// The syntax build's extraction workers under failure and Ctrl-C (also run under ThreadSanitizer):
// the error of the file where a one-thread build would stop, at that file, with the transaction
// rolled back and no worker left running.
#include <dirent.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/parallel_parse.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;

namespace {

// Threads of this process.
size_t thread_count();

// Threads of this process before a build starts any. A thread is started and joined first, so that
// threads a runtime starts with the first one (ThreadSanitizer's) are already there.
size_t baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

size_t thread_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// The compiled-in grammars, except that loading the Go grammar fails with an error no code path
// expects. Stateless, so safe from every worker at once.
class BrokenGoRegistry final : public tavrin::syntax::GrammarRegistry {
 public:
  std::string installed_version(std::string_view distribution) const override {
    return tavrin::syntax::static_registry()->installed_version(distribution);
  }
  void load_runtime() const override { tavrin::syntax::static_registry()->load_runtime(); }
  tavrin::syntax::LanguageFunction find_factory(std::string_view module, std::string_view factory) const override {
    if (module == "tree_sitter_go") throw std::logic_error("go grammar exploded");
    return tavrin::syntax::static_registry()->find_factory(module, factory);
  }
};

// 240 Python files, then one Go file, then 60 more Python files (git lists them by name).
struct Fixture {
  GitRepo repo;
  TempDir scratch;
  sb::SourceManifest manifest;

  Fixture() {
    for (int n = 0; n < 300; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "m%03d.py", n);
      repo.write(name, "class C" + std::to_string(n) + ":\n    def run(self):\n        return " + std::to_string(n) +
                           "\n\n\ndef helper_" + std::to_string(n) + "():\n    pass\n");
    }
    repo.write("m240.go", "package m\n\nfunc Run() {}\n");
    repo.add_all();
    repo.commit();
    manifest = sb::capture_sources(repo.path(), scratch / "copies");
  }

  size_t index_of(const std::string& path) const {
    for (size_t i = 0; i < manifest.files.size(); ++i) {
      if (manifest.files[i].file_path == path) return i;
    }
    throw std::runtime_error("no " + path);
  }

  int64_t file_rows(const fs::path& db) const {
    auto conn = Connection::open_immutable(db);
    return std::get<int64_t>(conn->query("SELECT COUNT(*) FROM syntax_files")[0][0]);
  }
};

// Every path of the manifest, to ask on_parsed for all of them.
std::set<std::string, std::less<>> all_paths(const sb::SourceManifest& manifest) {
  std::set<std::string, std::less<>> out;
  for (const auto& f : manifest.files) out.insert(f.file_path);
  return out;
}

}  // namespace

TEST(ParallelBuildThreads, WorkerErrorsSurfaceAtTheirFileWithWorkersJoined) {
  Fixture fx;
  const size_t before = baseline_thread_count();
  const size_t go_at = fx.index_of("m240.go");

  // An unexpected exception inside a worker.
  {
    tavrin::syntax::ParserPool pool(std::make_shared<BrokenGoRegistry>());
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> paths;
    auto on_parsed = [&](const sb::CapturedFile& f, std::string_view, const tavrin::syntax::Tree&) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      paths.push_back(f.file_path);
    };
    try {
      sb::build_snapshot_builder(fx.scratch / "broken.db", fx.manifest,
                                 {.pool = pool, .parse_for = all_paths(fx.manifest), .on_parsed = on_parsed,
                                  .parse_workers = 8});
      ADD_FAILURE() << "the build succeeded";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "go grammar exploded");
    }
    // Every file before the Go one went through on_parsed, in order; none after it.
    ASSERT_EQ(paths.size(), go_at);
    for (size_t i = 0; i < go_at; ++i) EXPECT_EQ(paths[i], fx.manifest.files[i].file_path);
    EXPECT_EQ(fx.file_rows(fx.scratch / "broken.db"), 0);
    EXPECT_EQ(thread_count(), before);
  }

  // A scratch copy gone: the same OSError as a one-thread build, at the same file.
  tavrin::syntax::ParserPool pool;
  const fs::path gone = *fx.manifest.files[150].source_path;
  fs::rename(gone, fx.scratch / "moved");
  for (size_t workers : {1u, 8u}) {
    std::vector<std::string> paths;
    auto on_parsed = [&](const sb::CapturedFile& f, std::string_view, const tavrin::syntax::Tree&) {
      paths.push_back(f.file_path);
    };
    EXPECT_THROW(sb::build_snapshot_builder(fx.scratch / "gone.db", fx.manifest,
                                            {.pool = pool, .parse_for = all_paths(fx.manifest), .on_parsed = on_parsed,
                                             .parse_workers = workers}),
                 tavrin::OSError);
    EXPECT_EQ(paths.size(), 150u);
    EXPECT_EQ(fx.file_rows(fx.scratch / "gone.db"), 0);
    EXPECT_EQ(thread_count(), before);
  }
  fs::rename(fx.scratch / "moved", gone);

  // And with the copy back, a full build on the same pool succeeds.
  const auto report = sb::build_snapshot_builder(fx.scratch / "ok.db", fx.manifest, {.pool = pool, .parse_workers = 8});
  EXPECT_EQ(report.counts.parsed, 301);
  EXPECT_EQ(thread_count(), before);
}

TEST(ParallelBuildThreads, CtrlCStopsTheBuildAndItsWorkers) {
  Fixture fx;
  tavrin::syntax::ParserPool pool;
  const size_t before = baseline_thread_count();
  size_t calls = 0;
  // Ctrl-C while the 20th file is handed over: workers are busy ahead of the writer.
  auto on_parsed = [&](const sb::CapturedFile&, std::string_view, const tavrin::syntax::Tree&) {
    if (++calls == 20) tavrin::interrupt::request();
  };
  EXPECT_THROW(sb::build_snapshot_builder(fx.scratch / "stopped.db", fx.manifest,
                                          {.pool = pool, .parse_for = all_paths(fx.manifest), .on_parsed = on_parsed,
                                           .parse_workers = 8}),
               tavrin::Interrupted);
  tavrin::interrupt::clear();
  EXPECT_EQ(calls, 20u);
  EXPECT_EQ(fx.file_rows(fx.scratch / "stopped.db"), 0);
  EXPECT_EQ(thread_count(), before);
}

TEST(ParallelBuildThreads, ResultsComeBackInOrderThroughANarrowWindow) {
  Fixture fx;
  std::vector<sb::detail::ExtractJob> jobs;
  for (const auto& f : fx.manifest.files) jobs.push_back({.captured = &f, .keep_source = f.file_path.ends_with("7.py")});
  const size_t before = baseline_thread_count();
  {
    // Eight workers, at most two files ahead of the reader.
    sb::detail::ParallelExtractor extractor(jobs, *tavrin::syntax::static_registry(), 8, 2);
    EXPECT_EQ(extractor.worker_count(), 8u);
    for (const auto& job : jobs) {
      const sb::detail::ExtractResult r = extractor.next();
      EXPECT_EQ(r.parsed.file_path, job.captured->file_path);
      EXPECT_EQ(r.parsed.file_hash, *job.captured->file_hash);
      EXPECT_EQ(r.bytes.empty(), !job.keep_source);
      EXPECT_EQ(r.parsed.tree == nullptr, !job.keep_source);
    }
    EXPECT_THROW(extractor.next(), std::out_of_range);
  }
  // Dropped half-way, with workers still extracting ahead.
  {
    sb::detail::ParallelExtractor extractor(jobs, *tavrin::syntax::static_registry(), 8, 64);
    for (int i = 0; i < 10; ++i) extractor.next();
  }
  // No jobs: no threads.
  {
    sb::detail::ParallelExtractor extractor({}, *tavrin::syntax::static_registry(), 8, 16);
    EXPECT_EQ(extractor.worker_count(), 0u);
  }
  EXPECT_EQ(thread_count(), before);
}
