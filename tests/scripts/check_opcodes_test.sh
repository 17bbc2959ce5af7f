#!/usr/bin/env bash
# Runs scripts/check-opcodes over small temporary trees: named opcodes pass,
# and each way of writing an opcode as a number fails with a line that names
# the place and the enumerator to use.
set -euo pipefail
CHECK=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-opcodes
SCRATCH_TOP=${ZARN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$SCRATCH_TOP"
WORK=$(mktemp -d "$SCRATCH_TOP/check-opcodes.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

ROUTING=(src/net/server/tcp_server_v2.cc src/net/server/udp_server.cc
         src/net/server/registration_udp_server.cc src/net/server/incoming_preprocessed_msg_work.cc
         src/net/rpc/msg_lib.cc src/net/message/net_message_factory.cc
         src/net/message/abstract_net_message_factory.cc src/app/served_handlers.cc)

# Three opcodes; the routing files name them, and numbers stand only where
# the check must not look (comments, texts) or are no opcode (3000).
base_tree() {
  local t=$1 f
  rm -rf "$t"
  mkdir -p "$t/src/net/message" "$t/src/net/server" "$t/src/net/rpc" "$t/src/app" "$t/src/cluster" "$t/tools/peer"
  cat > "$t/src/net/message/op_codes.h" <<'H'
#define ZARN_OPCODE_LIST(ZARN_OP, ZARN_OP_UNNAMED) \
  ZARN_OP(kInvalid, 0, "Invalid") \
  ZARN_OP(kMirrorPing, 1105, "MirrorPing") \
  ZARN_OP_UNNAMED(kGetAllMgrIpResp, 1174) \
  ZARN_OP(kWriteChunk, 3009, "WriteChunk")
H
  for f in "${ROUTING[@]}"; do
    printf '// Served: 1105 and 3009.\nconst uint16_t kServed[] = {OpCodes::kMirrorPing, OpCodes::kWriteChunk};\n' > "$t/$f"
  done
  cat >> "$t/src/net/server/tcp_server_v2.cc" <<'C'
constexpr int kWaitMs = 3000;  // not 1105
/* The control set once was
   1105, 1174. */
const char* kNote = "opcode 3009 // is a text";
bool IsZero(uint16_t op) { return op == 0 || op == OpCodes::kInvalid; }
C
  printf '// Opcode 1174.\nclass GetAllMgrIpRespMsg {\n  static constexpr uint16_t kOpcode = OpCodes::kGetAllMgrIpResp;\n};\n' \
    > "$t/src/cluster/node_msgs.h"
  printf 'void Add() { t.Add(OpCodes::kMirrorPing, 1174 + 0x2); }\n' > "$t/tools/peer/answers.cc"
}

. "$(dirname "$0")/expect_lib.sh"

expect clean pass '8 routing files and [0-9]+ sources name their opcodes' ':'
expect literal_in_routing_table fail '^src/net/server/udp_server.cc:3: opcode 1105 as a number; name it OpCodes::kMirrorPing$' \
  'printf "const uint16_t kMore[] = {1105};\n" >> src/net/server/udp_server.cc'
expect unnamed_opcode_in_case_label fail '^src/net/server/tcp_server_v2.cc:8: opcode 1174 as a number; name it OpCodes::kGetAllMgrIpResp$' \
  'printf "    case 1174:\n" >> src/net/server/tcp_server_v2.cc'
expect suffixed_literal fail '^src/net/rpc/msg_lib.cc:3: opcode 3009 as a number' \
  'printf "bool IsWrite(uint32_t op) { return op == 3009u; }\n" >> src/net/rpc/msg_lib.cc'
expect code_after_a_block_comment fail '^src/app/served_handlers.cc:4: opcode 3009 as a number' \
  'printf "/* 1105 */\nint x = /* 1174 */ 3009;\n" >> src/app/served_handlers.cc'
expect class_opcode_from_number fail '^src/cluster/node_msgs.h:6: opcode 1105 as a number; name it OpCodes::kMirrorPing$' \
  'printf "class MirrorPingMsg {\n  static constexpr uint16_t kOpcode = 1105;\n};\n" >> src/cluster/node_msgs.h'
expect pending_stand_in_from_number fail '^tools/peer/answers.cc:2: opcode 9999 as a number$' \
  'printf "using P = PendingRecordMsg<9999, 0x0>;\n" >> tools/peer/answers.cc'
expect routing_file_renamed fail 'src/net/rpc/msg_lib.cc is listed but missing' \
  'mv src/net/rpc/msg_lib.cc src/net/rpc/msg_lib2.cc'
expect no_opcode_list fail 'no ZARN_OP rows' \
  'echo "#pragma once" > src/net/message/op_codes.h'

expect_done
