#include "handlers/chunk/close_chunk_msg_ex.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "handlers/chunk/storage_tk_ex.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/socket.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_consistency_state.h"
#include "tiering/local_chunk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

MaintSpec MakeSpec() {
  MaintSpec s;
  s.mirror_bit = CloseChunkMsg::kMirror;
  s.forwarded_bit = CloseChunkMsg::kForwarded;
  s.standby_bit = CloseChunkMsg::kStandby;
  s.ec_bit = CloseChunkMsg::kEC;
  s.answer_op = CloseChunkRespMsg::kOpcode;
  s.kind = StorageOpCounter_Close;
  s.disk_error_text = "Disk error";
  return s;
}

const MaintSpec kSpec = MakeSpec();

ZarnErr DiskErr(int e) {
  return e == EIO ? ZarnErr_IoError : e == EROFS ? ZarnErr_ReadonlyFilesystem : ZarnErr_InternalError;
}

std::string SockText(const NetMessage::RespCtx& ctx) {
  Socket* s = CtxSocket(ctx);
  return s != nullptr ? s->ToStr() : ctx.peer_name();
}

}  // namespace

std::string CloseChunkMsg::ToStr() const {
  return fmt::format("(fh={} peid={} osd={} sfid={} s3={} size={} flags={})", fh, path_info.parentEntryId, osd,
                     sfid, s3.ToStr(), size, header.featureFlags);
}

uint32_t CloseChunkMsgEx::FileType() const {
  if (frame_->mirror()) return SessionLocalFileType_Mirror;
  if (frame_->standby()) return SessionLocalFileType_Standby;
  if (frame_->ec()) return SessionLocalFileType_EC;
  return SessionLocalFileType_Plain;
}

ZarnErr CloseChunkMsgEx::ValidateRequest() { return StorageTk::ValidateChunkIds(path_info, chunk_id_); }

bool CloseChunkMsgEx::ResolveLocalOsd(MaintFrame& f) {
  // Every refusal here is RpcSendFailed: the requester retries once the maps
  // have caught up.
  f.set_result(ZarnErr_RpcSendFailed);
  if (f.mirror()) {
    OsdGroup g = env_->mirror_map != nullptr ? env_->mirror_map->group(osd) : OsdGroup{};
    f.set_local_osd(f.forwarded() ? g.slave : g.master);
    if (f.local_osd() == 0) {
      ZLOG_LIMITED(kTopic, LogErr, "Invalid group={} fh={}", osd, fh);
      return false;
    }
    if (!f.forwarded() && (env_->osd_states == nullptr || !env_->osd_states->IsStateUpClean(f.local_osd()))) {
      ZLOG_LIMITED(kTopic, LogInfo, "Refuse req as osd state non-good osd_id={}", f.local_osd());
      return false;
    }
  } else if (f.standby()) {
    OsdGroup g = env_->standby_map != nullptr ? env_->standby_map->group(osd) : OsdGroup{};
    f.set_local_osd(g.master);
    if (f.local_osd() == 0) {
      ZLOG_LIMITED(kTopic, LogErr, "Invalid standby group id={}", osd);
      return false;
    }
  } else if (f.ec()) {
    const uint16_t addressed = header.aux16;
    if (f.forwarded()) {
      if (addressed == 0) {
        ZLOG_LIMITED(kTopic, LogWarn, "Invalid ec group={} local={} calc_local={} slave={} fh={}", osd, addressed,
                     0, true, fh);
        return false;
      }
      f.set_local_osd(addressed);
    } else {
      ECGroup g;
      uint16_t calc = env_->ec_map != nullptr && env_->ec_map->GetGroup(osd, &g) ? g.master : 0;
      if (addressed == 0 || calc == 0) {
        ZLOG_LIMITED(kTopic, LogWarn, "Invalid ec group={} local={} calc_local={} slave={} fh={}", osd, addressed,
                     calc, false, fh);
        return false;
      }
      if (addressed != calc) {
        ZLOG_LIMITED(kTopic, LogInfo,
                     "Refuse req as osd id mismatched group={} local={} calc_local={} slave={} fh={}", osd,
                     addressed, calc, false, fh);
        return false;
      }
      if (env_->osd_states == nullptr || !env_->osd_states->IsStateUpClean(calc)) {
        ZLOG_LIMITED(kTopic, LogInfo, "Refuse req as osd state non-good group={} local={} slave={} fh={}", osd,
                     addressed, false, fh);
        return false;
      }
      f.set_local_osd(calc);
    }
  } else {
    f.set_local_osd(osd);
  }
  f.set_result(ZarnErr_OK);
  return true;
}

