/*
 * Pins down how settings and names become paths and values: the data directory picked from the
 * environment, the layout under it, repository slugs, ignored directory names, the dashboard port
 * and a new connection cache. Tests that depend on environment variables set them through a local
 * ScopedEnv before calling the function, and the calls read the current values each time. Path
 * tests mostly pass an explicit root instead, so they need no environment. Refused input is
 * expected to surface as ValueError, in some cases with exact message text.
 */
#include "tavrin/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "tavrin/common/errors.h"

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(ConfigTest, DataDirFollowsTheEnvironmentInOrder) {
  ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", "/srv/tavrin-data");
  env.set("XDG_DATA_HOME", "/xdg");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(data_dir(), fs::path("/srv/tavrin-data"));

  // With the dedicated variable gone, the XDG value is next. It gets a "tavrin" subdirectory,
  // whereas TAVRIN_DATA_DIR is used as the data directory itself.
  env.set("TAVRIN_DATA_DIR", std::nullopt);
  EXPECT_EQ(data_dir(), fs::path("/xdg/tavrin"));

  env.set("XDG_DATA_HOME", "");  // empty counts as unset
  EXPECT_EQ(data_dir(), fs::path("/home/someone/.local/share/tavrin"));

  env.set("XDG_DATA_HOME", "relative/xdg");  // a relative XDG value is ignored
  EXPECT_EQ(data_dir(), fs::path("/home/someone/.local/share/tavrin"));

  // A leading tilde is expanded from HOME, so "~/data" becomes /home/someone/data.
  env.set("TAVRIN_DATA_DIR", "~/data");
  EXPECT_EQ(data_dir(), fs::path("/home/someone/data"));

  // An explicit root wins over everything.
  EXPECT_EQ(data_dir(fs::path("/tmp/x")), fs::path("/tmp/x"));
}

// Unlike a relative XDG value, which is skipped, a relative TAVRIN_DATA_DIR is honoured and
// resolved against the current working directory.
TEST(ConfigTest, RelativeDataDirIsMadeAbsolute) {
  ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", "rel/data");
  const fs::path dir = data_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir, (fs::current_path() / "rel/data").lexically_normal());
}

// These literals are the on-disk layout, so changing one means existing data directories no longer
// match. The slug becomes a directory name under scip and swift-cache, but a file name stem under
// runs and logs.
TEST(ConfigTest, PathsOfTheDataDirectoryLayout) {
  const fs::path root = "/data";
  EXPECT_EQ(registry_path(root), fs::path("/data/registry.db"));
  EXPECT_EQ(zoekt_dir(root), fs::path("/data/.zoekt"));
  EXPECT_EQ(zoekt_pidfile(root), fs::path("/data/zoekt-webserver.pid"));
  EXPECT_EQ(zoekt_logfile(root), fs::path("/data/zoekt-webserver.log"));
  EXPECT_EQ(lancedb_dir(root), fs::path("/data/lancedb"));
  EXPECT_EQ(shim_dir(root), fs::path("/data/shims"));
  EXPECT_EQ(models_dir(root), fs::path("/data/models"));
  EXPECT_EQ(index_dir("demo", root), fs::path("/data/scip/local/demo/default"));
  EXPECT_EQ(index_lockfile("demo", root), fs::path("/data/runs/demo.lock"));
  EXPECT_EQ(index_launchfile("demo", root), fs::path("/data/runs/demo.launch.json"));
  EXPECT_EQ(index_log("demo", root), fs::path("/data/logs/demo.log"));
  EXPECT_EQ(swift_cache_dir("demo", root), fs::path("/data/swift-cache/demo"));
  EXPECT_EQ(PROJECT, "local");
  EXPECT_EQ(BRANCH, "default");
}

// The reader side builds the same path with its own function, which takes project, slug and branch
// separately. If only one side changed, indexes would be written where readers do not look.
TEST(ConfigTest, IndexDirMatchesTheReadersLayout) {
  EXPECT_EQ(index_dir("demo", fs::path("/data")),
            store_access::detail::index_dir("/data", PROJECT, "demo", BRANCH));
}

TEST(ConfigTest, PathsComeFromTheEnvironmentWithoutRoot) {
  ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", "/env/data");
  EXPECT_EQ(index_lockfile("demo"), fs::path("/env/data/runs/demo.lock"));
  EXPECT_EQ(index_dir("demo"), fs::path("/env/data/scip/local/demo/default"));
}

