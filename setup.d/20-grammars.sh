# shellcheck shell=bash
# about: the pinned tree-sitter runtime and grammar sources (npm ci), compiled into the programs by the build
# Pinned tree-sitter runtime and grammar sources (third_party/grammars), compiled by CMake.
# `npm ci` runs only when node_modules does not match package.json + package-lock.json; the stamp
# is the one cmake/20-grammars.cmake checks. Package install scripts never run.
setup_grammars() {
  local dir="$ROOT/third_party/grammars"
  local stamp="$dir/node_modules/.tavrin-installed"
  local want
  want="$(sha256sum "$dir/package.json" | cut -d' ' -f1) $(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(head -n1 "$stamp")" = "$want" ]; then
    say "tree-sitter grammars up to date"
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "setup.sh: npm is needed to fetch the tree-sitter grammars" >&2
    return 1
  fi
  say "installing pinned tree-sitter grammars (npm ci)"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
  printf '%s\n' "$want" >"$stamp"
}