ZarnErr CloseChunkMsgEx::SlaveResult(const NetMessage& answer) {
  auto* a = dynamic_cast<const CloseChunkRespMsg*>(&answer);
  return a != nullptr ? static_cast<ZarnErr>(a->result) : ZarnErr_InternalError;
}

ZarnErr CloseChunkMsgEx::executeSlave(MaintFrame& f) {
  if (f.forwarded()) return ZarnErr_OK;
  MaintFrame::SlaveSend s = f.SendToMirrorSlave();
  // A slave that awaits a full resync, or is down, gets nothing and needs no
  // record: the close changes no data.
  if (s.warning || (s.err == ZarnErr_RpcSendFailed && s.down)) return ZarnErr_OK;
  ZarnErr r = MsgUtils::ProcessSlaveRet(f.ctx(), *env_, osd, s.sock_state, s.err);
  if (s.err != ZarnErr_OK) {
    if (r != ZarnErr_OK) f.set_answered();
    return r;
  }
  r = SlaveResult(*s.answer);
  if (r == ZarnErr_OK) {
    figure_ = static_cast<const CloseChunkRespMsg*>(s.answer)->trailing;
    return ZarnErr_OK;
  }
  if (r == ZarnErr_IoError || r == ZarnErr_ReadonlyFilesystem) {
    ZLOG_WARN(kTopic, "Slave reports disk error and will need resync group_id={}", osd);
    if (env_->abort_mirror_resync(f.local_osd(), r)) return ZarnErr_OK;
    return f.RecordSlaveNeedsResync();
  }
  if (r == ZarnErr_RpcSendFailed) {
    // The older requesters read a bare 3 with zero attributes as "retry".
    CloseChunkRespMsg resp;
    resp.result = ZarnErr_RpcSendFailed;
    f.ctx().SendResponse(resp);
    f.set_answered();
    ZLOG_LIMITED(LogTopic::IoWarn, LogInfo, "IOWARN \"CloseChunkFile err={} msg=[{}] from={}\"", r, ToStr(),
                 SockText(f.ctx()));
    return ZarnErr_RpcSendFailed;
  }
  ZLOG_INFO(kTopic, "Slave reported err={} msg=[{}]", r, ToStr());
  return r;
}

