#!/usr/bin/env bash
# Installs what tavrin needs and builds it.
#   ./setup.sh              everything: system packages, pinned tools, build
#   ./setup.sh --only NAME  one component; ./setup.sh --help lists them
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
ROOT=$PWD
BUILD_DIR=${TAVRIN_BUILD_DIR:-$ROOT/build}
PREFIX=${TAVRIN_TOOLS_PREFIX:-$HOME/.local/share/tavrin-tools}

# The components in the order they run: the system packages, each part in setup.d/ (the file
# NN-<name>.sh defines setup_<name> and says what it installs on its `# about:` line), the build.
PARTS=()
for part in "$ROOT"/setup.d/*.sh; do
  [ -e "$part" ] || continue
  name=$(basename "$part" .sh)
  PARTS+=("${name#[0-9][0-9]-}")
done
COMPONENTS=(packages "${PARTS[@]}" build)

about() {
  case "$1" in
    packages) echo "the Debian packages tavrin builds and runs with (apt-get, through sudo when not root)" ;;
    build) echo "configure and build into build/ (or \$TAVRIN_BUILD_DIR) with CMake and Ninja" ;;
    *) sed -n 's/^# about: //p' "$ROOT"/setup.d/[0-9][0-9]-"$1".sh | head -n 1 ;;
  esac
}

usage() {
  printf 'usage: ./setup.sh [--only COMPONENT]\n\n'
  printf 'Installs what tavrin needs and builds it, running every component below in this order;\n'
  printf '%s\n' "--only runs one of them alone. The pinned tools go to the tools directory, $PREFIX/bin"
  printf '%s\n\n' "(\$TAVRIN_TOOLS_PREFIX chooses another prefix); the tree-sitter grammars are compiled into the programs."
  printf 'components:\n'
  local c
  for c in "${COMPONENTS[@]}"; do printf '  %-14s %s\n' "$c" "$(about "$c")"; done
}

only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2:?--only needs a component name}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "setup.sh: unknown argument $1 (./setup.sh --help lists the arguments)" >&2; exit 2 ;;
  esac
done
if [ -n "$only" ]; then
  known=""
  for c in "${COMPONENTS[@]}"; do [ "$c" = "$only" ] && known=yes; done
  if [ -z "$known" ]; then
    listed=$(printf '%s, ' "${COMPONENTS[@]}")
    echo "setup.sh: unknown component '$only' (choose from ${listed%, })" >&2
    exit 2
  fi
fi

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
say() { printf '==> %s\n' "$*"; }

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git sqlite3 universal-ctags
  libsqlite3-dev libzstd-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev
  libicu-dev libssl-dev libcli11-dev libcpp-httplib-dev libcurl4-openssl-dev
  libeigen3-dev libopenblas-dev libsentencepiece-dev python3 python3-pip python3-venv
  libgtest-dev libgmock-dev nodejs npm chromium fonts-dejavu-core
  curl default-jdk-headless
  clang libclang-rt-14-dev
)

install_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # node/npm often come from elsewhere on developer machines; accept any working install.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || kept+=("$p"); done
    missing=("${kept[@]}")
  fi
  if [ ${#missing[@]} -eq 0 ]; then say "system packages present"; return; fi
  say "installing system packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  say "configuring and building in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${TAVRIN_BUILD_TYPE:-RelWithDebInfo}" \
    -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# Further components (grammars, zoekt, scip, ...) add themselves in setup.d/, one file each,
# defining a function named after the file that `--only <name>` selects.
want packages && install_packages
for part in "$ROOT"/setup.d/*.sh; do
  [ -e "$part" ] || continue
  name=$(basename "$part" .sh); name=${name#[0-9][0-9]-}
  # shellcheck source=/dev/null
  source "$part"
  want "$name" && "setup_${name//-/_}"
done
want build && build
say "tools prefix: $PREFIX/bin (put it on PATH)"
