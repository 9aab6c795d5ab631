// What a SCIP indexer run gets besides its command: a temporary directory inside the run's scratch
// directory; for the indexers that run on node, a module loaded before the indexer's own code
// that keeps it from reading through the repository's links to other places; and for scip-python,
// the Python environment it resolves imports against.
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// Loaded with `node --require` into scip-python and scip-typescript. Paths below the repository
// whose real location lies outside it (a committed `passwd.py -> /etc/passwd`, `etc -> /etc`) are
// left out of directory listings and answer ENOENT to every other file-system call, as a broken
// link would. Paths inside dependency and tool directories (IGNORED_DIRS, `.git` and
// `node_modules` among them) are left alone: nothing in them is admitted to a snapshot, while the
// indexers resolve imports through them, links to other places included. A repository path that
// node cannot resolve (a name that is not UTF-8) disables the guard rather than the indexer; the
// merge admits only captured files either way.
constexpr std::string_view GUARD_SOURCE = R"js('use strict';
(() => {
  const fs = require('fs');
  const path = require('path');
  const given = process.env.TAVRIN_INDEXER_ROOT;
  if (!given) return;
  let roots;
  try {
    roots = [...new Set([path.resolve(given), fs.realpathSync.native(given)])];
  } catch (e) {
    return;
  }
  const realRoot = roots[roots.length - 1];
  const open = new Set(OPEN_DIRS);
  const original = { realpath: fs.realpathSync.native, lstat: fs.lstatSync };
  const below = (p, root) => p === root || p.startsWith(root.endsWith('/') ? root : root + '/');
  const dirReal = new Map();
  const realDir = (dir) => {
    if (!dirReal.has(dir)) {
      let real = null;
      try { real = original.realpath(dir); } catch (e) {}
      dirReal.set(dir, real);
    }
    return dirReal.get(dir);
  };
  const guarded = (abs) => {
    for (const root of roots) {
      if (!below(abs, root)) continue;
      const rel = abs.slice(root.length).split('/').filter((c) => c !== '');
      return !rel.some((c) => open.has(c));
    }
    return false;
  };
  // Whether `p` is a path below the repository that leads outside it.
  const outside = (p) => {
    if (typeof p !== 'string') return false;
    const abs = path.resolve(p);
    if (!guarded(abs) || roots.includes(abs)) return false;
    const parent = realDir(path.dirname(abs));
    if (parent !== null && !below(parent, realRoot)) return true;
    let isLink = false;
    try { isLink = original.lstat(abs).isSymbolicLink(); } catch (e) { return false; }
    if (!isLink) return false;
    try { return !below(original.realpath(abs), realRoot); } catch (e) { return false; }
  };
  const absent = (syscall, p) => {
    const e = new Error(`ENOENT: no such file or directory, ${syscall} '${p}'`);
    e.errno = -2;
    e.code = 'ENOENT';
    e.syscall = syscall;
    e.path = p;
    return e;
  };
  const name = (entry) => (typeof entry === 'string' ? entry : entry && entry.name);
  const visible = (dir, entries) => {
    if (!Array.isArray(entries) || typeof dir !== 'string') return entries;
    return entries.filter((entry) => {
      const n = name(entry);
      return typeof n !== 'string' || !outside(path.join(dir, n));
    });
  };
  const quiet = (options) => options && typeof options === 'object' && options.throwIfNoEntry === false;

  const wrapSync = (key, hides) => {
    const real = fs[key];
    if (typeof real !== 'function') return;
    const wrapped = function (p, ...rest) {
      if (outside(p)) {
        if (key === 'existsSync') return false;
        if ((key === 'statSync' || key === 'lstatSync') && quiet(rest[0])) return undefined;
        throw absent(key.replace(/Sync$/, ''), p);
      }
      const result = real.call(this, p, ...rest);
      return hides ? visible(p, result) : result;
    };
    Object.assign(wrapped, real);
    if (key === 'realpathSync' && typeof real.native === 'function') {
      const native = real.native;
      wrapped.native = function (p, ...rest) {
        if (outside(p)) throw absent('realpath', p);
        return native.call(this, p, ...rest);
      };
    }
    fs[key] = wrapped;
  };
  const wrapCallback = (key, hides) => {
    const real = fs[key];
    if (typeof real !== 'function') return;
    const wrapped = function (p, ...rest) {
      const callback = rest[rest.length - 1];
      if (typeof callback !== 'function') return real.call(this, p, ...rest);
      if (outside(p)) {
        process.nextTick(() => (key === 'exists' ? callback(false) : callback(absent(key, p))));
        return undefined;
      }
      if (!hides) return real.call(this, p, ...rest);
      rest[rest.length - 1] = (err, result) => callback(err, err ? result : visible(p, result));
      return real.call(this, p, ...rest);
    };
    Object.assign(wrapped, real);
    fs[key] = wrapped;
  };
  const wrapPromise = (key, hides) => {
    const promises = fs.promises;
    const real = promises && promises[key];
    if (typeof real !== 'function') return;
    promises[key] = async function (p, ...rest) {
      if (outside(p)) throw absent(key, p);
      const result = await real.call(this, p, ...rest);
      return hides ? visible(p, result) : result;
    };
  };

  for (const key of ['statSync', 'lstatSync', 'readFileSync', 'openSync', 'opendirSync', 'realpathSync',
                     'existsSync', 'accessSync', 'readlinkSync']) {
    wrapSync(key, false);
  }
  wrapSync('readdirSync', true);
  for (const key of ['stat', 'lstat', 'readFile', 'open', 'opendir', 'realpath', 'exists', 'access', 'readlink']) {
    wrapCallback(key, false);
  }
  wrapCallback('readdir', true);
  for (const key of ['stat', 'lstat', 'readFile', 'open', 'opendir', 'realpath', 'access', 'readlink']) {
    wrapPromise(key, false);
  }
  wrapPromise('readdir', true);
})();
)js";

