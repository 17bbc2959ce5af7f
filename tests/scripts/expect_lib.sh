# Sourced by the script tests. The test defines CHECK (the script under test),
# WORK (a scratch folder) and base_tree DIR (writes the clean tree); then
#   expect NAME pass|fail PATTERN MUTATION
# builds the base tree, applies the mutation (shell text run in the tree),
# runs the check and compares its verdict and output; expect_done ends the
# test with the count of failed cases.
failures=0

expect() {
  local name=$1 want=$2 pattern=$3 mutation=$4
  local t="$WORK/$name"
  base_tree "$t"
  (cd "$t" && eval "$mutation")
  local out rc=0
  out=$("$CHECK" "$t" 2>&1) || rc=$?
  local got=pass
  [ "$rc" = 0 ] || got=fail
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: wanted $want matching /$pattern/, got $got (status $rc):"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect_done() {
  if [ "$failures" != 0 ]; then
    echo "$failures case(s) failed"
    exit 1
  fi
}
