# shellcheck shell=bash
# about: zoekt-git-index and zoekt-webserver (go install) into the tools directory
# zoekt's indexer and web server, built with `go install` from the Go module proxy into $PREFIX/bin.
# zoekt publishes no release tags, so the pin is the pseudo-version that `@latest` resolved to on
# 2026-12-17. The build stamps that version into the binaries (`zoekt-git-index -version`).
#
# This file also holds the helpers that the other tool installers (31-scip, 32-scip-indexers) use;
# setup.sh sources every part before running the selected ones, so they are always defined.
ZOEKT_MODULE=github.com/sourcegraph/zoekt
ZOEKT_VERSION=v0.0.0-20260114143800-c747a3bccc2a
ZOEKT_TOOLS=(zoekt-git-index zoekt-webserver)

# Oldest Go that builds every pinned Go tool (scip v0.10.0 declares go 1.25.0).
TOOLS_GO_MIN=1.25

# tools_stamp_ok NAME KEY [FILE...]: true when $PREFIX/stamps/NAME holds KEY and every FILE is an
# executable file, i.e. the pinned install is already in place.
tools_stamp_ok() {
  local name=$1 key=$2 f
  shift 2
  [ -f "$PREFIX/stamps/$name" ] && [ "$(cat "$PREFIX/stamps/$name")" = "$key" ] || return 1
  for f in "$@"; do [ -f "$f" ] && [ -x "$f" ] || return 1; done
}

# tools_stamp_write NAME KEY: records a finished install (written last, so an interrupted install
# is redone on the next run).
tools_stamp_write() {
  mkdir -p "$PREFIX/stamps"
  printf '%s\n' "$2" >"$PREFIX/stamps/$1"
}

# tools_check_runs LABEL CMD...: the freshly installed tool must answer, else the step fails.
tools_check_runs() {
  local label=$1 out
  shift
  if ! out=$("$@" 2>&1); then
    printf 'setup.sh: %s was installed but `%s` failed:\n%s\n' "$label" "$*" "$out" >&2
    return 1
  fi
  say "$label: $(printf '%s\n' "$out" | head -n1)"
}

# _tools_go_ok GO: true when GO runs and is at least TOOLS_GO_MIN.
_tools_go_ok() {
  local v major minor want_major=${TOOLS_GO_MIN%%.*} want_minor=${TOOLS_GO_MIN#*.}
  v=$(GOTOOLCHAIN=local "$1" env GOVERSION 2>/dev/null) || return 1
  v=${v#go}
  major=${v%%.*}
  minor=${v#*.}
  minor=${minor%%[!0-9]*}
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  [ "$major" -gt "$want_major" ] || { [ "$major" -eq "$want_major" ] && [ "$minor" -ge "$want_minor" ]; }
}

# tools_go: sets TOOLS_GO to a Go toolchain >= TOOLS_GO_MIN. Looks on PATH, in /usr/local/go and in
# Debian's /usr/lib/go-*; installs Debian's golang-go when none is found and Debian's is new enough.
tools_go() {
  [ -n "${TOOLS_GO:-}" ] && return 0
  local c candidates=()
  command -v go >/dev/null && candidates+=("$(command -v go)")
  candidates+=(/usr/local/go/bin/go)
  for c in $(ls -d /usr/lib/go-*/bin/go 2>/dev/null | sort -rV || true); do candidates+=("$c"); done
  for c in "${candidates[@]}"; do
    if [ -x "$c" ] && _tools_go_ok "$c"; then TOOLS_GO=$c; return 0; fi
  done
  if command -v apt-get >/dev/null; then
    local sudo="" cand
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    cand=$(apt-cache policy golang-go 2>/dev/null | sed -n 's/^ *Candidate: *\([0-9]*:\)\{0,1\}//p')
    if [ -n "$cand" ] && [ "$cand" != "(none)" ] && [ "$(printf '%s\n%s\n' "$TOOLS_GO_MIN" "${cand%%~*}" | sort -V | head -n1)" = "$TOOLS_GO_MIN" ]; then
      say "installing Debian's golang-go $cand"
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends golang-go
      if command -v go >/dev/null && _tools_go_ok "$(command -v go)"; then TOOLS_GO=$(command -v go); return 0; fi
    fi
  fi
  echo "setup.sh: Go >= $TOOLS_GO_MIN is needed to build zoekt and scip, and none was found" \
    "(looked on PATH, in /usr/local/go and /usr/lib/go-*; Debian's golang-go is older)." \
    "Install Go $TOOLS_GO_MIN or newer and re-run setup.sh." >&2
  return 1
}

# tools_go_run ARGS...: runs the chosen Go with the module proxy, without toolchain switching.
tools_go_run() {
  GOTOOLCHAIN=local "$TOOLS_GO" "$@"
}

setup_zoekt() {
  local bins=() t
  for t in "${ZOEKT_TOOLS[@]}"; do bins+=("$PREFIX/bin/$t"); done
  if tools_stamp_ok zoekt "$ZOEKT_MODULE@$ZOEKT_VERSION" "${bins[@]}"; then
    say "zoekt $ZOEKT_VERSION up to date"
    return 0
  fi
  tools_go
  say "installing zoekt $ZOEKT_VERSION (go install)"
  local start=$SECONDS tmp pkgs=()
  for t in "${ZOEKT_TOOLS[@]}"; do pkgs+=("$ZOEKT_MODULE/cmd/$t@$ZOEKT_VERSION"); done
  mkdir -p "$PREFIX/bin"
  tmp=$(mktemp -d "$PREFIX/.zoekt.XXXXXX")
  if ! GOBIN="$tmp" tools_go_run install -trimpath \
      -ldflags "-X $ZOEKT_MODULE/index.Version=$ZOEKT_VERSION" "${pkgs[@]}"; then
    rm -rf "$tmp"
    echo "setup.sh: go install of zoekt $ZOEKT_VERSION failed" >&2
    return 1
  fi
  for t in "${ZOEKT_TOOLS[@]}"; do mv -f "$tmp/$t" "$PREFIX/bin/$t"; done
  rm -rf "$tmp"
  for t in "${ZOEKT_TOOLS[@]}"; do tools_check_runs "$t" "$PREFIX/bin/$t" -version; done
  tools_stamp_write zoekt "$ZOEKT_MODULE@$ZOEKT_VERSION"
  say "zoekt installed in $((SECONDS - start))s"
}
