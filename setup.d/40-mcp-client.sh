# shellcheck shell=bash
# about: the MCP TypeScript SDK client that the server's tests drive tavrin-mcp with
# The MCP client the server's tests drive tavrin-mcp with: the official MCP TypeScript SDK, pinned in
# tests/mcp_client/package.json with a committed package-lock.json, installed there with `npm ci`
# (package install scripts never run). `npm ci` runs only when node_modules does not match the
# manifest and the lock. `--only mcp-client` runs this step alone.
setup_mcp_client() {
  local dir="$ROOT/tests/mcp_client"
  local stamp="$dir/node_modules/.tavrin-installed"
  local want
  want="$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(head -n1 "$stamp")" = "$want" ]; then
    say "MCP client SDK up to date"
    return
  fi
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "setup.sh: node and npm are needed for the MCP client tests (./setup.sh --only packages)" >&2
    return 1
  fi
  say "installing the MCP client SDK for the server tests (npm ci)"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  printf '%s\n' "$want" >"$stamp"
}
