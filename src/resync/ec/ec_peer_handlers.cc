// The EC resync handlers on the receiving osd's host. Every one answers
// exactly once and keeps its connection. Paths from the request must name
// a chunk file of the tree and are opened beneath the osd's ec directory,
// never following a link; the requests that change the osd (2209, 9101)
// are taken only from the node of the group's master osd, and 9101 only
// when `master_osd` is that master.
#include "resync/ec/ec_peer_env.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/err_text.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "common/unique_fd.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/net_message_factory.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/chunk/session_local_file.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

// The sender is the node of the group master of `osd`, and `master` (when
// given) is that master.
bool FromGroupMaster(MirrorPeerEnv& menv, ECPeerEnv& env, const NetMessage::RespCtx& ctx, uint16_t osd,
                     int32_t master) {
  if (!menv.from_group_master(ctx, osd, true)) return false;
  return master < 0 || env.group_master(osd) == static_cast<uint16_t>(master);
}

template <class T>
bool ReadAttr(int fd, const char* name, T* out) {
  T v = *out;
  const ssize_t r = ::fgetxattr(fd, name, &v, sizeof(v));
  if (r <= 0) return false;
  *out = v;
  return true;
}

class ECGetChunkFileXAttrMsgEx : public ECGetChunkFileXAttrMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ECGetChunkFileXAttrRespMsg resp;
    Run(ctx, resp);
    ctx.SendResponse(resp);
    return true;
  }

 private:
  void Run(RespCtx& ctx, ECGetChunkFileXAttrRespMsg& resp) {
    PeerName from(ctx);
    ZLOG_DBG(kTopic, "Received one get chunkfile xattr msg from={} path={} osd_id={} flags={}", from, path,
             osd_id, flags);
    MirrorPeerEnv* menv = MirrorPeerEnv::Current();
    ECPeerEnv* env = ECPeerEnv::Current();
    if (menv == nullptr || env == nullptr) {
      resp.result = ZarnErr_InternalError;
      return;
    }
    if (!menv->from_oss_or_mgr(ctx)) {
      ZLOG_LIMITED(kTopic, LogWarn, "Refuse get chunkfile xattr from a sender that is no oss or mgr. from={}",
                   from);
      resp.result = ZarnErr_PermissionDenied;
      return;
    }
    std::string osd_dir;
    if (!menv->osd_path(osd_id, &osd_dir)) {
      ZLOG_ERR(kTopic, "Failed to get path local_osd={} msg_from={}", osd_id, from);
      resp.result = ZarnErr_UnknownOsd;
      return;
    }
    if (flags == 0) return;
    if (!resync_path::IsChunkFilePath(path)) {
      ZLOG_LIMITED(kTopic, LogWarn,
                   "Refuse get chunkfile xattr for a path that is no chunk file. osd_id={} path={} from={}",
                   osd_id, path, from);
      resp.result = ZarnErr_InvalidArgument;
      return;
    }
    UniqueFd dir(env->ec_fd(osd_id));
    UniqueFd fd(dir.valid() ? resync_path::OpenBeneath(dir.get(), path, O_RDONLY | O_NOFOLLOW, 0, false) : -1);
    const std::string abs = osd_dir + "/ec/" + path;
    int64_t eof = -1;
    if (flags & kEof) {
      if (!fd.valid() || !ReadAttr(fd.get(), ec_xattr::kEof, &eof) || eof == -1)
        ZLOG_WARN(kTopic, "Failed to load eof of xattr osd_id={} abs_path={}", osd_id, abs);
      else
        resp.xattrs[ec_xattr::kEof] = std::to_string(eof);
    }
    int64_t bs = 0;
    if (flags & kBlockSize) {
      if (!fd.valid() || !ReadAttr(fd.get(), ec_xattr::kBlockSize, &bs) || bs == 0)
        ZLOG_WARN(kTopic, "Failed to load block-size of xattr osd_id={} abs_path={}", osd_id, abs);
      else
        resp.xattrs[ec_xattr::kBlockSize] = std::to_string(bs);
    }
    uint32_t si = 0;
    if (flags & kStartIndex) {
      if (!fd.valid() || !ReadAttr(fd.get(), ec_xattr::kStartIndex, &si))
        ZLOG_WARN(kTopic, "Failed to load start-index of xattr osd_id={} abs_path={}", osd_id, abs);
      else
        resp.xattrs[ec_xattr::kStartIndex] = std::to_string(si);
    }
  }
};

