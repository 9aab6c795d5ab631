#include "tavrin/server/published_search.h"

#include "tavrin/config.h"
#include "tavrin/server/services.h"
#include "tavrin/store_access.h"

namespace tavrin::server {

namespace {

// The content of the repository's pointer file: which snapshot it publishes. Absent when nothing
// is published; "" when the pointer cannot be read (then no change can be told either).
std::optional<std::string> published_snapshot(std::string_view slug) {
  try {
    return store_access::read_pointer(config::data_dir().string(), config::PROJECT, slug, config::BRANCH);
  } catch (const store_access::IndexNotFoundError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

PublishedSearch::Entry PublishedSearch::read(std::string_view slug) {
  // The pointer first: a publication between the two reads gives a commit newer than the snapshot
  // named, which the look after the search takes for a publication during it.
  Entry entry{.commit = std::nullopt, .snapshot = published_snapshot(slug)};
  try {
    const auto [connection, metadata] = config::get_connection(*service().cache(), slug);
    entry.commit = metadata && metadata->commit_sha ? *metadata->commit_sha : std::string();
  } catch (const store_access::IndexNotFoundError&) {
    entry.commit.reset();
  } catch (const std::exception&) {
    entry.commit = std::string();  // a damaged snapshot hides nothing
  }
  return entry;
}

PublishedSearch::PublishedSearch(const std::vector<std::string>& slugs) : entries_(std::make_shared<Entries>()) {
  for (const std::string& slug : slugs) entries_->emplace(slug, read(slug));
}

std::function<bool(std::string_view, std::string_view)> PublishedSearch::keep_file() const {
  return [entries = entries_](std::string_view repo, std::string_view commit) {
    auto it = entries->find(repo);
    if (it == entries->end()) it = entries->emplace(std::string(repo), read(repo)).first;
    const std::optional<std::string>& published = it->second.commit;
    return published && (published->empty() || *published == commit);
  };
}

bool PublishedSearch::republished() const {
  for (const auto& [slug, entry] : *entries_) {
    if (published_snapshot(slug) != entry.snapshot) return true;
  }
  return false;
}

}  // namespace tavrin::server
