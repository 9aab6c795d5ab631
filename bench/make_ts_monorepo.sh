#!/bin/sh
# Assembles a TypeScript workspace for bench_mcp_roundtrip from the TypeScript sources that npm
# packages installed for the MCP client tests ship (tests/mcp_client/node_modules, made by
# ./setup.sh --only mcp-client), without downloading anything:
#
#   packages/zod                 zod's src/ (about 330 files)
#   packages/ajv                 ajv's lib/ (about 110 files)
#   packages/ajv-formats         its src/, importing ajv (cross-package references)
#   packages/eventsource-parser  its src/
#   packages/eventsource         its src/, importing eventsource-parser
#
# The root package.json lists the packages under "workspaces"; each package keeps its own
# package.json (so SCIP symbols carry its name and version) and gets a tsconfig.json whose "paths"
# send imports of a sibling package to that package's sources, as a workspace link to a source
# package would. The root tsconfig.json references every package, so one scip-typescript run over
# the root indexes them all.
#
#   bench/make_ts_monorepo.sh OUT [NODE_MODULES]
#
# OUT must not exist; it becomes a git repository with one commit. NODE_MODULES defaults to
# tests/mcp_client/node_modules beside this script. Exits non-zero when a package is missing.
set -eu

out=${1:?usage: make_ts_monorepo.sh OUT [NODE_MODULES]}
modules=${2:-$(dirname "$0")/../tests/mcp_client/node_modules}
if [ -e "$out" ]; then
  echo "make_ts_monorepo.sh: $out already exists" >&2
  exit 2
fi
for source in zod/src ajv/lib ajv-formats/src eventsource-parser/src eventsource/src; do
  if [ ! -d "$modules/$source" ]; then
    echo "make_ts_monorepo.sh: $modules/$source is missing (run ./setup.sh --only mcp-client)" >&2
    exit 1
  fi
done

# package NAME SOURCE_DIR TARGET_DIR PATHS_JSON
package() {
  dir="$out/packages/$1"
  mkdir -p "$dir"
  cp -R "$modules/$1/$2" "$dir/$3"
  cp "$modules/$1/package.json" "$dir/package.json"
  cat >"$dir/tsconfig.json" <<EOF
{
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "strict": true,
    "skipLibCheck": true,
    "noEmit": true,
    "baseUrl": ".",
    "paths": $4
  },
  "include": ["$3"]
}
EOF
}

mkdir -p "$out"
package zod src src '{"zod": ["src/index.ts"], "zod/*": ["src/*"]}'
package ajv lib lib '{"ajv": ["lib/ajv.ts"], "ajv/dist/*": ["lib/*"]}'
package ajv-formats src src '{"ajv": ["../ajv/lib/ajv.ts"], "ajv/dist/*": ["../ajv/lib/*"]}'
package eventsource-parser src src '{"eventsource-parser": ["src/index.ts"], "eventsource-parser/*": ["src/*"]}'
package eventsource src src '{"eventsource-parser": ["../eventsource-parser/src/index.ts"], "eventsource-parser/*": ["../eventsource-parser/src/*"]}'

cat >"$out/package.json" <<'EOF'
{
  "name": "bench-monorepo",
  "private": true,
  "workspaces": ["packages/*"]
}
EOF
cat >"$out/tsconfig.json" <<'EOF'
{
  "files": [],
  "references": [
    {"path": "packages/zod"},
    {"path": "packages/ajv"},
    {"path": "packages/ajv-formats"},
    {"path": "packages/eventsource-parser"},
    {"path": "packages/eventsource"}
  ]
}
EOF
printf 'node_modules/\n' >"$out/.gitignore"
chmod -R u+w "$out"

git -C "$out" init -q
git -C "$out" add -A
git -C "$out" -c user.name=bench -c user.email=bench@localhost commit -q -m "TypeScript workspace"
echo "$(git -C "$out" ls-files | wc -l) files in $out"
