# shellcheck shell=bash
# The SCIP indexers, at the versions pinned in third_party/scip-indexers:
#   scip-typescript, scip-python  npm packages (package.json + package-lock.json), installed with
#                                 `npm ci` into $PREFIX/npm, with launchers in $PREFIX/bin;
#   scip-java                     com.sourcegraph:scip-java_2.13 and its class path
#                                 (scip-java/pom.xml), copied by Maven into $PREFIX/lib/scip-java,
#                                 with a launcher in $PREFIX/bin. Optional: when Java or Maven is
#                                 missing or the resolution fails, setup warns and goes on.
# `--only scip-indexers` runs this step alone.
SCIP_JAVA_VERSION=0.10.3
SCIP_JAVA_MAIN=com.sourcegraph.scip_java.ScipJava
SCIP_MAVEN_DEPENDENCY_PLUGIN=org.apache.maven.plugins:maven-dependency-plugin:3.8.1

setup_scip_indexers() {
  _scip_indexers_npm
  _scip_indexers_java
}

# _sh_quote WORD: WORD in single quotes for a POSIX shell.
_sh_quote() {
  local q="'\\''"
  printf "'%s'" "${1//\'/$q}"
}

# _tools_launcher PATH LINE...: writes an executable /bin/sh script made of the given lines.
_tools_launcher() {
  local path=$1
  shift
  printf '%s\n' '#!/bin/sh' '# Written by tavrin setup.sh.' "$@" >"$path.tmp"
  chmod +x "$path.tmp"
  mv -f "$path.tmp" "$path"
}

_scip_indexers_npm() {
  local dir="$ROOT/third_party/scip-indexers" npmdir="$PREFIX/npm" key t
  key=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)
  if tools_stamp_ok scip-indexers-npm "$key" "$PREFIX/bin/scip-typescript" "$PREFIX/bin/scip-python"; then
    say "scip-typescript and scip-python up to date"
    return 0
  fi
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "setup.sh: node and npm are needed for scip-typescript and scip-python (./setup.sh --only packages)" >&2
    return 1
  fi
  say "installing scip-typescript and scip-python (npm ci)"
  local start=$SECONDS
  mkdir -p "$npmdir" "$PREFIX/bin"
  cp "$dir/package.json" "$dir/package-lock.json" "$npmdir/"
  if ! npm ci --prefix "$npmdir" --ignore-scripts --no-audit --no-fund --loglevel=error; then
    echo "setup.sh: npm ci of the SCIP indexers failed" >&2
    return 1
  fi
  for t in scip-typescript scip-python; do
    _tools_launcher "$PREFIX/bin/$t" "exec $(_sh_quote "$npmdir/node_modules/.bin/$t") \"\$@\""
    tools_check_runs "$t" "$PREFIX/bin/$t" --version
  done
  tools_stamp_write scip-indexers-npm "$key"
  say "scip-typescript and scip-python installed in $((SECONDS - start))s"
}

# Never fails setup: scip-java is optional, so every problem becomes a warning.
_scip_indexers_java() {
  local dir="$ROOT/third_party/scip-indexers/scip-java" lib="$PREFIX/lib/scip-java" key
  key="scip-java $SCIP_JAVA_VERSION $(sha256sum <"$dir/pom.xml" | cut -d' ' -f1)"
  if tools_stamp_ok scip-java "$key" "$PREFIX/bin/scip-java"; then
    say "scip-java $SCIP_JAVA_VERSION up to date"
    return 0
  fi
  local missing=() t
  for t in java mvn; do command -v "$t" >/dev/null || missing+=("$t"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup.sh: WARNING: scip-java not installed: ${missing[*]} not found (install a JDK and Maven," \
      "e.g. Debian's default-jdk-headless and maven, then re-run ./setup.sh --only scip-indexers)." \
      "Java repositories will get an unavailable SCIP attempt." >&2
    return 0
  fi
  say "installing scip-java $SCIP_JAVA_VERSION (Maven)"
  local start=$SECONDS tmp log
  mkdir -p "$PREFIX/lib" "$PREFIX/bin"
  tmp=$(mktemp -d "$PREFIX/lib/.scip-java.XXXXXX")
  cp "$dir/pom.xml" "$tmp/pom.xml"
  log="$tmp/mvn.log"
  if ! (cd "$tmp" && mvn -B -q --no-transfer-progress "$SCIP_MAVEN_DEPENDENCY_PLUGIN:copy-dependencies" \
      -DoutputDirectory="$tmp/jars" -DincludeScope=runtime) >"$log" 2>&1 ||
      ! ls "$tmp/jars/scip-java_2.13-$SCIP_JAVA_VERSION.jar" >/dev/null 2>&1; then
    echo "setup.sh: WARNING: scip-java $SCIP_JAVA_VERSION could not be resolved from Maven Central;" \
      "Java repositories will get an unavailable SCIP attempt. Maven said:" >&2
    tail -n 15 "$log" >&2 || true
    rm -rf "$tmp"
    return 0
  fi
  rm -rf "$lib"
  mv "$tmp/jars" "$lib"
  rm -rf "$tmp"
  # JAVA_HOME, when set, picks the Java that runs the indexer; JAVA_OPTS passes JVM options.
  _tools_launcher "$PREFIX/bin/scip-java" "# scip-java $SCIP_JAVA_VERSION" \
    'java=java; [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ] && java="$JAVA_HOME/bin/java"' \
    "exec \"\$java\" \${JAVA_OPTS:-} -cp $(_sh_quote "$lib/*") $SCIP_JAVA_MAIN \"\$@\""
  if ! tools_check_runs scip-java "$PREFIX/bin/scip-java" --version; then
    echo "setup.sh: WARNING: scip-java does not run; Java repositories will get an unavailable SCIP attempt." >&2
    return 0
  fi
  tools_stamp_write scip-java "$key"
  say "scip-java installed in $((SECONDS - start))s"
}
