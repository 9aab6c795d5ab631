// A working tree's HEAD read from the repository files, against what `git rev-parse HEAD` says.
#include "tavrin/common/git_head.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/query/detail.h"

namespace fs = std::filesystem;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;
using tavrin::testing::write_file;

namespace {

// What git itself answers for the working tree at `path`.
std::optional<std::string> git_says(const fs::path& path) {
  // A failing rev-parse, as on an unborn branch, becomes nullopt; strip removes the newline git
  // prints after the hash.
  const tavrin::process::RunResult r = tavrin::process::run({"git", "-C", path.string(), "rev-parse", "HEAD"});
  if (r.returncode != 0) return std::nullopt;
  return tavrin::text::strip(r.stdout_text());
}

struct Layout {
  const char* name;
  // Builds the layout inside `scratch` and returns the working tree to ask about.
  std::function<fs::path(const fs::path& scratch)> make;
  bool read_from_files;  // whether the files alone answer (else git is asked)
};

// Hands back the same repository it was given, now with one commit, so that HEAD resolves to a
// hash.
GitRepo& committed(GitRepo& repo) {
  repo.write("a.txt", "a\n");
  repo.add_all();
  repo.commit("first");
  return repo;
}

}  // namespace

// Each layout is judged twice. read_head_commit must answer exactly when read_from_files is set,
// and git_head must match git for every layout, including those the file reader declines.
TEST(GitHead, LayoutsAnswerAsGitDoes) {
  const std::vector<Layout> layouts = {
      {"branch with a loose ref",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         return repo.path();
       },
       true},
      {"branch after pack-refs --all",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         repo.git({"tag", "-a", "-m", "t", "v1"});  // a peeled line in packed-refs
         repo.git({"pack-refs", "--all"});
         // Makes sure the loose ref is really gone, so the hash can only come from packed-refs.
         EXPECT_TRUE(fs::is_empty(repo.path() / ".git" / "refs" / "heads"));
         return repo.path();
       },
       true},
      {"detached HEAD",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         repo.commit("second");
         // Stepping back to the first commit makes HEAD differ from the branch tip; a reader that
         // took the branch's hash instead would be caught.
         repo.git({"checkout", "-q", "--detach", "HEAD~1"});
         return repo.path();
       },
       true},
      {"symbolic ref chain",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         // HEAD now leads to alias, alias to main, and main to the hash, so following a single
         // symbolic ref is not enough.
         repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         repo.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
         return repo.path();
       },
       true},
      {"git worktree add",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         repo.git({"worktree", "add", "-q", "-b", "side", (s / "side").string()});
         GitRepo side(s / "side");  // `git init` in an existing worktree leaves it as it is
         // The extra commit moves side ahead of main. Without it both working trees would share
         // one hash, and reading the main tree's HEAD by mistake would still pass.
         side.commit("on side");
         return s / "side";
       },
       true},
      {"gitdir: file with a relative path",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         fs::create_directories(s / "modules");
         // The repository moves to modules/w and a text file takes the place of .git. Its relative
         // path counts from the directory holding that file: w/../modules/w.
         fs::rename(repo.path() / ".git", s / "modules" / "w");
         write_file(repo.path() / ".git", "gitdir: ../modules/w\n");
         return repo.path();
       },
       true},
      {"unborn branch", [](const fs::path& s) { return GitRepo(s / "w").path(); }, false},
      {"not a repository",
       [](const fs::path& s) {
         fs::create_directories(s / "plain");
         return s / "plain";
       },
       false},
      {"subdirectory of a working tree",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         // The directory sub has no .git of its own. Git searches the parents and finds w, while
         // the file reader is expected to give no answer here.
         repo.write("sub/b.txt", "b\n");
         return repo.path() / "sub";
       },
       false},
      {"config with extensions git does not know",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         repo.git({"config", "core.repositoryformatversion", "1"});
         // The loose ref is still on disk and readable, yet the reader must decline because the
         // config declares another ref storage. The expected value is whatever the installed git
         // says.
         repo.git({"config", "extensions.refStorage", "reftable"});
         return repo.path();
       },
       false},
      {"config with a known extension",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         repo.git({"config", "extensions.worktreeConfig", "true"});
         return repo.path();
       },
       false},
      {"branch ref missing from loose and packed refs",
       [](const fs::path& s) {
         GitRepo repo(s / "w");
         committed(repo);
         // HEAD names a branch that has no hash anywhere, so the reader has to return nullopt
         // rather than the ref name or an empty string.
         repo.git({"symbolic-ref", "HEAD", "refs/heads/gone"});
         return repo.path();
       },
       false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // A fresh directory per layout lets them all reuse names such as w and side.
    TempDir scratch;
    const fs::path tree = layout.make(scratch.path());
    const std::optional<std::string> expected = git_says(tree);
    const std::optional<std::string> read = tavrin::gitfiles::read_head_commit(tree);
    // Checked apart from the value, so that a reader which declines too often fails here even
    // though git_head would still come out right by asking git.
    EXPECT_EQ(read.has_value(), layout.read_from_files);
    if (read) {
      EXPECT_EQ(read, expected);
    }
    EXPECT_EQ(tavrin::query::detail::git_head(tree.string()), expected);
  }
}