ZarnErr CloseChunkMsgEx::ExecuteECSlave(MaintFrame& f) {
  if (f.forwarded()) return ZarnErr_OK;
  std::vector<ECResp> results;
  f.SendToEcMembers(&results);
  if (results.empty()) return ZarnErr_UnknownOsd;
  const uint16_t master = f.local_osd();
  ZarnErr out = ZarnErr_OK;
  for (ECResp& e : results) {
    const uint16_t member = e.osd->id;
    // A member that awaits a full resync, or is down, gets nothing and needs
    // no record: the close changes no data.
    if (e.osd->state.consistency == OsdConsistencyState_Warning ||
        (e.err == ZarnErr_RpcSendFailed && e.osd->state.reach == OsdReachState_Down))
      continue;
    const NetMessage* answer = f.EcMemberAnswer(e, &out);
    if (answer == nullptr) continue;
    auto* a = dynamic_cast<const CloseChunkRespMsg*>(answer);
    if (a == nullptr) {
      out = ZarnErr_RpcSendFailed;
      continue;
    }
    const ZarnErr r = static_cast<ZarnErr>(a->result);
    if (r == ZarnErr_OK) {
      figure_ += a->trailing;
    } else if (r == ZarnErr_IoError || r == ZarnErr_ReadonlyFilesystem) {
      ZLOG_WARN(LogTopic::Ec, "Slave reports disk error group={} slave_osd={}", osd, member);
      if (env_->abort_ec_resync(master, member, r)) continue;
      if (env_->osd.set_ec_needs_resync(master, member) && r == ZarnErr_IoError &&
          !env_->override_ec_last_ping(member))
        ZLOG_WARN(kTopic, "Failed to override ec ping osd={}", member);
      // The member's copy was not closed: the close fails whether or not
      // the record was taken.
      out = ZarnErr_RpcSendFailed;
    } else {
      ZLOG_WARN(LogTopic::Ec, "Slave reported err={} group={}", r, osd);
      out = r;
    }
  }
  return f.EndEcFold(out);
}

bool CloseChunkMsgEx::StatAndDealChunk(uint16_t local_osd, DynamicFileAttribs& out, ZarnErr& err) {
  if (s3.ons3 != 0) {
    // A tiered chunk answers from its cache and never fails the close.
    std::shared_ptr<tiering::LocalChunk> lc = env_->LocalChunkOf(local_osd, chunk_id_);
    if (lc && lc->Init(&path_info, s3, osd) == 0) {
      if ((header.featureFlags & kNoAttribs) == 0) {
        tiering::ChunkStatAttrs a;
        int64_t figure = 0;
        ZarnErr r = lc->Stat(a, figure, size);
        if (r == ZarnErr_OK) {
          out = a.ToDynAttribs();
          figure_ = figure_ < 0 ? figure : figure_ + figure;
          lc->Close();
        } else {
          ZLOG_LIMITED(LogTopic::S3, LogWarn, "Failed to stat local chunk eid={} err={}", chunk_id_, r);
        }
      } else {
        lc->Close();
      }
    }
    return true;
  }
  if ((header.featureFlags & kNoAttribs) != 0) return true;
  const bool ec = frame_->ec();
  OsdFDType kind = frame_->mirror()    ? OsdFDType::kReplicaFD
                   : frame_->standby() ? OsdFDType::kStandbyFD
                   : ec                ? OsdFDType::kEcFD
                                       : OsdFDType::kChunkFD;
  UniqueFd dir = env_->osd.osd_fd(local_osd, kind);
  if (!dir.valid() || env_->paths == nullptr) {
    static const char* names[] = {"Chunk", "Mirror", "Standby", "EC"};
    ZLOG_LIMITED(kTopic, LogWarn, "Unknown osd={} osd_fd_type={}", local_osd, names[static_cast<int>(kind)]);
    err = ZarnErr_UnknownOsd;
    return false;
  }
  std::string path = StorageTk::GetFileChunkPath(&path_info, chunk_id_);
  int64_t version = env_->paths->lockPath(chunk_id_, local_osd, true);
  struct stat st;
  ZarnErr r = StorageTkEx::GetDynAttribs(dir.get(), path, st, nullptr, ec);
  env_->paths->unlockPath(chunk_id_, local_osd);
  if (r != ZarnErr_OK) {
    ZLOG_ERR(kTopic, "Failed to get dyn attribs path={}", path);
    err = r;
    return false;
  }
  out.storage_version = version;
  out.FromStat(st);
  return true;
}

