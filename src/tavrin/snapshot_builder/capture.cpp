// Source capture and validation: the tracked entries of the git index, classified, read once,
// hashed and copied into the run's scratch directory, with the ordered fact lines and their digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::snapshot_builder {

namespace fs = std::filesystem;

namespace {

// Turns the index listing into a manifest and a digest: scan classifies each stage-0 entry by mode
// and path, checks it in the working tree, and feeds one fact line per entry to a SHA-256 in
// listing order. capture_sources scans strictly and writes copies; validate_sources scans again
// without copies and compares the digests alone. Both runs go through the same code, so a change
// to the fact format or order affects both sides of that comparison. In the lenient run a file
// that cannot be examined or read becomes a marker fact instead of an exception.
constexpr std::string_view REASON_SUBMODULE = "submodule";
constexpr std::string_view REASON_SYMLINK = "symlink";
constexpr std::string_view REASON_IGNORED = "ignored directory";
constexpr std::string_view REASON_UNSUPPORTED = "unsupported extension";
constexpr std::string_view REASON_OVERSIZE = "file exceeds 1 MiB syntax limit";
// The hash field of an in-scope entry that the working tree no longer holds.
constexpr std::string_view ABSENT_MARK = "!absent";

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A negative value means nothing is owned, which is how write_copy takes the descriptor back.
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes the bytes to `path`, replacing any file of that name. Throws OSError.
void write_copy(const fs::path& path, std::string_view bytes) {
  const std::string shown = path.string();
  // O_NOFOLLOW makes the open fail when the last component is a symlink, so the bytes cannot land
  // in the link's target.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.fd < 0) throw OSError(errno, shown);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, shown);
    }
    // A write may accept fewer bytes than asked, so the next round resumes at `done`.
    done += static_cast<size_t>(n);
  }
  int fd = file.fd;
  // Disowned before the explicit close: the destructor would otherwise close the number a second
  // time, and it could not report a failed close.
  file.fd = -1;
  if (::close(fd) != 0) throw OSError(errno, shown);
}

std::string copy_name(int64_t counter) {
  char buf[32];
  // Counter 7 gives `00000007.src`. Eight digits is a minimum width, so larger counters give
  // longer names rather than repeated ones.
  std::snprintf(buf, sizeof buf, "%08lld.src", static_cast<long long>(counter));
  return buf;
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A path such as `/repo/` iterates as `/`, `repo` and an empty component; the empty one has no
    // counterpart in `/repo/src` and must not count as a mismatch.
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path resolve_lenient(const fs::path& p) {
  std::error_code ec;
  // Symlinks are resolved in the part that exists and the rest is normalized, so a path whose
  // directory was deleted still gets an answer.
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) throw OSError(ec.value(), p.string());
  return out;
}

}  // namespace

namespace detail {

TrackedRead read_tracked_file(const fs::path& path, int64_t limit) {
  // A negative limit cast straight to size_t would become a huge allowance; it is read as zero
  // instead.
  const size_t max_bytes = limit > 0 ? static_cast<size_t>(limit) : 0;
  TrackedRead result;
  result.bytes = fileio::read_regular_file(path, max_bytes);
  result.oversize = result.bytes.size() > max_bytes;
  return result;
}

std::vector<std::pair<std::string, std::string>> parse_ls_files_stage(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t pos = 0;
  // With a final NUL, `pos` ends equal to the size and yields one empty record, which is skipped;
  // without one, the last record is still taken.
  while (pos <= output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view record = output.substr(pos, end - pos);
    pos = end + 1;
    if (record.empty()) continue;
    // The first tab ends the header. Later tabs belong to the path, since `-z` leaves names
    // unquoted.
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view header = record.substr(0, tab);
    std::string_view path = record.substr(tab + 1);
    std::vector<std::string> fields = text::split(header, ' ');
    if (fields.size() != 3) continue;
    // Unmerged paths carry stages 1 to 3, so a file in conflict yields no entry.
    if (fields[2] != "0") continue;
    entries.emplace_back(fields[0], std::string(path));
  }
  return entries;
}

std::vector<std::pair<std::string, std::string>> list_tracked_stage0(const fs::path& repo_path) {
  process::RunResult result =
      process::run({"git", "-C", repo_path.string(), "ls-files", "--stage", "-z"}, process::RunOptions{});
  if (result.returncode != 0) {
    throw SourceCaptureError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                             text::strip(result.stderr_text()) + ")");
  }
  // Paths are kept as the bytes git wrote: a name that is not UTF-8 never fails a run.
  return parse_ls_files_stage(result.stdout_bytes);
}

