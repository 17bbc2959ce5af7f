#include <fmt/format.h>

#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"

std::string WriteChunkMsg::ToStr() const {
  return fmt::format("fh={} peid={} client={} osd={} off={} count={} flags={} user={} group={} proj={}", Fh(),
                     path_info.parentEntryId, client, osd, off, count, flags, user, group, proj);
}

std::string ReadChunkMsg::ToStr() const {
  return fmt::format(
      "(fh={} osd={} s3={} off={} len={} projid={} ec_block_size={} ec_start_index={} migrate_retry={} rts={} "
      "flags={} code_ver={})",
      Fh(), osd, s3.ToStr(), off, len, projid, ec_block_size, ec_start_index, unsigned(migrate_retry),
      unsigned(rts), header.featureFlags, prefixValue);
}
