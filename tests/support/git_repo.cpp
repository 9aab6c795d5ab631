/*
 * Runs the git command line against a directory, either a fresh one deleted with the object or one
 * the caller names. Construction creates the directory and then initialises the repository, so
 * later calls can rely on both. Git commands all go through run_git, which fixes the environment
 * and turns a non-zero exit into an exception. Working-tree edits bypass git and touch the file
 * system directly, so they must be staged before a commit contains them. The file helpers and
 * TempDir work without a repository.
 */
#include "support/git_repo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tavrin/common/process.h"

namespace tavrin::testing {

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset; otherwise the base would be empty and the directory would land
// in the current one. mkdtemp overwrites the six trailing X characters in place, so templ must be
// mutable and holds the real name afterwards.
fs::path make_temp_dir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  return fs::path(templ);
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

// Every step reports through an error_code, because an exception leaving a destructor would end
// the process. A failed walk just stops, and the removal is still attempted.
TempDir::~TempDir() {
  std::error_code ec;
  // Make every directory writable again first: a test may have taken permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links, so the second test keeps a link's target, possibly outside this
    // tree, from having its permissions changed. The iterator enters a directory only on the next
    // increment, by which time its owner bits are back.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Starts from the current environment so that variables such as PATH survive. The three erased
// variables are the ones git exports to hooks; left in place, they would redirect commands to
// another repository, index or work tree in spite of -C.
process::Environment git_environment() {
  process::Environment env = process::current_environment();
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_AUTHOR_NAME"] = "tavrin test";
  env["GIT_AUTHOR_EMAIL"] = "test@tavrin.invalid";
  env["GIT_COMMITTER_NAME"] = "tavrin test";
  env["GIT_COMMITTER_EMAIL"] = "test@tavrin.invalid";
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  env.erase("GIT_INDEX_FILE");
  return env;
}

}  // namespace

GitRepo::GitRepo() : path_(make_temp_dir("tavrin-repo-")), owned_(true) { init(); }

// The directory may already exist and hold files. owned_ stays false, so the destructor leaves it
// alone.
GitRepo::GitRepo(const fs::path& dir) : path_(dir), owned_(false) {
  fs::create_directories(path_);
  init();
}

GitRepo::~GitRepo() {
  if (owned_ && !path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

// Naming the branch makes it independent of git's built-in default. The settings go into the
// repository's own configuration, so init has to come first. With autocrlf off, blobs hold exactly
// the bytes written, and with symlinks on, a link is recorded as a link.
void GitRepo::init() {
  git({"init", "-q", "-b", "main"});
  git({"config", "commit.gpgsign", "false"});
  git({"config", "core.autocrlf", "false"});
  git({"config", "core.symlinks", "true"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const { return run_git(args, std::nullopt); }

std::string GitRepo::git(const std::vector<std::string>& args, const std::string& input) const {
  return run_git(args, input);
}

// -C makes git start in the root, so relative paths in args resolve there whatever the test's
// current directory is. An input of nullopt means none was given, which stays distinct from an
// empty string.
std::string GitRepo::run_git(const std::vector<std::string>& args, const std::optional<std::string>& input) const {
  std::vector<std::string> argv = {"git", "-C", path_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = git_environment();
  options.input = input;
  process::RunResult result = process::run(argv, options);
  if (result.returncode != 0) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    throw std::runtime_error("git failed (" + std::to_string(result.returncode) + "): " + shown + "\n" +
                             result.stderr_bytes);
  }
  return result.stdout_bytes;
}

void GitRepo::write(const std::string& rel, std::string_view bytes) const { write_file(path_ / rel, bytes); }

// remove_all treats a missing path as success, so removing something twice does not throw. A link
// is removed itself, not what it points to.
void GitRepo::remove(const std::string& rel) const {
  std::error_code ec;
  fs::remove_all(path_ / rel, ec);
  if (ec) throw std::system_error(ec, "remove " + rel);
}

// The target is stored as given and need not exist; a relative one resolves from the link's own
// directory. An entry already at rel makes the call throw.
void GitRepo::symlink(const std::string& target, const std::string& rel) const {
  fs::path link = path_ / rel;
  if (link.has_parent_path()) fs::create_directories(link.parent_path());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "symlink " + rel);
  }
}

void GitRepo::mkfifo(const std::string& rel) const {
  fs::path p = path_ / rel;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + rel);
  }
}

void GitRepo::add(const std::vector<std::string>& paths) const {
  // The "--" ends option parsing, so a file named "-x.txt" is taken as a path and not as a flag.
  std::vector<std::string> args = {"add", "-f", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  git(args);
}

void GitRepo::add_all() const { git({"add", "-A"}); }

std::string GitRepo::commit(const std::string& message) const {
  git({"commit", "-q", "--allow-empty", "--no-verify", "-m", message});
  return head();
}

void GitRepo::add_gitlink(const std::string& rel, const std::string& sha) const {
  // 160000 is git's mode for a submodule entry. The commit named by sha need not exist in this
  // repository, and --add is required for a path the index does not hold yet.
  git({"update-index", "--add", "--cacheinfo", "160000," + sha + "," + rel});
}

// Throws before the first commit, when HEAD does not resolve. The trailing newline is stripped so
// that the hash can be compared or passed back as an argument.
std::string GitRepo::head() const {
  std::string out = git({"rev-parse", "HEAD"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tavrin::testing
