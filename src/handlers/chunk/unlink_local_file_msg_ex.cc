#include "handlers/chunk/unlink_local_file_msg_ex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/plain_resp_msgs.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_store.h"
#include "tiering/local_chunk.h"

namespace {

MaintSpec MakeSpec() {
  MaintSpec s;
  s.mirror_bit = UnlinkLocalFileMsg::kMirror;
  s.forwarded_bit = UnlinkLocalFileMsg::kForwarded;
  s.standby_bit = UnlinkLocalFileMsg::kStandby;
  s.ec_bit = UnlinkLocalFileMsg::kEC;
  s.answer_op = UnlinkLocalFileRespMsg::kOpcode;
  s.kind = StorageOpCounter_Unlink;
  s.takes_guard = true;
  s.mirror_invalid = {LogErr, "Invalid group={} eid={}"};
  s.mirror_switching = {LogErr, "osd={} is switching over master eid={}"};
  s.standby_invalid = {LogErr, "Invalid standby group={} eid={}"};
  s.ec_invalid = {LogErr, "Invalid group={} local={} calc_local={} slave={} eid={}"};
  s.ec_switching = {LogErr, "osd={} is switching over master eid={}"};
  s.forward_failed = {LogDbg, "err={} osd={} eid={} from={}"};
  s.disk_error_text = "Primer handling disk error";
  return s;
}

const MaintSpec kSpec = MakeSpec();

}  // namespace

std::string UnlinkLocalFileMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={}", eid, path_info.parentEntryId, osd);
}

ZarnErr UnlinkLocalFileMsgEx::ValidateRequest() { return StorageTk::ValidateChunkIds(path_info, eid); }

ZarnErr UnlinkLocalFileMsgEx::SlaveResult(const NetMessage& answer) {
  auto* a = dynamic_cast<const SimpleIntMsg*>(&answer);
  return a != nullptr ? static_cast<ZarnErr>(a->value) : ZarnErr_InternalError;
}

void UnlinkLocalFileMsgEx::SendResponse(RespCtx& ctx, ZarnErr r) {
  ctx.SendResponse(UnlinkLocalFileRespMsg(static_cast<int32_t>(r)));
}

ZarnErr UnlinkLocalFileMsgEx::LocalWork(MaintFrame& f) {
  std::string file_path;
  if (StorageTk::GetChunkDirChunkFilePath(&path_info, eid, dir_path_, file_path) != ZarnErr_OK)
    return ZarnErr_InvalidArgument;
  // A tiered chunk's record goes with its file (or is reset to the size the
  // requester gives): a record left behind would serve a later chunk at the
  // same path from blocks it never fetched.
  if (tiered != 0) {
    if (std::shared_ptr<tiering::LocalChunk> lc = f.env().LocalChunkOf(f.local_osd(), eid)) {
      if (header.featureFlags & kMetaReset)
        (void)lc->MetaRefresh(meta_chunk_size);  // logged
      else
        (void)lc->Remove();  // logged
    }
  }
  ChunkDirOps& ops = ChunkDirOps::Real();
  ZarnErr result = ZarnErr_OK;
  if (ops.UnlinkAt(f.dir_fd(), file_path.c_str(), 0) == 0) {
    removed_ = true;
  } else {
    int e = errno;
    // EACCES on a path that is not there any more is a missing file too.
    if (e == EACCES && ops.FaccessAt(f.dir_fd(), file_path.c_str(), F_OK, 0) != 0) e = ENOENT;
    if (e != ENOENT) {
      ZLOG_ERR(LogTopic::General, "Failed to unlink {} eid={} osd_fd={} err={}", file_path, eid, f.dir_fd(), e);
      result = e == EIO ? ZarnErr_IoError : e == EROFS ? ZarnErr_ReadonlyFilesystem : ZarnErr_InternalError;
    }
  }
  if (f.ec()) f.env().clean_ec_prepare_data(f.local_osd(), eid, dir_path_.str());
  return result;
}

void UnlinkLocalFileMsgEx::AfterAnswer(ZarnErr) {
  if (!removed_ || frame_ == nullptr) return;
  ChunkHandlerEnv& env = frame_->env();
  ChunkStore* store = env.sessions != nullptr ? env.sessions->env().chunk_store : nullptr;
  // A directory still in use stays.
  if (store != nullptr) (void)store->rmdirChunkDirPath(frame_->dir_fd(), &dir_path_);
}

bool UnlinkLocalFileMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return false;
  ZLOG_DBG(LogTopic::General, "Received unlink msg eid={} from={}", eid, PeerName(ctx));
  MaintFrame f(ctx, env, kSpec, *this);
  frame_ = &f;
  f.Run();
  frame_ = nullptr;
  return true;
}
