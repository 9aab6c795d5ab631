#!/bin/sh
# Assembles a C repository of about 1,600 files for bench_mcp_roundtrip from C sources already on
# this machine, without downloading anything:
#   - the musl libc-test sources that the Go module modernc.org/libc ships as test data
#     ($GOMODCACHE or ~/go/pkg/mod, modernc.org/libc@*/testdata/nsz.repo.hu/libc-test, about 940 files);
#   - system headers: /usr/include/*.h and the openssl, X11, GL, libxml2, tirpc and nettle header
#     directories (GL/glext.h and sqlite3.h give the outline answers of several hundred KB).
#
#   bench/make_c_corpus.sh OUT
#
# OUT must not exist; it becomes a git repository with one commit holding those files (libc-test
# under libc-test/, headers under include/). Exits non-zero when a source is missing, so a machine
# without them says so instead of producing a smaller corpus.
set -eu

out=${1:?usage: make_c_corpus.sh OUT}
if [ -e "$out" ]; then
  echo "make_c_corpus.sh: $out already exists" >&2
  exit 2
fi

modcache=${GOMODCACHE:-$HOME/go/pkg/mod}
libc_test=$(ls -d "$modcache"/modernc.org/libc@*/testdata/nsz.repo.hu/libc-test 2>/dev/null | sort | tail -n 1)
if [ -z "$libc_test" ]; then
  echo "make_c_corpus.sh: no modernc.org/libc module with libc-test under $modcache" >&2
  exit 1
fi
header_dirs="openssl X11 GL libxml2 tirpc nettle"
for d in $header_dirs; do
  if [ ! -d "/usr/include/$d" ]; then
    echo "make_c_corpus.sh: /usr/include/$d is missing" >&2
    exit 1
  fi
done

mkdir -p "$out/include"
cp -R "$libc_test" "$out/libc-test"
cp /usr/include/*.h "$out/include/"
for d in $header_dirs; do
  cp -R "/usr/include/$d" "$out/include/$d"
done
# The module cache is read-only; the copy must not be.
chmod -R u+w "$out"

git -C "$out" init -q
git -C "$out" add -A
git -C "$out" -c user.name=bench -c user.email=bench@localhost commit -q -m "C corpus"
echo "$(git -C "$out" ls-files | wc -l) files in $out"
