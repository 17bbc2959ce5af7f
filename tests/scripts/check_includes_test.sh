#!/usr/bin/env bash
# Runs scripts/check-includes over small temporary trees: a clean graph passes,
# and each kind of broken graph fails with a line that names the fault.
set -euo pipefail
CHECK=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes
SCRATCH_TOP=${ZARN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$SCRATCH_TOP"
WORK=$(mktemp -d "$SCRATCH_TOP/check-includes.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# low <- mid <- top (public), app links mid privately, side stands apart.
base_tree() {
  local t=$1
  rm -rf "$t"
  mkdir -p "$t/src/low" "$t/src/mid" "$t/src/top" "$t/src/app" "$t/src/side" "$t/src/low/sub"
  echo 'zarn_add_all_subdirs(${CMAKE_CURRENT_SOURCE_DIR})' > "$t/src/CMakeLists.txt"
  echo 'zarn_library(DEPS fmt::fmt LIBS yaml-cpp)' > "$t/src/low/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low)' > "$t/src/low/sub/CMakeLists.txt"
  printf '# the middle\nzarn_library(DEPS zarn_low\n             zarn_low_sub)\n' > "$t/src/mid/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_mid)' > "$t/src/top/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low PRIVATE_DEPS zarn_mid)' > "$t/src/app/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low)' > "$t/src/side/CMakeLists.txt"
  printf '#pragma once\n#include <vector>\n' > "$t/src/low/low.h"
  printf '#include "low/low.h"\n' > "$t/src/low/low.cc"
  printf '#pragma once\n#include "low/low.h"\n' > "$t/src/low/sub/sub.h"
  printf '#pragma once\n#include "low/low.h"\n#include "low/sub/sub.h"\n' > "$t/src/mid/mid.h"
  printf '#pragma once\n#include "mid/mid.h"\n' > "$t/src/top/top.h"
  # A .cc may reach what its dependencies' headers bring: low through mid.
  printf '#include "top/top.h"\n#include "low/low.h"\n' > "$t/src/top/top.cc"
  printf '#pragma once\n#include "low/low.h"\n' > "$t/src/app/app.h"
  printf '#include "app/app.h"\n#include "mid/mid.h"\n#include "low/sub/sub.h"\n' > "$t/src/app/app.cc"
  printf '#include "low/low.h"\n#include "rocksdb/db.h"\n#include "nowhere/x.h"\n' > "$t/src/side/side.cc"
}

. "$(dirname "$0")/expect_lib.sh"

expect clean pass '6 libraries, includes match' ':'
expect upward_include_from_cc fail '^src/low/low.cc:2: includes top/top.h, but low does not depend on top$' \
  'printf "#include \"top/top.h\"\n" >> src/low/low.cc'
expect upward_include_from_header fail '^src/mid/mid.h:4: includes top/top.h, but mid does not depend on top$' \
  'printf "#include \"top/top.h\"\n" >> src/mid/mid.h'
expect sibling_not_declared fail '^src/side/side.cc:4: includes mid/mid.h, but side does not depend on mid$' \
  'printf "#include \"mid/mid.h\"\n" >> src/side/side.cc'
expect parent_folder_is_another_library fail 'src/low/low.cc:2: includes low/sub/sub.h, but low does not depend on low/sub' \
  'printf "#include \"low/sub/sub.h\"\n" >> src/low/low.cc'
expect private_dep_of_a_dep_is_hidden fail '^src/top/top.cc:3: includes side/side.h, but top does not depend on side$' \
  'echo "zarn_library(DEPS zarn_low PRIVATE_DEPS zarn_side)" > src/mid/CMakeLists.txt
   printf "#pragma once\n" > src/side/side.h
   printf "#include \"side/side.h\"\n" >> src/top/top.cc'
expect header_exposes_private_dep fail '^src/app/app.h:3: header includes mid/mid.h, but app links mid only privately$' \
  'printf "#include \"mid/mid.h\"\n" >> src/app/app.h'
expect declared_loop fail 'form a loop' \
  'echo "zarn_library(DEPS zarn_top)" > src/low/CMakeLists.txt'
expect unknown_target fail 'src/side/CMakeLists.txt names zarn_gone, which is no library' \
  'echo "zarn_library(DEPS zarn_low zarn_gone)" > src/side/CMakeLists.txt'
expect commented_dep_does_not_count fail '^src/side/side.cc:4: includes mid/mid.h, but side does not depend on mid$' \
  'printf "zarn_library(DEPS zarn_low) # zarn_mid later\n" > src/side/CMakeLists.txt
   printf "#include \"mid/mid.h\"\n" >> src/side/side.cc'

expect_done
