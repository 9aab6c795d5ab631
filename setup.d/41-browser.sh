# shellcheck shell=bash
# about: playwright-core for the dashboard page's tests (they drive Debian's chromium)
# The browser tests of the dashboard page: playwright-core, pinned in tests/browser/package.json with a
# committed package-lock.json, installed there with `npm ci` (package install scripts never run, so no
# browser is downloaded); it drives Debian's chromium, which DEBIAN_PACKAGES installs. `npm ci` runs
# only when node_modules does not match the manifest and the lock. `--only browser` runs this step
# alone.
setup_browser() {
  local dir="$ROOT/tests/browser"
  local stamp="$dir/node_modules/.tavrin-installed"
  local want
  want="$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(head -n1 "$stamp")" = "$want" ]; then
    say "browser test driver up to date"
    return
  fi
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "setup.sh: node and npm are needed for the browser tests (./setup.sh --only packages)" >&2
    return 1
  fi
  say "installing the browser test driver (npm ci)"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  printf '%s\n' "$want" >"$stamp"
}