// The guard's source with the names of the directories it leaves alone.
std::string guard_source() {
  json::Json names = json::Json::array();
  for (std::string_view name : config::IGNORED_DIRS) names.push_back(std::string(name));
  std::string source(GUARD_SOURCE);
  const std::string marker = "OPEN_DIRS";
  source.replace(source.find(marker), marker.size(), json::dumps(names));
  return source;
}

// A value for NODE_OPTIONS: a double-quoted word, as node reads that variable.
std::string node_option_word(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

process::Environment indexer_temp_env(const fs::path& scratch) {
  const fs::path tmp = scratch / INDEXER_TMP_DIR_NAME;
  std::error_code ec;
  fs::create_directory(tmp, ec);
  if (ec) throw OSError(ec.value(), tmp.string());
  // Node, Go and most tools take their temporary directory from these: what they leave there when
  // the run is killed goes with the run's scratch directory.
  process::Environment env;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env[name] = tmp.string();
  return env;
}

bool indexer_runs_on_node(std::string_view language) { return language == "python" || language == "typescript"; }

process::Environment node_guard_env(const fs::path& repo_path, const fs::path& scratch) {
  const fs::path guard = scratch / INDEXER_GUARD_NAME;
  fileio::write_file(guard, guard_source());
  const char* inherited = std::getenv("NODE_OPTIONS");
  std::string options = inherited ? inherited : "";
  if (!options.empty()) options += " ";
  return process::Environment{{"NODE_OPTIONS", options + "--require " + node_option_word(guard.string())},
                              {"TAVRIN_INDEXER_ROOT", repo_path.string()}};
}

std::optional<fs::path> repository_virtualenv(const fs::path& repo_path) {
  for (const char* name : PYTHON_VIRTUALENV_DIRS) {
    const fs::path dir = repo_path / name;
    std::error_code ec;
    if (fs::is_regular_file(dir / "pyvenv.cfg", ec) && fs::exists(dir / "bin" / "python", ec)) return dir;
  }
  return std::nullopt;
}

std::optional<fs::path> python_source_root(const fs::path& repo_path) {
  const fs::path src = repo_path / "src";
  std::error_code ec;
  if (!fs::is_directory(src, ec) || fs::exists(src / "__init__.py", ec)) return std::nullopt;
  return src;
}

process::Environment python_indexer_env(const fs::path& repo_path) {
  process::Environment env;
  // scip-python and the pyright inside it ask `python3`/`pip` found on PATH for the environment's
  // packages and search paths: the repository's own environment first makes the answer the same
  // whatever shell or client started the run.
  if (std::optional<fs::path> venv = repository_virtualenv(repo_path)) {
    const char* path = std::getenv("PATH");
    env["PATH"] = (*venv / "bin").string() + (path && *path ? ":" + std::string(path) : "");
    env["VIRTUAL_ENV"] = venv->string();
  }
  // Imports of the project by name (its tests, examples) resolve to the sources in the working
  // tree ahead of any installed copy, so that one module has one name and one package. A
  // PYTHONPATH of the shell that started the run is not the repository's: it is left out.
  const std::optional<fs::path> src = python_source_root(repo_path);
  env["PYTHONPATH"] = src ? src->string() : "";
  return env;
}

DependencyCheck missing_python_dependencies(const fs::path& repo_path) {
  DependencyCheck check;
  const std::vector<std::string> declared = declared_dependencies(repo_path);
  if (declared.empty()) return check;
  // Asked of the Python the indexer runs with, so that the answer is about the environment the
  // graph was read from. Isolated (-I) and started outside the repository: neither the working
  // directory nor PYTHONPATH reaches sys.path, so no file of the repository (a `csv.py` or
  // `email.py` at its root) can stand in for a module of the standard library and be run.
  // Installed distributions are all it looks for: the repository's own sources are not needed.
  static constexpr std::string_view FIND_MISSING =
      "import sys, importlib.metadata as m\n"
      "for name in sys.argv[1:]:\n"
      "    try:\n"
      "        m.distribution(name)\n"
      "    except m.PackageNotFoundError:\n"
      "        print(name)\n";
  process::Environment env = process::current_environment();
  for (const auto& [name, value] : python_indexer_env(repo_path)) env[name] = value;
  Argv cmd = {"python3", "-I", "-c", std::string(FIND_MISSING)};
  cmd.insert(cmd.end(), declared.begin(), declared.end());
  process::RunResult r;
  try {
    r = process::run(cmd, {.cwd = fs::path("/"), .env = std::move(env)});
  } catch (const process::ProgramNotFoundError&) {
    check.unasked = "python3 not found on PATH";
    return check;
  } catch (const OSError& e) {
    check.unasked = e.what();
    return check;
  }
  if (r.returncode != 0) {
    const std::string err = text::strip_terminal_escapes(r.stderr_text());
    std::optional<std::string> line = error_line(err);
    if (!line) line = last_output_line(err);
    check.unasked = "python3 exited with status " + std::to_string(r.returncode) +
                    (line ? ": " + text::strip(*line) : std::string());
    return check;
  }
  for (const std::string& line : text::splitlines(r.stdout_text())) {
    if (!text::strip(line).empty()) check.missing.push_back(text::strip(line));
  }
  return check;
}

std::string missing_dependencies_line(const std::string& slug, const std::vector<std::string>& missing) {
  return "warning: " + slug + ": the package graph is incomplete \xE2\x80\x94 declared dependencies not found in " +
         "the Python environment the indexer used: " + text::join(missing, ", ") +
         ". Install them in a virtual environment at the repository root (.venv/ or venv/) and reindex.";
}

std::string unasked_dependencies_line(const std::string& slug, const std::string& why) {
  return "warning: " + slug + ": the declared dependencies could not be checked \xE2\x80\x94 the Python " +
         "environment the indexer used could not be asked which of them it holds (" + why +
         "); the package graph may be incomplete.";
}

}  // namespace tavrin::conductor
