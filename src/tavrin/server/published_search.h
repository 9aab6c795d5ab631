#pragma once
// What one lexical search may serve of each repository: the files of the commit its published
// snapshot records. The snapshot is read before the search, so that the filter and the check that
// the web server has loaded its shards speak of the same publication, and read again after it: a
// publication in between may have changed the shard sets the web server answered from.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::server {

class PublishedSearch {
 public:
  // Reads now what each of `slugs` publishes; a repository met later in an answer is read when it
  // is first met.
  explicit PublishedSearch(const std::vector<std::string>& slugs = {});

  // The file filter of the search (search::RequestOptions::keep_file): a file of a repository is
  // kept when it comes from the commit that the repository's published snapshot records, or when
  // that snapshot records no commit (or cannot be read: a damaged snapshot hides nothing); a
  // repository with nothing published gives no files. Meant for one search on one thread.
  std::function<bool(std::string_view repo, std::string_view commit)> keep_file() const;

  // Whether a repository read so far publishes another snapshot now than when it was read.
  bool republished() const;

 private:
  struct Entry {
    // Absent: nothing published (no file is kept); "": every file is kept.
    std::optional<std::string> commit;
    // The pointer's content when it was read; absent when nothing was published.
    std::optional<std::string> snapshot;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  static Entry read(std::string_view slug);

  std::shared_ptr<Entries> entries_;
};

}  // namespace tavrin::server
