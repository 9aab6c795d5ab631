# shellcheck shell=bash
# about: the scip converter (scip expt-convert) into the tools directory
# The `scip` CLI (its `expt-convert` turns a SCIP index into SQLite), built from the Go module proxy
# into $PREFIX/bin. SCIP_VERSION is the newest release the proxy served on 2026-12-17.
#
# Why not a plain `go install .../cmd/scip@version`: the release is served under the repository's
# former path while its go.mod names the new one, and it carries a replace directive, both of which
# `go install pkg@version` refuses. third_party/scip-indexers/scip-cli is a small module that pins
# the release and every dependency by checksum (go.sum); the build copies the verified module
# source, applies the patches of SCIP_PATCHES in order and builds cmd/scip against the pinned
# module graph:
#   relationships.patch        expt-convert leaves global_symbols.relationships empty upstream; the
#                              patch stores each symbol's relationships, zstd-compressed like the
#                              chunk occurrences.
#   missing-information.patch  expt-convert refuses an index in which a symbol has a definition but
#                              no SymbolInformation (scip-python 0.6.6 writes such indexes); the
#                              patch gives the symbol the index's external information, else a bare
#                              row, as upstream already does for symbols that only occur, and
#                              converts documents in index order.
SCIP_MODULE=github.com/scip-code/scip
SCIP_SERVED_AS=github.com/sourcegraph/scip
SCIP_VERSION=v0.10.0
SCIP_PATCHES=(relationships.patch missing-information.patch)

setup_scip() {
  local dir="$ROOT/third_party/scip-indexers/scip-cli" key p patches=()
  for p in "${SCIP_PATCHES[@]}"; do patches+=("$dir/$p"); done
  key="$SCIP_MODULE@$SCIP_VERSION $(cat "$dir/go.mod" "$dir/go.sum" "${patches[@]}" | sha256sum | cut -d' ' -f1)"
  if tools_stamp_ok scip "$key" "$PREFIX/bin/scip"; then
    say "scip $SCIP_VERSION up to date"
    return 0
  fi
  tools_go
  say "building scip $SCIP_VERSION (+ ${SCIP_PATCHES[*]})"
  local start=$SECONDS tmp src
  mkdir -p "$PREFIX/bin"
  tmp=$(mktemp -d "$PREFIX/.scip.XXXXXX")
  cp "$dir/go.mod" "$dir/go.sum" "$dir/tools.go" "$tmp/"
  if ! src=$(cd "$tmp" && tools_go_run mod download -json "$SCIP_SERVED_AS@$SCIP_VERSION" |
      sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p') || [ -z "$src" ] || [ ! -d "$src" ]; then
    rm -rf "$tmp"
    echo "setup.sh: could not fetch $SCIP_SERVED_AS@$SCIP_VERSION from the Go module proxy" >&2
    return 1
  fi
  cp -r "$src" "$tmp/src"
  chmod -R u+w "$tmp/src"
  for p in "${SCIP_PATCHES[@]}"; do
    if ! patch -s -p1 -d "$tmp/src" <"$dir/$p"; then
      rm -rf "$tmp"
      echo "setup.sh: $p does not apply to scip $SCIP_VERSION" >&2
      return 1
    fi
  done
  if ! (cd "$tmp" &&
      tools_go_run mod edit -replace "$SCIP_MODULE@$SCIP_VERSION=./src" &&
      tools_go_run build -mod=readonly -trimpath -ldflags "-X main.Reproducible=true" \
        -o "$tmp/scip" "$SCIP_MODULE/cmd/scip"); then
    rm -rf "$tmp"
    echo "setup.sh: building scip $SCIP_VERSION failed" >&2
    return 1
  fi
  mv -f "$tmp/scip" "$PREFIX/bin/scip"
  rm -rf "$tmp"
  tools_check_runs scip "$PREFIX/bin/scip" --version
  tools_stamp_write scip "$key"
  say "scip installed in $((SECONDS - start))s"
}
