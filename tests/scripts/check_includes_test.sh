#!/usr/bin/env bash
# Runs scripts/check-includes over small temporary trees: a clean graph passes,
# and each kind of broken graph fails with a line that names the fault.
set -euo pipefail
CHECK=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes
SCRATCH_TOP=${ZARN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$SCRATCH_TOP"
WORK=$(mktemp -d "$SCRATCH_TOP/check-includes.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# low <- mid <- top (public), app links mid privately, side stands apart;
# each library names every library it includes, and includes each it names.
base_tree() {
  local t=$1
  rm -rf "$t"
  mkdir -p "$t/src/low" "$t/src/mid" "$t/src/top" "$t/src/app" "$t/src/side" "$t/src/low/sub"
  echo 'zarn_add_all_subdirs(${CMAKE_CURRENT_SOURCE_DIR})' > "$t/src/CMakeLists.txt"
  echo 'zarn_library(DEPS fmt::fmt LIBS yaml-cpp)' > "$t/src/low/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low)' > "$t/src/low/sub/CMakeLists.txt"
  printf '# the middle\nzarn_library(DEPS zarn_low\n             zarn_low_sub)\n' > "$t/src/mid/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_mid zarn_low)' > "$t/src/top/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low PRIVATE_DEPS zarn_mid zarn_low_sub)' > "$t/src/app/CMakeLists.txt"
  echo 'zarn_library(DEPS zarn_low)' > "$t/src/side/CMakeLists.txt"
  printf '#pragma once\n#include <vector>\n' > "$t/src/low/low.h"
  printf '#include "low/low.h"\n' > "$t/src/low/low.cc"
  printf '#pragma once\n#include "low/low.h"\n' > "$t/src/low/sub/sub.h"
  printf '#pragma once\n#include "low/low.h"\n#include "low/sub/sub.h"\n' > "$t/src/mid/mid.h"
  printf '#pragma once\n#include "mid/mid.h"\n' > "$t/src/top/top.h"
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
expect reach_through_a_dependency fail '^src/top/top.cc:2: includes low/low.h, but top does not depend on low directly \(only through mid\)$' \
  'echo "zarn_library(DEPS zarn_mid)" > src/top/CMakeLists.txt'
expect reach_through_a_private_dependency fail '^src/app/app.cc:3: includes low/sub/sub.h, but app does not depend on low/sub directly \(only through mid\)$' \
  'echo "zarn_library(DEPS zarn_low PRIVATE_DEPS zarn_mid)" > src/app/CMakeLists.txt'
expect header_needs_a_public_name fail '^src/top/top.h:3: header includes low/low.h, but top links low only privately$' \
  'echo "zarn_library(DEPS zarn_mid PRIVATE_DEPS zarn_low)" > src/top/CMakeLists.txt
   printf "#include \"low/low.h\"\n" >> src/top/top.h'
expect unused_dependency fail '^src/side/CMakeLists.txt: names zarn_mid, but no file of side includes a header of mid$' \
  'echo "zarn_library(DEPS zarn_low zarn_mid)" > src/side/CMakeLists.txt'
expect unused_private_dependency fail '^src/app/CMakeLists.txt: names zarn_side, but no file of app includes a header of side$' \
  'echo "zarn_library(DEPS zarn_low PRIVATE_DEPS zarn_mid zarn_low_sub zarn_side)" > src/app/CMakeLists.txt'
# The README's layout table, bottom up, as the check reads it.
readme() { printf '| folder | what |\n|---|---|\n'; for r in "$@"; do printf '| %s | it |\n' "$r"; done; }
expect readme_table_in_order pass '6 libraries, includes match' \
  'readme "\`src/low/\`" "\`src/low/sub/\`, \`src/side/\`" "\`src/mid/\`" "\`src/top/\`" "\`src/app/\`" > README.md'
expect readme_table_upside_down fail '^README.md: the layout table puts mid below low/sub, which it depends on$' \
  'readme "\`src/low/\`" "\`src/mid/\`, \`src/low/sub/\`" "\`src/side/\`" "\`src/top/\`" "\`src/app/\`" > README.md'
expect readme_table_leaves_one_out fail '^README.md: the layout table does not list src/side/$' \
  'readme "\`src/low/\`" "\`src/low/sub/\`" "\`src/mid/\`" "\`src/top/\`" "\`src/app/\`" > README.md'
expect declared_loop fail 'form a loop' \
  'echo "zarn_library(DEPS zarn_top)" > src/low/CMakeLists.txt'
expect unknown_target fail 'src/side/CMakeLists.txt names zarn_gone, which is no library' \
  'echo "zarn_library(DEPS zarn_low zarn_gone)" > src/side/CMakeLists.txt'
expect commented_dep_does_not_count fail '^src/side/side.cc:4: includes mid/mid.h, but side does not depend on mid$' \
  'printf "zarn_library(DEPS zarn_low) # zarn_mid later\n" > src/side/CMakeLists.txt
   printf "#include \"mid/mid.h\"\n" >> src/side/side.cc'

expect_done
