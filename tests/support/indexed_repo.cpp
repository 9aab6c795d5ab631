/*
 * Runs the indexing pipeline on a repository with a chosen set of external tools visible, then
 * reads back facts from the database it published. The choice works through PATH alone: a
 * temporary directory is filled with links to the permitted tools and put first on PATH before the
 * run starts. That directory and the PATH override are locals of index_into, so both outlive the
 * run.
 */
#include "support/indexed_repo.h"

#include <cstdlib>
#include <stdexcept>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/publication.h"

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "scip-java" passes, "my-scip" does not.
bool is_scip_tool(const std::string& name) { return name.rfind("scip", 0) == 0; }

}  // namespace

bool index_tools_installed() { return find_tool("zoekt-git-index").has_value(); }

PublishedSnapshot index_into(const fs::path& repo_path, const std::string& slug, const fs::path& data_dir,
                             const IndexRunOptions& options) {
  // A directory of links to the installed tools the run may see, first on PATH.
  TempDir bin("tavrin-run-bin-");
  if (std::optional<fs::path> tools = tools_bin_dir(); tools && fs::is_directory(*tools)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(*tools)) {
      const std::string name = entry.path().filename().string();
      if (is_scip_tool(name) && !options.scip_tools) continue;
      if (name.rfind("zoekt", 0) == 0 && !options.zoekt_tools) continue;
      fs::create_symlink(entry.path(), bin / name);
    }
  }
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Hiding either group also drops the inherited PATH, since a hidden tool could still be found
  // through one of its directories.
  if (!options.scip_tools || !options.zoekt_tools) rest = "/usr/local/bin:/usr/bin:/bin";
  ScopedEnv scoped("PATH", bin.path().string() + ":" + rest);

  PublishedSnapshot out;
  out.outcome = conductor::index_repo(repo_path, {.slug = slug,
                                                  .root = data_dir,
                                                  .scip = options.scip,
                                                  .semantic = options.semantic,
                                                  .console = [](const std::string&) {}});
  {
    // The inner block releases the connection before the metadata file is removed.
    sqlite::ConnectionPtr conn = sqlite::Connection::open_immutable(out.outcome.db_path);
    out.facts = snapshot_builder::read_snapshot_facts(*conn);
  }
  if (options.drop_metadata) {
    fs::remove(out.outcome.db_path.parent_path() / publication::metadata_name(out.outcome.versioned_name));
  }
  return out;
}

}  // namespace tavrin::testing
