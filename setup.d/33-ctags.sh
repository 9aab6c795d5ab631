# shellcheck shell=bash
# about: universal-ctags, linked into the tools directory under the name zoekt runs
# zoekt-git-index gives shards their symbol data (the `sym:` queries) with universal-ctags, which it
# runs by the name `universal-ctags` (or CTAGS_COMMAND). Debian's universal-ctags package installs
# the program as `ctags-universal`, so this links it into $PREFIX/bin under the name zoekt looks
# for. Nothing is linked when a `universal-ctags` outside the prefix is already on PATH.
setup_ctags() {
  local link="$PREFIX/bin/universal-ctags" found target
  found=$(command -v universal-ctags || true)
  if [ -n "$found" ] && [ "$found" != "$link" ]; then
    say "universal-ctags found at $found"
    return 0
  fi
  target=$(command -v ctags-universal || true)
  if [ -z "$target" ]; then
    echo "setup.sh: WARNING: universal-ctags is not installed (Debian package universal-ctags);" \
      "zoekt shards will carry no symbol data and sym: queries will find nothing." >&2
    return 0
  fi
  mkdir -p "$PREFIX/bin"
  ln -sfn "$target" "$link.tmp"
  mv -fT "$link.tmp" "$link"
  tools_check_runs universal-ctags "$link" --version
}
