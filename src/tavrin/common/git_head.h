#pragma once
// Reading a working tree's HEAD commit straight from the repository files, without starting git.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::gitfiles {

// The commit HEAD names in the working tree rooted at `work_tree`, read from the files when the
// layout is plainly one git itself would read the same way: `<work_tree>/.git` is a directory or a
// `gitdir:` file (a worktree's `commondir` followed), owned by the current user, with a config
// naming no extensions and no includes; HEAD is a detached 40-hex id or `ref: refs/...` resolved
// through loose ref files (a few symbolic levels) or `packed-refs`. Absent whenever anything is
// unusual or missing (no `.git` here, an unborn branch, a reftable store, GIT_DIR-style variables
// in the environment, unreadable or malformed files): the caller then asks `git rev-parse HEAD`,
// so the answer never differs from git's.
std::optional<std::string> read_head_commit(const std::filesystem::path& work_tree);

}  // namespace tavrin::gitfiles
