#!/usr/bin/env bash
# Runs scripts/test in a small tree where every stage is a stand-in that
# records its run and fails on demand: a failed stage leaves the later ones
# running, the script fails at the end naming every failed stage, and the
# tests are not run on a failed build.
set -euo pipefail
SCRIPT=$(cd "$(dirname "$0")/../.." && pwd)/scripts/test
SCRATCH_TOP=${ZARN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$SCRATCH_TOP"
WORK=$(mktemp -d "$SCRATCH_TOP/test-stages.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One stand-in for every command a stage runs: it writes "ran: NAME ARGS"
# and fails when that line matches a pattern of the tree's "fail" file.
# shellcheck disable=SC2016 # expanded by the stand-in, not here
STUB='#!/usr/bin/env bash
line="ran: $(basename "$0") $*"
echo "$line"
[ -s "$ZARN_STAGE_FAIL" ] && grep -qEf "$ZARN_STAGE_FAIL" <<<"$line" && exit 3
exit 0'

# The tree: scripts/test itself, its helper scripts, cmake and ctest on the
# PATH, and the TSan pass's test binaries.
base_tree() {
  local t=$1 f
  rm -rf "$t"
  mkdir -p "$t/scripts" "$t/bin" "$t/tests/daemon" "$t/build-tsan/tests/common" "$t/build-tsan/tests/net/message" \
    "$t/build-tsan/tests/net/server" "$t/build-tsan/tests/net/sock"
  cp "$SCRIPT" "$t/scripts/test"
  for f in scripts/deps scripts/check-includes scripts/check-opcodes scripts/build scripts/check-clang \
    scripts/check-tidy bin/cmake \
    bin/ctest build-tsan/tests/common/test_common build-tsan/tests/net/message/test_net_message \
    build-tsan/tests/net/server/test_net_server build-tsan/tests/net/sock/test_net_sock; do
    printf '%s\n' "$STUB" >"$t/$f"
    chmod +x "$t/$f"
  done
  : >"$t/fail"
}

failures=0

# case NAME FAIL-PATTERNS WANT-STATUS; then lines "+TEXT" that the output must
# hold and "-TEXT" that it must not (fixed strings).
case_() {
  local name=$1 fail=$2 want=$3
  shift 3
  local t="$WORK/$name" out rc=0 bad=""
  base_tree "$t"
  printf '%s' "$fail" >"$t/fail"
  # Tidy over every source: the stand-in tree has no history of its own
  # (a base would be looked up in whatever repository holds the test dir).
  out=$(cd "$t" && env -u CI -u BUILD_DIR -u ZARN_CTEST_JOBS -u ZARN_SKIP_TSAN -u ZARN_SKIP_CLANG -u ZARN_TSAN_APP -u ZARN_SKIP_TIDY \
    ZARN_TIDY_BASE=all ZARN_TEST_TMPDIR="$t/tmp" ZARN_STAGE_FAIL="$t/fail" PATH="$t/bin:$PATH" scripts/test 2>&1) || rc=$?
  [ "$rc" = "$want" ] || bad="exit status $rc, wanted $want"
  local want_line
  for want_line in "$@"; do
    case $want_line in
      +*) grep -qF -- "${want_line:1}" <<<"$out" || bad="$bad; no line with '${want_line:1}'" ;;
      -*) ! grep -qF -- "${want_line:1}" <<<"$out" || bad="$bad; a line with '${want_line:1}'" ;;
    esac
  done
  if [ -n "$bad" ]; then
    echo "FAIL $name: ${bad#; }"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ all_pass "" 0 "+ran: ctest" "+ran: test_net_sock" "+ran: check-clang" "+ran: check-tidy" "+every stage passed" \
  "+stage build took " "+stage tidy took " \
  "-FAILED"
# The case of the clean clone's run: the tests fail, and the TSan pass and
# the clang check still run on the tree.
case_ tests_fail "^ran: ctest" 1 "+ran: test_common" "+ran: test_net_sock" "+ran: check-clang" \
  "+FAILED stages: ctest" "-every stage passed"
case_ build_fails "^ran: build" 1 "-ran: ctest" "+--target checkheaders" "+ran: test_net_message" "+ran: check-clang" \
  "+FAILED stages: build, ctest (not run: the build failed)"
case_ checks_fail_build_goes_on $'^ran: check-includes\n^ran: check-opcodes' 1 "+ran: build" "+ran: ctest" \
  "+FAILED stages: check-includes, check-opcodes"
# A stage stops at its own first failing command: the TSan pass's later
# binaries are not run after its build failed.
case_ tsan_and_clang_fail $'^ran: cmake --build build-tsan\n^ran: check-clang' 1 "-ran: test_common" \
  "+ran: ctest" "+FAILED stages: tsan, clang"
case_ one_tsan_binary_fails "^ran: test_net_message" 1 "+ran: test_common" "-ran: test_net_server" \
  "+ran: check-clang" "+FAILED stages: tsan"

if [ "$failures" != 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
