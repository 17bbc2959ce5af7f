#include "handlers/chunk/fsync_local_file_msg_ex.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/socket.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;
constexpr int64_t kSlowFsyncMs = 1000;

MaintSpec MakeSpec() {
  MaintSpec s;
  s.mirror_bit = FSyncLocalFileMsg::kMirror;
  s.forwarded_bit = FSyncLocalFileMsg::kForwarded;
  s.standby_bit = FSyncLocalFileMsg::kStandby;
  s.ec_bit = FSyncLocalFileMsg::kEC;
  s.answer_op = FSyncLocalFileRespMsg::kOpcode;
  s.kind = StorageOpCounter_Fsync;
  s.disk_error_text = "Handling disk error.";
  s.disk_answer_every_side = true;
  return s;
}

const MaintSpec kSpec = MakeSpec();

int64_t CoarseMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string SockText(const NetMessage::RespCtx& ctx) {
  Socket* s = CtxSocket(ctx);
  return s != nullptr ? s->ToStr() : ctx.peer_name();
}

}  // namespace

std::string FSyncLocalFileMsg::ToStr() const { return fmt::format("fh={} sid={} osd={}", fh, sid, osd); }

bool FSyncLocalFileMsgEx::ResolveLocalOsd(MaintFrame& f) {
  ChunkHandlerEnv& env = f.env();
  uint16_t local = 0;
  if (f.mirror()) {
    OsdGroup g = env.mirror_map != nullptr ? env.mirror_map->group(osd) : OsdGroup{};
    local = f.forwarded() ? g.slave : g.master;
    if (local == 0) ZLOG_LIMITED(kTopic, LogWarn, "Invalid mirror group ID. mirror_group_id={}", osd);
    type_ = SessionLocalFileType_Mirror;
  } else if (f.standby()) {
    if (MsgHelperStandby::checkStandbyState(f.ctx(), true, env) != ZarnErr_OK) {
      f.set_answered();
      return false;
    }
    local = env.standby_map != nullptr ? env.standby_map->group(osd).master : 0;
    if (local == 0) ZLOG_LIMITED(kTopic, LogWarn, "Invalid standby group ID. osd_id={}", osd);
    type_ = SessionLocalFileType_Standby;
  } else if (f.ec()) {
    local = osd;
    if (local == 0) ZLOG_LIMITED(kTopic, LogWarn, "Invalid ec group ID. osd_id={}", osd);
    type_ = SessionLocalFileType_EC;
  } else {
    local = osd;
    type_ = SessionLocalFileType_Plain;
    crash_check_ = (header.featureFlags & kCrashCheck) != 0;
  }
  // A request that reaches the wrong server (a stale map) must not hear
  // that its data is durable: no open file there could have been synced.
  uint32_t state = 0;
  if (local != 0 && !env.osd.consistency(local, &state)) {
    ZLOG_LIMITED(kTopic, LogWarn, "Unknown osd for fsync. osd_id={} target={}", local, osd);
    local = 0;
  }
  f.set_local_osd(local);
  if (local == 0) {
    f.set_result(ZarnErr_UnknownOsd);
    return false;
  }
  return true;
}

ZarnErr FSyncLocalFileMsgEx::LocalWork(MaintFrame& f) {
  ChunkHandlerEnv& env = f.env();
  ZarnErr result = ZarnErr_OK;
  // A session this request had to make holds nothing to sync and goes again.
  bool created = false;
  Session* session = RefRequestSession(env, f.ctx(), sid, &created);
  SessionLocalFile* file = session != nullptr ? session->files.RefFile(fh, f.local_osd(), type_) : nullptr;
  if (file != nullptr) {
    if ((header.featureFlags & kCheckOnly) == 0) {
      int fd = file->write_fd.load();
      if (fd < 0) {
        // Another request of the session may be opening it right now.
        std::shared_lock lk(file->lock);
        fd = file->write_fd.load();
      }
      if (fd >= 0) {
        int64_t t0 = CoarseMs();
        int rc = fsync(fd);
        int e = rc == 0 ? 0 : errno;
        int64_t used = CoarseMs() - t0;
        if (used > kSlowFsyncMs) ZLOG_INFO(LogTopic::Disk, "Fsync used={}ms osd={}", used, f.local_osd());
        if (rc != 0) {
          ZLOG_WARN(kTopic, "Failed to fsync of chunk file. session_id={}, sys_err={}", sid, strerror(e));
          result = e == EIO ? ZarnErr_IoError : e == EROFS ? ZarnErr_ReadonlyFilesystem : ZarnErr_InternalError;
        }
      }
    }
    if (crash_check_ && file->crash_suspected) {
      ZLOG_WARN(kTopic,
                "Potential cache loss for open fh. Server crash detected. The session is marked as dirty");
      result = ZarnErr_PossibleServerCrashed;
    }
    session->files.UnrefFile(file, false);
  } else if (crash_check_) {
    ZLOG_WARN(kTopic,
              "Potential cache loss for open fh. Server crash detected. No session for file available. fh_id={}",
              fh);
    result = ZarnErr_PossibleServerCrashed;
  }
  if (session != nullptr) env.sessions->UnrefSession(session, created);
  return result;
}

void FSyncLocalFileMsgEx::SendResponse(RespCtx& ctx, ZarnErr r) {
  ctx.SendResponse(FSyncLocalFileRespMsg(static_cast<int64_t>(r)));
}

bool FSyncLocalFileMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return false;
  if (LogEnabled(kTopic, LogDbg))
    ZLOG_DBG(kTopic, "Received FSyncLocalFileMsg msg={} flags={} from={}", ToStr(), header.featureFlags,
             SockText(ctx));
  MaintFrame f(ctx, env, kSpec, *this);
  if (f.ReadRoles() && ResolveLocalOsd(f)) f.set_result(LocalWork(f));
  if (!f.answered() && f.result() != ZarnErr_OK)
    ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"FSyncLocalFile err={} msg=[{}] from={}\"", f.result(),
                 ToStr(), SockText(ctx));
  f.Finish();
  return true;
}
