#include "tiering/bucket_link_chunk_op_msgs.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkChunkOpMsg::ToStr() const {
  return fmt::format("(op={}.{} s3i={} fsize={} idx={} osd={} upload={} put_bid={} partno={}.{} project_id={})",
                     op, chunk_id, s3.ToStr(), fsize, idx, osd, upload, put_bid, partno, stripe_chunks,
                     project_id);
}

std::string BucketLinkChunkOpRespMsg::ToStr() const { return fmt::format("(err={} msg={})", err, msg); }

}  // namespace s3link
