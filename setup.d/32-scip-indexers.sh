# shellcheck shell=bash
# about: scip-typescript, scip-python and scip-java (with Maven) into the tools directory
# The SCIP indexers, at the versions pinned in third_party/scip-indexers:
#   scip-typescript, scip-python  npm packages (package.json + package-lock.json), installed with
#                                 `npm ci` into $PREFIX/npm, with launchers in $PREFIX/bin;
#   Apache Maven                  the binary distribution from Maven Central
#                                 (org.apache.maven:apache-maven:<version>:tar.gz:bin, SHA-512
#                                 pinned), unpacked into $PREFIX/lib/apache-maven-<version>. scip-java
#                                 builds Maven projects with the `mvn` it finds on PATH, and builds
#                                 that enforce a recent Maven (requireMavenVersion [3.9.6,)) fail with
#                                 older ones such as Debian's 3.8.7; the launcher puts this one first.
#   scip-java                     com.sourcegraph:scip-java_2.13 and its class path
#                                 (scip-java/pom.xml), copied by Maven into $PREFIX/lib/scip-java,
#                                 with a launcher in $PREFIX/bin. Optional: when Java or Maven is
#                                 missing or the resolution fails, setup warns and goes on.
# `--only scip-indexers` runs this step alone.
SCIP_JAVA_VERSION=0.10.3
SCIP_JAVA_MAIN=com.sourcegraph.scip_java.ScipJava
SCIP_MAVEN_DEPENDENCY_PLUGIN=org.apache.maven.plugins:maven-dependency-plugin:3.8.1
MAVEN_VERSION=3.9.16
MAVEN_SHA512=831a8591fe20c8243b1dbe7d71e3244f31d1665b0804b2e825e38cbbe5ce0cafb8338851f90780735568773e0a6cd07bbec107cda0b896b008b861075358b6f6
MAVEN_URL=https://repo1.maven.org/maven2/org/apache/maven/apache-maven/$MAVEN_VERSION/apache-maven-$MAVEN_VERSION-bin.tar.gz

setup_scip_indexers() {
  _scip_indexers_npm
  _scip_indexers_maven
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

# The pinned Maven's home; the installer leaves it there only after its checksum matched.
_maven_home() { printf '%s\n' "$PREFIX/lib/apache-maven-$MAVEN_VERSION"; }

# Never fails setup (like scip-java, which needs it): a problem becomes a warning, and scip-java
# then falls back on a `mvn` from PATH.
_scip_indexers_maven() {
  local home key
  home=$(_maven_home)
  key="apache-maven $MAVEN_VERSION $MAVEN_SHA512"
  if tools_stamp_ok maven "$key" "$home/bin/mvn"; then
    say "Apache Maven $MAVEN_VERSION up to date"
    return 0
  fi
  if ! command -v curl >/dev/null; then
    echo "setup.sh: WARNING: curl not found; Apache Maven $MAVEN_VERSION not installed." >&2
    return 0
  fi
  say "installing Apache Maven $MAVEN_VERSION (Maven Central)"
  local start=$SECONDS tmp
  mkdir -p "$PREFIX/lib"
  tmp=$(mktemp -d "$PREFIX/lib/.apache-maven.XXXXXX")
  if ! curl -fsSL --retry 3 -o "$tmp/maven.tar.gz" "$MAVEN_URL"; then
    rm -rf "$tmp"
    echo "setup.sh: WARNING: could not download $MAVEN_URL; Apache Maven $MAVEN_VERSION not installed." >&2
    return 0
  fi
  if [ "$(sha512sum "$tmp/maven.tar.gz" | cut -d' ' -f1)" != "$MAVEN_SHA512" ]; then
    rm -rf "$tmp"
    echo "setup.sh: WARNING: $MAVEN_URL does not have the pinned SHA-512; Apache Maven not installed." >&2
    return 0
  fi
  if ! tar -xzf "$tmp/maven.tar.gz" -C "$tmp" || [ ! -x "$tmp/apache-maven-$MAVEN_VERSION/bin/mvn" ]; then
    rm -rf "$tmp"
    echo "setup.sh: WARNING: the Apache Maven $MAVEN_VERSION archive did not unpack; not installed." >&2
    return 0
  fi
  rm -rf "$home"
  mv "$tmp/apache-maven-$MAVEN_VERSION" "$home"
  rm -rf "$tmp"
  if command -v java >/dev/null && ! tools_check_runs maven "$home/bin/mvn" --version; then
    echo "setup.sh: WARNING: Apache Maven $MAVEN_VERSION does not run." >&2
    return 0
  fi
  tools_stamp_write maven "$key"
  say "Apache Maven installed in $((SECONDS - start))s"
}

# Never fails setup: scip-java is optional, so every problem becomes a warning.
_scip_indexers_java() {
  local dir="$ROOT/third_party/scip-indexers/scip-java" lib="$PREFIX/lib/scip-java" key mvn maven_bin=""
  if [ -x "$(_maven_home)/bin/mvn" ]; then
    maven_bin="$(_maven_home)/bin"
    mvn="$maven_bin/mvn"
  else
    mvn=$(command -v mvn || true)
  fi
  key="scip-java $SCIP_JAVA_VERSION $(sha256sum <"$dir/pom.xml" | cut -d' ' -f1) maven:${maven_bin:-PATH}"
  if tools_stamp_ok scip-java "$key" "$PREFIX/bin/scip-java"; then
    say "scip-java $SCIP_JAVA_VERSION up to date"
    return 0
  fi
  local missing=()
  command -v java >/dev/null || missing+=(java)
  [ -n "$mvn" ] || missing+=(mvn)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup.sh: WARNING: scip-java not installed: ${missing[*]} not found (install a JDK," \
      "e.g. Debian's default-jdk-headless, then re-run ./setup.sh --only scip-indexers)." \
      "Java repositories will get an unavailable SCIP attempt." >&2
    return 0
  fi
  say "installing scip-java $SCIP_JAVA_VERSION (Maven)"
  local start=$SECONDS tmp log
  mkdir -p "$PREFIX/lib" "$PREFIX/bin"
  tmp=$(mktemp -d "$PREFIX/lib/.scip-java.XXXXXX")
  cp "$dir/pom.xml" "$tmp/pom.xml"
  log="$tmp/mvn.log"
  if ! (cd "$tmp" && "$mvn" -B -q --no-transfer-progress "$SCIP_MAVEN_DEPENDENCY_PLUGIN:copy-dependencies" \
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
  # JAVA_HOME, when set, picks the Java that runs the indexer; JAVA_OPTS passes JVM options. The
  # pinned Maven, when installed, comes first on the PATH of the builds scip-java runs.
  local path_line=":"
  [ -n "$maven_bin" ] && path_line="PATH=$(_sh_quote "$maven_bin"):\$PATH; export PATH"
  _tools_launcher "$PREFIX/bin/scip-java" "# scip-java $SCIP_JAVA_VERSION" \
    "$path_line" \
    'java=java; [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ] && java="$JAVA_HOME/bin/java"' \
    "exec \"\$java\" \${JAVA_OPTS:-} -cp $(_sh_quote "$lib/*") $SCIP_JAVA_MAIN \"\$@\""
  if ! tools_check_runs scip-java "$PREFIX/bin/scip-java" --version; then
    echo "setup.sh: WARNING: scip-java does not run; Java repositories will get an unavailable SCIP attempt." >&2
    return 0
  fi
  tools_stamp_write scip-java "$key"
  say "scip-java installed in $((SECONDS - start))s"
}
