// Handler of the incremental chunk directory listing (2089) on the peer of a
// resync master: reads at most `max` entries of one directory of a local
// osd's chunk trees from a position (the stream's own d_off cookie) and
// answers their names, their types and the position after the last one.
// Keeps nothing between pages. Runs on a worker thread; any number at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/resync_msgs.h"

class ListChunkDirIncrementalMsgEx : public ListChunkDirIncrementalMsg {
 public:
  // The most entries one page reads. The clients ask for 50; a larger ask is
  // cut (with a WARN) so that one request never makes the answer hold a
  // whole directory (names of up to 255 bytes each) in memory.
  static constexpr uint32_t kMaxEntriesPerPage = 4096;

  // Answers one ListChunkDirIncrementalRespMsg; always true.
  bool Process(RespCtx& ctx) override;

  // One page of `dir` below the osd's replica (is_mirror), ec (is_ec) or
  // chunks tree.
  static ZarnErr ReadChunks(uint16_t osd, bool is_mirror, bool is_ec, const std::string& dir, int64_t off,
                            uint32_t max, bool skip_dirs, bool allow_missing, std::vector<std::string>& names,
                            std::vector<int32_t>& types, int64_t& next_offset);
};
