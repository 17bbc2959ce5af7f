// The size figures of one osd, asked of the storage node that holds it.
// Stateless; any thread; one call blocks its thread for one exchange.
#pragma once

#include <cstdint>

#include "common/zarn_err.h"
#include "net/server/msg_buf.h"

class Node;

class OsdInfo {
 public:
  // Sends StatOsdPathMsg (feature 0x1 with `raw`: unscaled figures) and
  // reads its answer. Any transport or protocol failure answers 3 and leaves
  // the out-arguments as they were; otherwise the answer's figures are
  // copied, free before total, also when its result (returned) is not 0.
  [[nodiscard]] static ZarnErr StatOsdPath(Node& node, uint16_t osd, int64_t& free_bytes, int64_t& total_bytes,
                                           int64_t& free_inodes, int64_t& total_inodes, bool raw,
                                           RpcTimeoutCfg timeout);
};