class ECSetChunkFileXAttrMsgEx : public ECSetChunkFileXAttrMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ctx.SendResponse(ECSetChunkFileXAttrRespMsg(Run(ctx)));
    return true;
  }

 private:
  int32_t Run(RespCtx& ctx) {
    PeerName from(ctx);
    ZLOG_DBG(kTopic,
             "Received one set xattr msg osd_id={} path={} xattr_flags={} eof={} block_size={} start_index={}",
             osd_id, path, xattr_flags, eof, block_size, start_index);
    MirrorPeerEnv* menv = MirrorPeerEnv::Current();
    ECPeerEnv* env = ECPeerEnv::Current();
    if (menv == nullptr || env == nullptr) return ZarnErr_InternalError;
    if (!FromGroupMaster(*menv, *env, ctx, osd_id, -1)) {
      ZLOG_LIMITED(kTopic, LogWarn,
                   "Refuse set xattr from a sender that is not the group master. osd_id={} from={}", osd_id,
                   from);
      return ZarnErr_PermissionDenied;
    }
    std::string osd_dir;
    if (!menv->osd_path(osd_id, &osd_dir)) {
      ZLOG_ERR(kTopic, "Failed to get path at setting xattr local_osd={} msg_from={}", osd_id, from);
      return ZarnErr_UnknownOsd;
    }
    if (!resync_path::IsChunkFilePath(path)) {
      ZLOG_LIMITED(kTopic, LogWarn,
                   "Refuse set xattr for a path that is no chunk file. osd_id={} path={} from={}", osd_id, path,
                   from);
      return ZarnErr_InvalidArgument;
    }
    UniqueFd dir(env->ec_fd(osd_id));
    if (!dir.valid()) return ZarnErr_UnknownOsd;
    // Missing directories are made 0755 beneath the tree.
    UniqueFd fd(resync_path::OpenBeneath(dir.get(), path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666, true));
    if (!fd.valid()) {
      const int e = errno;
      ZLOG_ERR(LogTopic::S3, "Failed to open file full_file_path={}, sys_err={}", osd_dir + "/ec/" + path, e);
      return SysErrToZarnErr(e);
    }
    if (const LocalFS::Result r = LocalFS::SaveChunkEcInfo(fd.get(), eof, block_size, start_index); !r.ok()) {
      ZLOG_WARN(kTopic, "Failed to set chunk eof osd={} path={} eof={} error={}", osd_id, osd_dir + "/ec/" + path,
                eof, ErrText(r.sys_err));
      return ZarnErr_IoError;
    }
    return ZarnErr_OK;
  }
};

class OsdECResyncStartedMsgEx : public OsdECResyncStartedMsg {
 public:
  bool Process(RespCtx& ctx) override {
    OsdECResyncStartedRespMsg resp;
    resp.result = Run(ctx, resp);
    if (resp.result != 0) {
      resp.has_interrupted_resync = 0;
      resp.peer_osd_id = 0;
      resp.is_fullresync = 0;
      resp.resync_start_ts = 0;
    }
    ctx.SendResponse(resp);
    return true;
  }

