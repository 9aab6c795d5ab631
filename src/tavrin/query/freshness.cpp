// Freshness of a published snapshot, and the HEAD of a working tree to compare it with.
#include <chrono>

#include "tavrin/common/git_head.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/query/detail.h"

namespace tavrin::query::detail {

// Rates a snapshot from its metadata alone: without a commit and a publication time that parses,
// the result is UNKNOWN. The HEAD look-up stands apart and nothing here compares the two, so
// `stale` is false in every record built here. A time that does not parse and a git run that fails
// or times out come back as absent values.
std::optional<Timestamp> parse_published_at(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size() + 8);
  for (char c : text) {
    // "2024-05-01T12:00:00Z" becomes "2024-05-01T12:00:00+00:00": five characters more, within the
    // eight reserved.
    if (c == 'Z') {
      normalised += "+00:00";
    } else {
      normalised += c;
    }
  }
  const std::optional<timeutil::ParsedTime> parsed = timeutil::parse_iso_full(normalised);
  if (!parsed) return std::nullopt;
  return Timestamp{.utc = parsed->utc,
                   .utc_offset_seconds = parsed->has_offset ? std::optional<int>(parsed->offset_seconds)
                                                            : std::nullopt};
}

FreshnessSnapshot freshness_snapshot(const std::optional<store_access::IndexMetadata>& metadata) {
  const timeutil::TimePoint checked_at = timeutil::now();
  // An empty commit counts as a missing one, and then the publication time and generation are
  // dropped too, even if present.
  if (!metadata || !metadata->commit_sha || metadata->commit_sha->empty()) {
    return FreshnessSnapshot{.commit = std::nullopt,
                             .generated_at = std::nullopt,
                             .stale = false,
                             .freshness = models::Freshness::UNKNOWN,
                             .checked_at = checked_at,
                             .generation = std::nullopt};
  }
  std::optional<Timestamp> generated_at;
  if (metadata->published_at && !metadata->published_at->empty()) {
    generated_at = parse_published_at(*metadata->published_at);
  }
  // A missing or unparsable time costs only the FRESH rating; commit and generation are still
  // reported.
  return FreshnessSnapshot{
      .commit = metadata->commit_sha,
      .generated_at = generated_at,
      .stale = false,
      .freshness = generated_at ? models::Freshness::FRESH : models::Freshness::UNKNOWN,
      .checked_at = checked_at,
      .generation = metadata->generation,
  };
}

std::optional<std::string> git_head(const std::string& repo_path) {
  // Most working trees can be answered from their files; git is asked only for the rest.
  if (std::optional<std::string> read = gitfiles::read_head_commit(repo_path)) return read;
  process::RunResult result;
  try {
    result = process::run({"git", "-C", repo_path, "rev-parse", "HEAD"},
                          process::RunOptions{.timeout = std::chrono::milliseconds(GIT_HEAD_TIMEOUT_MS)});
  } catch (const process::TimeoutExpired&) {
    return std::nullopt;
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (result.returncode != 0) return std::nullopt;
  // git ends its output with a line break, which would make the hash unequal to a stored commit.
  std::string head = text::strip(result.stdout_text());
  if (head.empty()) return std::nullopt;
  return head;
}

}  // namespace tavrin::query::detail
