// The erasure-coded push of a migration order: it needs the migrate write
// on the target group, which comes next; until then the push fails as a
// send failure, and the mgr may try again.
#include "common/logger.h"
#include "migrate/migrate_chunk_file_msg_ex.h"

void MigrateChunkFileMsgEx::DropSourceConnection(bool) {}

ZarnErr MigrateChunkFileMsgEx::DoMigrateInEC(const std::string&) {
  ZLOG_WARN(LogTopic::Migrate, "Erasure-coded migration is not served here. eid={} from={} to={}", eid, from_id,
            to_id);
  return ZarnErr_RpcSendFailed;
}

int64_t MigrateChunkFileMsgEx::ReadECChunk(int64_t, char*, int64_t) { return -ZarnErr_RpcSendFailed; }

ZarnErr MigrateChunkFileMsgEx::WriteECChunk(int64_t, const char*, int64_t, bool, bool) {
  return ZarnErr_RpcSendFailed;
}
