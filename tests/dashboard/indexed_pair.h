#pragma once
// Two real repositories indexed into one data directory by the real index run, for the dashboard's
// API and browser tests: "alpha" (Python, SCIP-enriched when the SCIP tools are installed) and
// "beta" (TypeScript, syntax only).
#include <filesystem>
#include <map>
#include <string>

#include "support/git_repo.h"
#include "support/indexed_repo.h"

namespace tavrin::dashtest {

inline const char* const ALPHA_GREETER =
    "import json\n"
    "\n"
    "\n"
    "class Greeter:\n"
    "    \"\"\"Says hello to people.\"\"\"\n"
    "\n"
    "    def greet(self, name):\n"
    "        return json.dumps({'greeting': 'hello_alpha_needle ' + name})\n"
    "\n"
    "\n"
    "def make_greeter():\n"
    "    return Greeter()\n";

inline const char* const ALPHA_MAIN =
    "from app.greeter import make_greeter\n"
    "\n"
    "\n"
    "def main():\n"
    "    print(make_greeter().greet('world'))\n";

inline const char* const BETA_STORE =
    "export interface Store {\n"
    "  load(key: string): string | undefined;\n"
    "}\n"
    "\n"
    "export function openStore(): Store {\n"
    "  const data = new Map<string, string>([['hello', 'hello_beta_needle']]);\n"
    "  return { load: (key) => data.get(key) };\n"
    "}\n";

struct IndexedPair {
  // `alpha_extra` are more files of alpha (path, content), committed and indexed with the others.
  explicit IndexedPair(const std::filesystem::path& data_dir, bool alpha_scip = true,
                       const std::map<std::string, std::string>& alpha_extra = {}) {
    for (const auto& [path, content] : alpha_extra) alpha.write(path, content);
    alpha.write("app/__init__.py", "");
    alpha.write("app/greeter.py", ALPHA_GREETER);
    alpha.write("app/main.py", ALPHA_MAIN);
    alpha.write("pyproject.toml", "[project]\nname = \"alpha-app\"\nversion = \"0.1.0\"\n");
    alpha.add_all();
    alpha.commit("alpha sources");
    beta.write("src/store.ts", BETA_STORE);
    beta.write("package.json", "{\"name\": \"beta-store\", \"version\": \"1.0.0\"}\n");
    beta.add_all();
    beta.commit("beta sources");
    testing::index_into(alpha.path(), "alpha", data_dir, {.scip = alpha_scip});
    testing::index_into(beta.path(), "beta", data_dir, {.scip = false, .scip_tools = false});
  }
  testing::GitRepo alpha;
  testing::GitRepo beta;
};

}  // namespace tavrin::dashtest
