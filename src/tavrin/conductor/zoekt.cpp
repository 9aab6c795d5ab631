// The zoekt stage: the repository-name pin, the indexer's command, the coverage warning, and the
// exact shard-name rules used to sweep stranded temporary shards.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

// zoekt names a repository's shards after its zoekt.name setting, so writing the slug here is what
// lets the sweep below, which matches file names by slug, find them. It must run before the
// indexer does.
void pin_zoekt_repo_name(const fs::path& repo_path, const std::string& slug) {
  run_step({"git", "-C", repo_path.string(), "config", "zoekt.name", slug}, repo_path, "git config zoekt.name");
}

// Each element is one argument of its own, so paths with spaces need no quoting. With
// -incremental=false zoekt builds the shards even when it would judge the existing ones current.
Argv zoekt_index_cmd(const fs::path& zoekt_dir, const fs::path& repo_path) {
  return {"zoekt-git-index", "-index", zoekt_dir.string(), "-incremental=false", "-submodules=false",
          "-max_trigram_count", std::to_string(ZOEKT_MAX_TRIGRAMS), repo_path.string()};
}

std::optional<int64_t> parse_indexed_file_count(std::string_view output) {
  static constexpr std::string_view OPENING = "attempting to index ";
  static constexpr std::string_view CLOSING = " total files";
  // A match that lacks digits or the closing words is passed over and the search resumes one byte
  // later. "attempting to index 120 total files" gives 120.
  for (size_t at = output.find(OPENING); at != std::string_view::npos; at = output.find(OPENING, at + 1)) {
    const std::string_view rest = output.substr(at + OPENING.size());
    const size_t digits = static_cast<size_t>(
        std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; }) - rest.begin());
    if (digits == 0 || !rest.substr(digits).starts_with(CLOSING)) continue;
    // Eighteen digits always fit in int64_t; a longer run is capped, so stoll cannot throw out of
    // range.
    if (digits > 18) return INT64_MAX;
    return std::stoll(std::string(rest.substr(0, digits)));
  }
  return std::nullopt;
}

void warn_on_coverage_shortfall(const std::string& slug, int64_t expected, std::string_view output,
                                const Console& console) {
  auto indexed = parse_indexed_file_count(output);
  // Output without a recognisable count gives no warning, since nothing can be compared.
  if (!indexed || *indexed >= expected) return;
  console("warning: " + slug + " indexed " + std::to_string(*indexed) + " of " + std::to_string(expected) +
          " git-tracked files \xE2\x80\x94 searchCode results will be incomplete. Large files (>2MB) and binaries "
          "are skipped by design; a larger gap suggests a problem.");
}

std::vector<fs::path> sweep_zoekt_tmp_orphans(const std::string& slug, const Root& root) {
  const fs::path dir = config::zoekt_dir(root);
  std::vector<fs::path> matches;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_zoekt_temp_shard_name(slug, it->path().filename().string())) matches.push_back(it->path());
  }
  // Directory order is unspecified, so sorting by path bytes makes the deletion order and the
  // returned list repeatable.
  std::sort(matches.begin(), matches.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::vector<fs::path> deleted;
  for (const fs::path& p : matches) {
    // A file that cannot be unlinked is left out of the result, and the sweep goes on.
    if (::unlink(p.c_str()) == 0) deleted.push_back(p);
  }
  return deleted;
}

}  // namespace tavrin::conductor