 private:
  int32_t Run(RespCtx& ctx, OsdECResyncStartedRespMsg& resp) {
    PeerName from(ctx);
    ZLOG_LIMITED(LogTopic::States, LogInfo,
                 "Received a osd resync with resync-param started msg from={} osd_id={}", from, osd_id);
    MirrorPeerEnv* menv = MirrorPeerEnv::Current();
    ECPeerEnv* env = ECPeerEnv::Current();
    if (menv == nullptr || env == nullptr) return ZarnErr_InternalError;
    // A full notice empties the osd's key-value store and names the master
    // the state handler trusts: only that master may send it.
    if (!FromGroupMaster(*menv, *env, ctx, osd_id, master_osd)) {
      ZLOG_LIMITED(
          LogTopic::States, LogWarn,
          "Refuse ec resync started msg from a sender that is not the group master. osd_id={} master_osd={} "
          "from={}",
          osd_id, master_osd, from);
      return ZarnErr_PermissionDenied;
    }
    if (!env->is_ec_osd(osd_id)) {
      ZLOG_WARN(LogTopic::States, "Osd isnot ec-osd no support ecresyncstartedmsg osd_id={} from={}", osd_id,
                from);
      return ZarnErr_InternalError;
    }
    // Until the osd knows whether it is to be rebuilt in full, a run from
    // the master's old time would pass for its resync: the master tries
    // again.
    if (menv->new_osd_check_open(osd_id)) {
      ZLOG_LIMITED(LogTopic::States, LogWarn,
                   "Refuse ec resync started msg while the new osd check is open. osd_id={} from={}", osd_id,
                   from);
      return ZarnErr_TryAgain;
    }
    std::string path;
    const bool local = menv->osd_path(osd_id, &path);
    const int probe = !local            ? ENOENT
                      : menv->detect_fs ? menv->detect_fs(path)
                                        : StorageTk::DetectFileSystem(path, nullptr, 4096);
    if (probe != 0) {
      ZLOG_WARN(LogTopic::States, "Osd disk is erorr osd_id={} from={}", osd_id, from);
      return ZarnErr_IoError;
    }
    bool found = false;
    uint16_t stored_master = 0;
    bool stored_full = false;
    int64_t stored_ts = 0;
    if (env->read_params(osd_id, &found, &stored_master, &stored_full, &stored_ts) != 0) return ZarnErr_IoError;
    menv->close_session_files(osd_id, SessionLocalFileType_EC);
    ZLOG_INFO(LogTopic::States, "Rebuild db check full={} last_full={}", full != 0, found && stored_full);
    if (full != 0 || (found && stored_full)) {
      const ZarnErr r = env->rebuild_kv(osd_id);
      if (r != ZarnErr_OK) {
        ZLOG_WARN(LogTopic::States, "Osd kv rebuild failed err={} osdid={}", r, osd_id);
        return r;
      }
    }
    (void)menv->increase_epoch(osd_id);  // best effort
    resp.has_interrupted_resync = found ? 1 : 0;
    if (found) {
      resp.peer_osd_id = stored_master;
      resp.is_fullresync = stored_full ? 1 : 0;
      resp.resync_start_ts = stored_ts;
    }
    env->set_resync_master(osd_id, master_osd);
    return ZarnErr_OK;
  }
};

class GetOssECResyncStatsMsgEx : public GetOssECResyncStatsMsg {
 public:
  bool Process(RespCtx& ctx) override {
    GetOssECResyncStatsRespMsg resp;
    MirrorPeerEnv* menv = MirrorPeerEnv::Current();
    ECPeerEnv* env = ECPeerEnv::Current();
    // The figures are for the mgr and the group's servers only; anyone else
    // gets the record of a pair without a job.
    if (menv != nullptr && env != nullptr && menv->from_oss_or_mgr(ctx))
      (void)env->job_stats(local_osd, peer_osd, &resp.stats);  // the record is filled either way
    else
      ZLOG_LIMITED(kTopic, LogWarn, "Refuse ec resync stats query from={}", ctx.peer_name());
    ctx.SendResponse(resp);
    return true;
  }
};

}  // namespace

void RegisterECPeerHandlers(NetMessageFactory& factory) {
  RegisterECResyncAnswers(factory);
  factory.RegisterRequest(ECGetChunkFileXAttrMsg::kOpcode, &MakeNetMessage<ECGetChunkFileXAttrMsgEx>);
  factory.RegisterRequest(ECSetChunkFileXAttrMsg::kOpcode, &MakeNetMessage<ECSetChunkFileXAttrMsgEx>);
  factory.RegisterRequest(OsdECResyncStartedMsg::kOpcode, &MakeNetMessage<OsdECResyncStartedMsgEx>);
  factory.RegisterRequest(GetOssECResyncStatsMsg::kOpcode, &MakeNetMessage<GetOssECResyncStatsMsgEx>);
}
