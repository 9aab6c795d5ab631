#include "support/indexed_repo.h"

#include <stdexcept>

#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/process.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/publication.h"
#include "tavrin/registry.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::testing {

namespace fs = std::filesystem;
namespace sb = snapshot_builder;

namespace {

fs::path require_tool(const std::string& name) {
  std::optional<fs::path> tool = find_tool(name);
  if (!tool) throw std::runtime_error(tool_missing_message(name));
  return *tool;
}

void run_checked(const std::vector<std::string>& argv, const fs::path& cwd) {
  const process::RunResult result = process::run(argv, {.cwd = cwd, .timeout = std::chrono::minutes(5)});
  if (result.returncode != 0) {
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.returncode) + "): " +
                             result.stderr_text() + result.stdout_text());
  }
}

std::string head_of(const fs::path& repo_path) {
  const process::RunResult result = process::run({"git", "-C", repo_path.string(), "rev-parse", "HEAD"});
  if (result.returncode != 0) throw std::runtime_error("git rev-parse HEAD failed: " + result.stderr_text());
  return text::strip(result.stdout_text());
}

}  // namespace

PublishedSnapshot publish_repo(const fs::path& repo_path, const std::string& slug, const fs::path& data_dir,
                               const PublishOptions& options) {
  TempDir scratch("tavrin-publish-");
  PublishedSnapshot out;
  out.commit = head_of(repo_path);
  out.generation = hash::uuid4_hex().substr(0, 12);

  const sb::SourceManifest manifest = sb::capture_sources(repo_path, scratch / "sources");
  syntax::ParserPool pool;
  const fs::path syntax_db = scratch / "syntax.db";
  sb::build_snapshot_builder(syntax_db, manifest, {.pool = pool});
  out.tracked_files = static_cast<int64_t>(manifest.files.size());

  fs::path built = syntax_db;
  std::string scip_state = "unavailable";
  if (options.scip_python) {
    const fs::path scip_index = scratch / "index.scip";
    built = scratch / "index.db";
    run_checked({require_tool("scip-python").string(), "index", "--project-name", slug, "--output",
                 scip_index.string()},
                repo_path);
    run_checked({require_tool("scip").string(), "expt-convert", "--output", built.string(), scip_index.string()},
                scratch.path());
    scip_state = "available";
  }
  {
    sqlite::ConnectionPtr conn = sqlite::Connection::open(built);
    if (built != syntax_db) sb::copy_syntax_tables(syntax_db, *conn);
    out.facts = sb::finalize_snapshot(*conn, {.generation = out.generation,
                                              .commit_sha = out.commit,
                                              .published_at = timeutil::utc_now_iso(),
                                              .source_hash = manifest.source_hash,
                                              .scip_state = scip_state});
  }

  const std::string name = publication::versioned_db_name(out.commit, out.generation);
  const store_access::IndexMetadata metadata{.project = config::PROJECT,
                                             .repo = slug,
                                             .branch = config::BRANCH,
                                             .commit_sha = out.commit,
                                             .published_at = timeutil::utc_now_iso(),
                                             .generation = out.generation,
                                             .source_hash = manifest.source_hash};
  out.db_path = publication::publish_snapshot(built, slug, data_dir, name, metadata);
  if (!options.metadata) fs::remove(out.db_path.parent_path() / publication::metadata_name(name));
  publication::retire_superseded_snapshots(slug, data_dir, name);

  if (options.registry_status) {
    registry::Registry reg(config::registry_path(data_dir));
    reg.upsert(slug, fs::canonical(repo_path).string(), options.language, out.commit, *options.registry_status,
               {.scip_stage = registry::ScipStageFields{.state = scip_state}});
    reg.mark_tracked_files(slug, out.tracked_files);
    reg.close();
  }
  return out;
}

}  // namespace tavrin::testing