TEST(ConfigTest, SlugRule) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // Letters are lowercased, each run of disallowed characters and hyphens collapses to one hyphen,
  // then hyphens and dots are trimmed from both ends. Underscores and inner dots survive. For
  // "Ünïcödé" the accented letters become separators, giving "-n-c-d-" and finally "n-c-d". The
  // last case has 102 characters but passes, because the 100 limit applies after trimming.
  const Case cases[] = {
      {"demo", "demo"},
      {"My Project", "my-project"},
      {"foo___bar", "foo___bar"},
      {"a  --  b", "a-b"},
      {"--lead.trail--", "lead.trail"},
      {"..hidden", "hidden"},
      {"v1.2.3", "v1.2.3"},
      {"Ünïcödé", "n-c-d"},
      {"ÄBC", "bc"},
      {"repo/with/slashes", "repo-with-slashes"},
      {"a..b", "a..b"},
      {"UPPER_lower-1", "upper_lower-1"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {"-" + std::string(100, 'y') + "-", std::string(100, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_slug(c.name), c.slug) << c.name;
    EXPECT_TRUE(is_valid_slug(c.slug)) << c.slug;
  }
}

TEST(ConfigTest, SlugRuleRejections) {
  // All but the last of these trim down to nothing. The 101 z's fail on length alone, yet carry
  // the same message.
  const std::string rejected[] = {"", "---", "...", "..", ".", "日本語", "-.-", std::string(101, 'z')};
  for (const auto& name : rejected) {
    try {
      repo_slug(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("a slug needs at least one letter or digit"),
                std::string::npos);
    }
  }
  try {
    repo_slug("---");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid repository name '---': a slug needs at least one letter or digit");
  }
}

TEST(ConfigTest, PathFunctionsRefuseUnnormalisedSlugs) {
  // Path functions check a slug but never normalise it: "Demo" and "a--b" are refused here, though
  // repo_slug would turn them into "demo" and "a-b". This also keeps separators and ".." out of
  // the built paths.
  const std::string bad[] = {"", "..", ".", "../x", "a/b", "Demo", "a--b", "-a", "a.", std::string(101, 'a')};
  for (const auto& slug : bad) {
    EXPECT_THROW(index_dir(slug, fs::path("/d")), ValueError) << slug;
    EXPECT_THROW(index_lockfile(slug, fs::path("/d")), ValueError) << slug;
    EXPECT_THROW(index_launchfile(slug, fs::path("/d")), ValueError) << slug;
    EXPECT_THROW(index_log(slug, fs::path("/d")), ValueError) << slug;
    EXPECT_THROW(swift_cache_dir(slug, fs::path("/d")), ValueError) << slug;
  }
  try {
    index_dir("../escape", fs::path("/d"));
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid slug '../escape'");
  }
}

TEST(ConfigTest, IgnoredDirsAreExactAndCaseSensitive) {
  for (const char* name : {".git", "node_modules", "__pycache__", ".venv", "venv", ".terraform", ".cache"}) {
    EXPECT_TRUE(is_ignored_dir(name)) << name;
  }
  // Matching is on the whole name, so a trailing slash or an extra character is enough to miss.
  for (const char* name : {".GIT", "Node_Modules", "src", "venv2", "", ".git/"}) {
    EXPECT_FALSE(is_ignored_dir(name)) << name;
  }
  // Adding or removing an ignored directory requires updating this count too.
  EXPECT_EQ(IGNORED_DIRS.size(), 20u);
}

TEST(ConfigTest, DashboardPort) {
  ScopedEnv env;
  env.set("TAVRIN_DASHBOARD_PORT", std::nullopt);
  EXPECT_EQ(dashboard_port(), 6080);
  // Surrounding blanks and a leading plus sign are accepted, and zero is a valid port.
  env.set("TAVRIN_DASHBOARD_PORT", " 7001 ");
  EXPECT_EQ(dashboard_port(), 7001);
  env.set("TAVRIN_DASHBOARD_PORT", "+0");
  EXPECT_EQ(dashboard_port(), 0);
  env.set("TAVRIN_DASHBOARD_PORT", "abc");
  try {
    dashboard_port();
    ADD_FAILURE() << "accepted abc";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
  // The first two are not integers, while 70000 and -1 parse but fall outside the port range that
  // ends at 65535.
  for (const char* bad : {"", "12.5", "70000", "-1"}) {
    env.set("TAVRIN_DASHBOARD_PORT", bad);
    EXPECT_THROW(dashboard_port(), ValueError) << bad;
  }
}

TEST(ConfigTest, NewConnectionCacheIsRootedAtTheDataDirectory) {
  auto cache = new_connection_cache(fs::path("/some/root"));
  EXPECT_EQ(cache->filestore_root(), "/some/root");
  EXPECT_EQ(cache->max_size(), 64u);
  EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace tavrin::config