bool is_ignored_path(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (config::is_ignored_dir(component)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Classification classify(std::string_view mode, std::string_view path) {
  // The mode is judged before the path, so a submodule below an ignored directory is reported as a
  // submodule. A file without a known language stays in scope here, and scan gives it its reason
  // later.
  if (mode == GITLINK_MODE) return {false, std::string(REASON_SUBMODULE), std::nullopt};
  if (mode == SYMLINK_MODE) return {false, std::string(REASON_SYMLINK), std::nullopt};
  if (is_ignored_path(path)) return {false, std::string(REASON_IGNORED), std::nullopt};
  return {true, std::nullopt, syntax::language_for_path(path)};
}

fs::path resolve_safe(const fs::path& repo_path, const std::string& rel_path) {
  return SafeResolver(repo_path)(rel_path);
}

SafeResolver::SafeResolver(const fs::path& repo_path) : repo_path_(repo_path), root_(resolve_lenient(repo_path)) {}

fs::path SafeResolver::operator()(const std::string& rel_path) {
  fs::path candidate = repo_path_ / rel_path;
  const std::string parent = fs::path(rel_path).parent_path().native();
  // Each parent directory is resolved once per resolver. The placeholder is false, so if resolving
  // throws, later paths in that directory are refused.
  auto [known, fresh] = parent_inside_.try_emplace(parent, false);
  // Just the parent is resolved; a symlink in the last component is left for scan to detect with
  // lstat.
  if (fresh) known->second = is_within(resolve_lenient(candidate.parent_path()), root_);
  if (!known->second) {
    throw SourceCaptureError("tracked path escapes repository: " + text::quote_literal(rel_path));
  }
  return candidate;
}

std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash) {
  std::string line;
  // The 72 spare bytes cover three tabs, the flag and a 64-digit hash, 68 in all.
  line.reserve(path.size() + mode.size() + 72);
  line.append(path);
  line.push_back('\t');
  line.append(mode);
  line.push_back('\t');
  line.push_back(in_scope ? '1' : '0');
  line.push_back('\t');
  // Without a hash the line still ends in its tab, so the field count stays the same.
  if (file_hash) line.append(*file_hash);
  return line;
}

SourceManifest scan(const fs::path& repo_path, const ScanOptions& options) {
  std::vector<std::pair<std::string, std::string>> entries = list_tracked_stage0(repo_path);
  SourceManifest manifest;
  manifest.files.reserve(entries.size());
  hash::Sha256 digest;
  bool first_fact = true;
  auto add_fact = [&](const std::string& line) {
    // The newline goes between facts, so the digest is that of the lines joined, with none after
    // the last.
    if (!first_fact) digest.update("\n");
    digest.update(line);
    first_fact = false;
  };
  int64_t counter = 0;

  SafeResolver resolve(repo_path);
  for (const auto& [mode, path] : entries) {
    Classification cls = classify(mode, path);
    if (!cls.in_scope) {
      manifest.files.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, cls.reason});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    fs::path full = resolve(path);

    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      const int err = errno;
      // Deleted in the working tree but not from the index (`rm file.py`): left out like a
      // deleted file. Its fact still tells an absent entry from one that comes back.
      if (err == ENOENT || err == ENOTDIR) {
        // An absent entry gets a fact but no manifest.files element, so the list can be shorter
        // than the index listing.
        add_fact(fact(path, mode, true, std::string(ABSENT_MARK)));
        continue;
      }
      OSError os_error(err, full.string());
      if (options.strict) {
        throw SourceCaptureError("tracked file disappeared: " + path, std::make_exception_ptr(os_error));
      }
      // A strict scan throws before this point, so a capture's digest cannot contain this mark and
      // validation that meets it reports a change.
      add_fact(fact(path, mode, true, std::string("!missing")));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      manifest.files.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, std::string(REASON_SYMLINK)});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    // Tested after lstat so that deleting an unsupported file still changes the digest, although
    // editing its contents does not.
    if (!cls.language) {
      manifest.files.push_back(
          {path, std::nullopt, std::nullopt, std::nullopt, true, std::string(REASON_UNSUPPORTED)});
      add_fact(fact(path, mode, true, std::nullopt));
      continue;
    }
    auto oversize = [&] {
      manifest.files.push_back({path, cls.language, std::nullopt, std::nullopt, true, std::string(REASON_OVERSIZE)});
      // The fact has no hash, so edits that keep the file over the limit leave the digest
      // unchanged.
      add_fact(fact(path, mode, true, std::nullopt));
    };
    if (st.st_size > MAX_SOURCE_BYTES) {
      oversize();
      continue;
    }
    TrackedRead read;
    try {
      fileio::require_regular(full, st);  // refused without opening it
      read = read_tracked_file(full, MAX_SOURCE_BYTES);
    } catch (const OSError&) {
      if (options.strict) {
        throw SourceCaptureError("failed to read tracked file: " + path, std::current_exception());
      }
      add_fact(fact(path, mode, true, std::string("!error")));
      continue;
    }
    // The file may have grown between lstat and the read, so the size is judged again on the bytes
    // obtained.
    if (read.oversize) {
      oversize();
      continue;
    }
    // Hash and copy come from the same buffer, so they agree even if the file changes meanwhile.
    std::string file_hash = hash::sha256_hex(read.bytes);
    std::optional<fs::path> copy;
    if (options.scratch_dir) {
      // Advances for copied files alone, so copy numbers have no gaps and do not match entry
      // positions.
      ++counter;
      copy = *options.scratch_dir / copy_name(counter);
      write_copy(*copy, read.bytes);
    }
    manifest.files.push_back({path, cls.language, file_hash, copy, true, std::nullopt});
    add_fact(fact(path, mode, true, file_hash));
  }
  manifest.source_hash = digest.hexdigest();
  return manifest;
}

}  // namespace detail

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir) {
  std::error_code ec;
  fs::create_directories(scratch_dir, ec);
  if (ec) throw OSError(ec.value(), scratch_dir.string());
  return detail::scan(repo_path, {.scratch_dir = scratch_dir, .strict = true});
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest) {
  // Lenient, so that a file that became unreadable shows as a changed digest and not as a capture
  // error. A failed git listing or a path leading outside the repository still throws from here.
  SourceManifest again = detail::scan(repo_path, {.scratch_dir = std::nullopt, .strict = false});
  if (again.source_hash != manifest.source_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
  }
}

}  // namespace tavrin::snapshot_builder
