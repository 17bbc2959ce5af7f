#include "migrate/ec_migrate_write_msg_ex.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "cluster/sync/oss_gate.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "ec/align/ec_align_read.h"
#include "ec/align/ec_migrate_align.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/request_msgs.h"
#include "net/sock/rdma_socket.h"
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

void ECMigrateWriteMsgEx::SendAnswer(RespCtx& ctx, CountOrErr value) {
  ctx.SendResponse(ECMigrateWriteRespMsg(value.ToWire()));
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
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse an ec migrate write from a sender that is no storage server. fh={} from={}", fh, peer);
    return ZarnErr_PermissionDenied;
  }
  if (Has(kGds)) {
    // The list itself (count, entries, total) was checked with the request's
    // numbers. What remains is whether anything can pull it: only the
    // master reads the sender's buffers, and only over a connection that
    // carries one-sided reads. A kernel socket would fail the first read
    // after the slaves were told to expect data.
    if (slave() || dynamic_cast<RDMASocket*>(CtxSocket(ctx)) == nullptr) {
      ZLOG_WARN(kTopic, "RDMA pulls are not served on this connection fh={} from={} slave={}", fh, peer, slave());
      return ZarnErr_NotSupported;
    }
    gds.dump_all();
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
  if (const LocalFS::Result r = LocalFS::SaveChunkEcInfo(fd, 0, block_size, start_index); !r.ok()) {
    ZLOG_WARN(kTopic, "Failed to save ec eof, fh={} sys_err={}", fh, std::strerror(r.sys_err));
    return r.err;
  }
  return ZarnErr_OK;
}

std::unique_ptr<ECAlignRead> ECMigrateWriteMsgEx::NewAlign(RespCtx& ctx, SessionLocalFile* file) {
  if (truncate) return std::make_unique<ECMigrateAlign>(ECAlignParams::FromMsg(*this), ctx, file);
  return ECWriteChunkMsgEx::NewAlign(ctx, file);
}
