// The repository zoekt-git-index is given. zoekt opens a working tree only through a `.git`
// directory inside it: not a linked worktree (`git worktree add`), whose `.git` is a file naming a
// directory that holds only the worktree's own HEAD and index (the objects being in the common git
// directory), nor a checkout whose git directory lies elsewhere (`git init --separate-git-dir`, a
// submodule's checkout).
#include <system_error>

#include "tavrin/common/fileio.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

fs::path zoekt_repository(const fs::path& repo_path, const std::string& head, const std::string& slug,
                          const fs::path& scratch) {
  const process::RunResult dirs = run_step(
      {"git", "-C", repo_path.string(), "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"},
      repo_path, "git rev-parse --git-common-dir");
  const std::vector<std::string> lines = text::split(dirs.stdout_bytes, '\n');
  std::error_code ec;
  if (lines.size() < 2 || fs::equivalent(lines[0], repo_path / ".git", ec)) return repo_path;

  // A git directory of its own for the worktree's commit: HEAD names the commit the snapshot is
  // published at, the objects are the common ones, and its configuration names the repository
  // for zoekt (the common configuration is shared with every other worktree).
  const fs::path view = scratch / ZOEKT_REPOSITORY_NAME;
  fs::create_directories(view / "refs" / "heads");
  fs::create_directories(view / "refs" / "tags");
  fs::create_directory_symlink(fs::path(lines[1]) / "objects", view / "objects");
  fileio::write_file(view / "HEAD", head + "\n");
  fileio::write_file(view / "config",
                 "[core]\n\trepositoryformatversion = 0\n\tbare = true\n[zoekt]\n\tname = " + slug + "\n");
  return view;
}

}  // namespace tavrin::conductor
