#include "migrate/ec_migrate_write_msg_ex.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "cluster/sync/oss_gate.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "ec/align/ec_align_read.h"
#include "ec/align/ec_migrate_align.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/request_msgs.h"
#include "storage/chunk/session_local_file.h"

namespace {

constexpr LogTopic kTopic = LogTopic::Migrate;

}  // namespace

void ECMigrateWriteMsgEx::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  ECMigrateWriteMsg::Code(this, enc);
}

bool ECMigrateWriteMsgEx::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) {
    dec % prefixValue;
    if (dec.Failed()) prefixValue = 0;
  }
  ECMigrateWriteMsg::Code(this, dec);
  return dec.Ok();
}

void ECMigrateWriteMsgEx::SendAnswer(RespCtx& ctx, int64_t value) {
  ctx.SendResponse(ECMigrateWriteRespMsg(value));
}

std::unique_ptr<ECWriteChunkMsg> ECMigrateWriteMsgEx::NewHead() const {
  auto head = std::make_unique<ECMigrateWriteMsg>();
  head->truncate = truncate;
  head->sparse = sparse;
  return head;
}

ZarnErr ECMigrateWriteMsgEx::Admit(RespCtx& ctx) {
  PeerName peer(ctx);
  // Migrated data comes from the source's storage server (or, for a
  // slave, from its group master): a client could otherwise overwrite
  // erasure-coded chunks or inject shares.
  if (!OssGate::IsFromOssByInstance(ctx)) {
    ZLOG_WARN(kTopic, "Refuse an ec migrate write from a sender that is no storage server. fh={} from={}", fh,
              peer);
    return ZarnErr_PermissionDenied;
  }
  if (Has(kGds)) {
    // The entries must be whole and add up to the count; RDMA pulls are not
    // served on this build's transports either way.
    if (gds.dma_count > GdsInfo::kMaxBuffers) {
      ZLOG_WARN(kTopic, "Invalid rdma io={} fh={}", gds.dma_count, fh);
      return ZarnErr_InvalidArgument;
    }
    uint64_t sum = 0;
    for (uint64_t i = 0; i < gds.dma_count; ++i) {
      const uint64_t len = gds.gds_second[i] - gds.gds_third[i];
      if (gds.gds_second[i] < gds.gds_third[i] || len > static_cast<uint64_t>(cnt) ||
          sum > std::numeric_limits<uint64_t>::max() - len) {
        ZLOG_INFO(kTopic, "Failed to handle rdma size={} expect={}", sum, cnt);
        return ZarnErr_InvalidArgument;
      }
      sum += len;
    }
    if (gds.dma_count == 0 || sum != static_cast<uint64_t>(cnt)) {
      ZLOG_INFO(kTopic, "Failed to handle rdma size={} expect={}", sum, cnt);
      return ZarnErr_InvalidArgument;
    }
    ZLOG_WARN(kTopic, "RDMA pulls are not served here fh={} from={}", fh, peer);
    return ZarnErr_NotSupported;
  }
  return ZarnErr_OK;
}

ZarnErr ECMigrateWriteMsgEx::BeforeData(SessionLocalFile* file) {
  if (!truncate || Has(ECMigrateWriteMsg::kNoWrite) || file == nullptr) return ZarnErr_OK;
  int fd = file->write_fd.load();
  if (fd == -1) {
    std::shared_lock lk(file->lock);
    fd = file->write_fd.load();
  }
  // A repeated order starts every member's copy afresh.
  if (fd < 0 || ::ftruncate(fd, 0) != 0) {
    const int e = fd < 0 ? EBADF : errno;
    ZLOG_WARN(kTopic, "Failed to trunc chunk path={} err={}", fh, std::strerror(e));
    return SysErrToZarnErr(e);
  }
  // The end of file only grows from here: it starts again at 0 with the
  // file, so a shorter new copy does not keep the old copy's size.
  if (!LocalFS::SaveChunkEcInfo(fd, 0, block_size, start_index)) {
    const int e = errno;
    ZLOG_WARN(kTopic, "Failed to save ec eof, fh={} sys_err={}", fh, std::strerror(e));
    return SysErrToZarnErr(e);
  }
  return ZarnErr_OK;
}

std::unique_ptr<ECAlignRead> ECMigrateWriteMsgEx::NewAlign(RespCtx& ctx, SessionLocalFile* file) {
  if (truncate) return std::make_unique<ECMigrateAlign>(ECAlignParams::FromMsg(*this), ctx, file);
  return ECWriteChunkMsgEx::NewAlign(ctx, file);
}
