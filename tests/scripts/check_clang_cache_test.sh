#!/usr/bin/env bash
# Runs scripts/check-clang over a small tree, one source that includes a
# header of the tree, with a cache of its own: a second check passes the
# unchanged source from the cache, a clean clone elsewhere finds the same
# entry, and a change to the header or to the flags is compiled again (a
# fault there would be passed from the cache).
set -euo pipefail
SCRIPTS=$(cd "$(dirname "$0")/../.." && pwd)/scripts
SCRATCH_TOP=${ZARN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$SCRATCH_TOP"
WORK=$(mktemp -d "$SCRATCH_TOP/check-clang-cache.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
if ! command -v clang++ >/dev/null || ! command -v ninja >/dev/null; then
  echo "clang++ or ninja missing: nothing to check"
  exit 0
fi
export ZARN_CLANG_CACHE_DIR=$WORK/cache

# The tree: the two scripts, a configured clang folder (a build file with
# nothing to build and the compile commands of src/a.cc) and the source with
# its header.
tree() {
  local t=$1 flags=$2
  mkdir -p "$t/scripts" "$t/src" "$t/build-clang"
  cp "$SCRIPTS/check-clang" "$SCRIPTS/clang-dir" "$t/scripts/"
  printf 'rule touch\n  command = touch $out\nbuild build.ninja: touch\n' >"$t/build-clang/build.ninja"
  : >"$t/build-clang/CMakeCache.txt"
  printf '#include "a.h"\nint Twice(int x) { return Half(x) * 4; }\n' >"$t/src/a.cc"
  [ -f "$t/src/a.h" ] || printf '#pragma once\ninline int Half(int x) { return x / 2; }\n' >"$t/src/a.h"
  printf '[{"directory": "%s", "file": "%s", "command": "clang++ -std=c++20 -Wall -Wextra -Werror %s -I%s -o a.o -c %s"}]\n' \
    "$t/build-clang" "$t/src/a.cc" "$flags" "$t/src" "$t/src/a.cc" >"$t/build-clang/compile_commands.json"
}

failures=0
# step NAME TREE WANT-STATUS PATTERN: one check of TREE.
step() {
  local name=$1 t=$2 want=$3 pattern=$4 out rc=0
  out=$(cd "$t" && BUILD_DIR=build scripts/check-clang 2>&1) || rc=$?
  if [ "$rc" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: wanted status $want and /$pattern/, got $rc:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

tree "$WORK/one" ""
step first_check "$WORK/one" 0 "0 of 1 sources unchanged"
step unchanged "$WORK/one" 0 "1 of 1 sources unchanged"
tree "$WORK/clone" ""
step clean_clone "$WORK/clone" 0 "1 of 1 sources unchanged"
printf '#pragma once\ninline int Half(int x) { int unused = 0; return x / 2; }\n' >"$WORK/one/src/a.h"
step header_changed "$WORK/one" 1 "unused variable 'unused'"
step back_again "$WORK/clone" 0 "1 of 1 sources unchanged"
tree "$WORK/clone" "-DZARN_OTHER=1"
step flags_changed "$WORK/clone" 0 "0 of 1 sources unchanged"
(cd "$WORK/clone" && ZARN_CLANG_CACHE=0 BUILD_DIR=build scripts/check-clang >"$WORK/off.log" 2>&1) || failures=$((failures + 1))
if grep -q "unchanged since" "$WORK/off.log"; then
  echo "FAIL cache_off: $(cat "$WORK/off.log")"
  failures=$((failures + 1))
fi

if [ "$failures" != 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
