#include "ec/ec_write_chunk_msg.h"

#include <fmt/format.h>

std::string ECWriteChunkMsg::ToStr() const {
  return fmt::format("(fh={} off={} cnt={} loff={} lcnt={} osd={} block_size={} s3={} flags={})", fh, off, cnt,
                     loff, lcnt, osd, block_size, s3.ToStr(), header.featureFlags);
}