ZarnErr CloseChunkMsgEx::LocalWork(MaintFrame& f) {
  ZarnErr result = f.result();
  const uint16_t local = f.local_osd();
  // A close under a session this request had to make finds nothing to close
  // and leaves no session behind.
  bool created = false;
  Session* session = RefRequestSession(*env_, f.ctx(), sfid, &created);
  SessionLocalFile* file = nullptr;
  if (session != nullptr && !session->files.RemoveFile(fh, local, FileType(), &file)) {
    ZLOG_LIMITED(kTopic, LogInfo, "Failed to close inuse chunk sfid={} fh={} from={}", sfid, fh, f.peer());
    result = ZarnErr_InUse;
  }
  if (file != nullptr) {
    int wfd = -1, rfd = -1;
    {
      std::shared_lock lk(file->lock);
      wfd = file->write_fd.exchange(-1);
      rfd = file->read_fd.exchange(-1);
    }
    for (int fd : {wfd, rfd == wfd ? -1 : rfd}) {
      if (fd < 0) continue;
      if (close(fd) != 0) {
        int e = errno;
        ZLOG_ERR(kTopic, "Failed to close fh={} err={}", fh, e);
        result = DiskErr(e);
      }
    }
  }
  ZarnErr err = ZarnErr_OK;
  if (!StatAndDealChunk(local, attribs_, err)) result = err == ZarnErr_UnknownOsd ? ZarnErr_RpcSendFailed : err;
  if ((header.featureFlags & kNoAttribs) != 0) attribs_ = DynamicFileAttribs{};
  delete file;
  if (session != nullptr) env_->sessions->UnrefSession(session, created);
  if (result != ZarnErr_OK && result != ZarnErr_InUse)
    ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"CloseChunk err={} msg=[{}] from={}\"", result, ToStr(),
                 SockText(f.ctx()));
  return result;
}

void CloseChunkMsgEx::SendResponse(RespCtx& ctx, ZarnErr r) {
  CloseChunkRespMsg resp;
  uint16_t f = header.featureFlags;
  resp.header.featureFlags = static_cast<uint16_t>(((f & kNanoseconds) ? CloseChunkRespMsg::kNanoseconds : 0) |
                                                   ((f & kS3Long) ? CloseChunkRespMsg::kTrailing : 0) |
                                                   ((f & kTieredFigure) ? CloseChunkRespMsg::kTieredFigure : 0));
  resp.attribs = attribs_;
  resp.attribs.tiered = figure_;
  resp.result = static_cast<uint32_t>(r);
  resp.trailing = -1;
  ctx.SendResponse(resp);
}

bool CloseChunkMsgEx::Process(RespCtx& ctx) {
  env_ = ChunkHandlerEnv::Current();
  if (env_ == nullptr) return false;
  chunk_id_ = ChunkIdOfFh(fh);
  ZLOG_DBG(kTopic, "Received close msg={} local={} from={}", ToStr(), header.aux16, PeerName(ctx));
  MaintFrame f(ctx, env_, kSpec, *this);
  frame_ = &f;
  if (f.ReadRoles() && f.Validate() && ResolveLocalOsd(f)) {
    ZarnErr e = ZarnErr_OK;
    if (f.mirror())
      e = executeSlave(f);
    else if (f.standby() && MsgHelperStandby::checkStandbyState(ctx, true, *env_) != ZarnErr_OK)
      f.set_answered();
    else if (f.ec())
      e = ExecuteECSlave(f);
    if (!f.answered()) {
      if (e != ZarnErr_OK && e != ZarnErr_InUse) {
        ZLOG_LIMITED(LogTopic::IoWarn, LogInfo, "IOWARN \"CloseChunkFile err={} msg=[{}] from={}\"", e, ToStr(),
                     SockText(ctx));
        f.set_result(e);
      } else {
        f.set_result(e);
        f.set_result(LocalWork(f));
      }
    }
  }
  f.Finish();
  if (LogEnabled(kTopic, LogDbg))
    ZLOG_FN(kTopic, LogDbg, "operator()", "Handled close msg={} newsize={} err={} local={} from={}", ToStr(),
            attribs_.size, f.result(), f.local_osd(), PeerName(ctx));
  frame_ = nullptr;
  return true;
}
