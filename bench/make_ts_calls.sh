#!/bin/sh
# Generates a TypeScript project of many small functions calling across modules, for the
# callHierarchy rows of bench_mcp_roundtrip:
#
#   bench/make_ts_calls.sh OUT [MODULES] [FUNCTIONS]
#
# OUT must not exist; it becomes a git repository with one commit holding a package.json, a
# tsconfig.json and src/mod000.ts ... (MODULES files, default 200), each exporting FUNCTIONS
# functions (default 40, so 8,000 in all). Function j of module i calls one function in each of
# five other modules (named imports at the top of the file) and, every fourth function, the next
# function of its own module, so that every function has incoming calls from several files and
# outgoing calls into several. The output depends only on the arguments.
set -eu

out=${1:?usage: make_ts_calls.sh OUT [MODULES] [FUNCTIONS]}
modules=${2:-200}
functions=${3:-40}
if [ -e "$out" ]; then
  echo "make_ts_calls.sh: $out already exists" >&2
  exit 2
fi
mkdir -p "$out/src"

awk -v out="$out/src" -v modules="$modules" -v functions="$functions" '
function name(m, f) { return sprintf("f%03d_%02d", m, f) }
BEGIN {
  for (m = 0; m < modules; m++) {
    file = sprintf("%s/mod%03d.ts", out, m)
    delete wanted
    for (f = 0; f < functions; f++) {
      for (k = 1; k <= 5; k++) {
        tm[f, k] = (m + k * 7 + f) % modules
        if (tm[f, k] == m) tm[f, k] = (m + 1) % modules
        tf[f, k] = (f * 3 + k * 11) % functions
        wanted[tm[f, k]] = wanted[tm[f, k]] " " name(tm[f, k], tf[f, k])
      }
    }
    for (t = 0; t < modules; t++) {
      if (!(t in wanted)) continue
      n = split(wanted[t], list, " ")
      delete seen
      line = ""
      for (i = 1; i <= n; i++) {
        if (list[i] in seen) continue
        seen[list[i]] = 1
        line = line (line == "" ? "" : ", ") list[i]
      }
      printf "import { %s } from \"./mod%03d\";\n", line, t > file
    }
    printf "\n" > file
    for (f = 0; f < functions; f++) {
      printf "/** Step %d of module %d. */\n", f, m > file
      printf "export function %s(n: number): number {\n", name(m, f) > file
      printf "  let total = n + %d;\n", f > file
      for (k = 1; k <= 5; k++) printf "  total += %s(total %% %d);\n", name(tm[f, k], tf[f, k]), k + 2 > file
      if (f % 4 == 0 && f + 1 < functions) printf "  total -= %s(total);\n", name(m, f + 1) > file
      printf "  return total;\n}\n\n" > file
    }
    close(file)
  }
}'

cat >"$out/package.json" <<'EOF'
{
  "name": "ts-calls",
  "version": "1.0.0",
  "private": true
}
EOF
cat >"$out/tsconfig.json" <<'EOF'
{
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "strict": true,
    "noEmit": true
  },
  "include": ["src"]
}
EOF

git -C "$out" init -q
git -C "$out" add -A
git -C "$out" -c user.name=bench -c user.email=bench@localhost commit -q -m "generated call graph"
