// The door of the erasure-coded write: the identity checks both roles share,
// the session and the chunk file, then the role's own steps
// (ec_write_master.cc, ec_write_slave.cc), and the steps both roles take.
#include "ec/write/ec_write_chunk_msg_ex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/assert.h"
#include "common/chunk_path.h"
#include "common/high_resolution_stats.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "ec/align/ec_align_read.h"
#include "ec/ec_block_map.h"
#include "ec/ec_flush_job.h"
#include "ec/ec_io_helper.h"
#include "ec/ec_prep_status_store.h"
#include "ec/reed_solomon.h"
#include "ec/write/ec_write_bits.h"
#include "ec/write/ec_write_checks.h"
#include "ec/write/write_status.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_consistency_state.h"
#include "tiering/local_chunk.h"

using namespace ec_write;

namespace {

// The file system keeps 32 bits of a project id; a tiered chunk's is raised.
constexpr uint64_t kMaxTieredProjectId =
    std::numeric_limits<uint32_t>::max() - tiering::LocalChunk::kTieredProjectBase;

// The range of the whole-chunk lock while an EC resync runs: below the end
// of file's own range lock [2^63-2, 2^63-1).
constexpr int64_t kWholeChunkLockEnd = 0x7FFFFFFFFFFFFFFE;

}  // namespace

ECWriteChunkMsgEx::ECWriteChunkMsgEx() = default;
ECWriteChunkMsgEx::ECWriteChunkMsgEx(uint16_t opcode) : ECWriteChunkMsg(opcode) {}
ECWriteChunkMsgEx::~ECWriteChunkMsgEx() = default;

int ECWriteChunkMsgEx::WordWaitMs() const {
  return env_ != nullptr ? env_->settings.ec_word_wait_ms.load() : ChunkDataSettings::kECWordWaitMs;
}

// ---------------------------------------------------------------------------
// The door

bool ECWriteChunkMsgEx::Process(RespCtx& ctx) {
  env_ = ChunkHandlerEnv::Current();
  sock_ = CtxSocket(ctx);
  const PeerName peer(ctx);
  Request rq(peer);
  rq.started_ns = SteadyNs();
  rq.osd_state = OsdConsistencyState_Warning;
  recv_size_hint_ = ctx.send_buf_size;
  // A request's own field: its line goes through the request lines' limit.
  if (block_size == 0) ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", ToStr());
  if (env_ == nullptr || sock_ == nullptr) {
    // Before start or after stop: nothing to write with.
    if (sock_ != nullptr && !(header.featureFlags & kSlaveBit)) SendAnswer(ctx, kNotServing);
    return false;
  }
  if ((header.featureFlags & kPeerOnlyBits) && !env_->is_from_oss(ctx)) return RefusePeerOnly(ctx, peer);
  if (ZarnErr err = InitAndCheck(rq.osd_state); err != ZarnErr_OK) return Refuse(ctx, err);
  if (ZarnErr err = Admit(ctx); err != ZarnErr_OK) return Refuse(ctx, err);
  ZLOG_DBG(LogTopic::General, "Received {} msg={} from={}", gds_.on ? "gds_write" : "write", ToStr(), peer);
  if (LinkBlocked(ctx)) return false;
  if (!no_session_) {
    rq.session = RefRequestSession(*env_, ctx, session_id);
    if (rq.session == nullptr) return Refuse(ctx, ZarnErr_QuantityExceeded);
  }
  ScopeExit handled([&] {
    if (rq.session != nullptr) env_->sessions->UnrefSession(rq.session);
  });
  ZLOG_CTX(LogTopic::General, "Start write fh={} osd={} off={} len={} from={}", fh_, local_osd_id_, off, cnt,
           peer);
  RefFile(rq);
  // The role, read from the request's bits by InitAndCheck, picks the steps.
  return slave_ ? ProcessSlave(ctx, rq) : ProcessMaster(ctx, rq);
}

// The peer-only bits from a sender that is no storage server: refused as a
// client's request, whose answer is a message.
bool ECWriteChunkMsgEx::RefusePeerOnly(RespCtx& ctx, const PeerName& peer) {
  ZLOG_LIMITED(LogTopic::General, LogWarn,
               "Refused ec write with peer-only flags={} from a sender that is not a storage "
               "server fh={} from={}",
               header.featureFlags, fh, peer);
  slave_ = header.featureFlags & kSlaveBit;
  drain_len_ = slave_ ? lcnt : cnt;
  drain_trusted_ = drain_len_ >= 0;
  slave_ = false;
  return Refuse(ctx, ZarnErr_PermissionDenied);
}

// A write over an S3 link the daemon blocked is answered, and as its data
// stays unread the connection cannot carry another request.
bool ECWriteChunkMsgEx::LinkBlocked(RespCtx& ctx) {
  if (!s3_placement_ || s3.s3i.link == 0 || !env_->link_blocked(static_cast<uint32_t>(s3.s3i.link))) return false;
  ZLOG_INFO(LogTopic::S3, "Blocked io link={} msg={}", s3.s3i.link, OpCodes::ToStr(opcode()));
  try {
    if (slave_)
      SendWord(CountOrErr::Err(ZarnErr_PermissionDenied).ToWire());
    else
      AnswerMaster(ctx, CountOrErr::Err(ZarnErr_PermissionDenied));
  } catch (const SocketException&) {
  }
  return true;
}

// The session's reference of the chunk file, or a file of this request's
// own when the session has none (or the request runs without a session).
void ECWriteChunkMsgEx::RefFile(Request& rq) {
  rq.store = rq.session != nullptr ? &rq.session->files : nullptr;
  rq.file = rq.store != nullptr ? rq.store->RefFile(fh_, local_osd_id_, SessionLocalFileType_EC) : nullptr;
  if (rq.file != nullptr) return;
  int flags = (access_flags & kAccessReadWrite) ? O_RDWR : O_WRONLY;
  if (access_flags & kAccessDirect) flags |= O_DIRECT;
  if (access_flags & kAccessSync) flags |= O_SYNC;
  if (env_->settings.enable_write_cache.load()) flags &= ~(O_DIRECT | O_SYNC);
  auto* made = new SessionLocalFile(env_->sessions->env(), fh_, local_osd_id_, eid_, static_cast<uint32_t>(flags),
                                    SessionLocalFileType_EC);
  made->dio_read = env_->settings.enable_dio_read.load();
  rq.file = rq.store != nullptr ? rq.store->AddAndRefFile(made) : made;
}

// ---------------------------------------------------------------------------
// Steps both roles take

bool ECWriteChunkMsgEx::Step(RespCtx& ctx, Request& rq, ZarnErr e) {
  if (e == ZarnErr_OK) return true;
  IncrementalRecvPaddingAndDropped(ctx, drain_len_);
  rq.result = e;
  return false;
}

ZarnErr ECWriteChunkMsgEx::AdmitAndLock(Request& rq) {
  if (env_->osd.check_full(local_osd_id_)) {
    ZLOG_WARN(LogTopic::General, "Osd is full by limit ratio osd_id={} space_ratio={} inode_ratio={}",
              local_osd_id_, env_->settings.space_full_ratio.load(), env_->settings.inode_full_ratio.load());
    return ZarnErr_NoSpaceLeft;
  }
  if (quota_ids_ && env_->quota_enforced()) {
    std::shared_ptr<const ExceededQuotaView> q = env_->exceeded_quota(local_osd_id_);
    if (!q) {
      ZLOG_WARN(LogTopic::General, "Could not access exceeded quota store osd={} fh={}", local_osd_id_, fh_);
      return ZarnErr_UnknownOsd;
    }
    if (int code = q->IsQuotaExceeded(user_id, group_id, QuotaLimitType_SIZE); code != 0) {
      ZLOG_WARN(LogTopic::General, "user_id={} group_id={} err={}", user_id, group_id, QuotaExceededText(code));
      return ZarnErr_QuotaExceeded;
    }
  }
  if (no_session_) return ZarnErr_OK;
  if (env_->osd.ec_resync_in_progress(local_osd_id_)) {
    env_->chunk_locks->lockChunk(local_osd_id_, eid_);
    rq.chunk_locked = true;
    ZLOG_DBG(LogTopic::General, "Chunk locked osd={} eid={}", local_osd_id_, eid_);
    lock_start_ = 0;
    lock_end_ = kWholeChunkLockEnd;
  }
  // An empty write touches no stripe row: there is no span to lock (its
  // end-of-file raise takes its own range).
  if (!slave_ && lock_end_ > lock_start_) {
    env_->range_locks->Lock(local_osd_id_, eid_, lock_start_, lock_end_);
    rq.range_locked = true;
    ZLOG_DBG(LogTopic::General, "Range locked osd={} eid={} start={} end={}", local_osd_id_, eid_, lock_start_,
             lock_end_);
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::CheckShareLayout(SessionLocalFile* file) {
  // A migrate write lays its copy down afresh, with the layout it brings.
  if (opcode() != ECWriteChunkMsg::kOpcode) return ZarnErr_OK;
  int fd = file->write_fd.load();
  if (fd == -1) fd = file->read_fd.load();
  UniqueFd own;
  if (fd == -1) {
    own = UniqueFd(env_->sessions->env().ops->OpenAt(osd_fd_.get(), chunk_file_path_.c_str(),
                                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!own.valid()) {
      const int e = errno;
      // A new chunk takes the request's layout.
      if (e == ENOENT) return ZarnErr_OK;
      ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to open chunk={} for its ec layout err={}",
                   chunk_file_path_, strerror(e));
      return SysErrToZarnErr(e);
    }
    fd = own.get();
  }
  const ECIOHelper::LayoutMatch m = ECIOHelper::MatchShareLayout(fd, block_size, start_index);
  if (m.load_errno != 0) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to get chunk xattr chunk={} err={} errno={}",
                 chunk_file_path_, m.answer, m.load_errno);
  } else if (m.answer != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn,
                 "Refuse ec write by another layout than the chunk's fh={} osd={} slave={} block_size={} "
                 "start_index={} chunk_block_size={} chunk_start_index={}",
                 fh_, local_osd_id_, slave_, block_size, start_index, m.had.block_size, m.had.start_index);
  }
  return m.answer;
}

ZarnErr ECWriteChunkMsgEx::OpenShare(Request& rq) {
  if (ZarnErr e = CheckShareLayout(rq.file); e != ZarnErr_OK) return e;
  if (s3_placement_ && s3.s3i.ons3 != 0 && !tier_bypass_) {
    if (ZarnErr e = PrepareTieredRange(rq.file, rq.osd_state); e != ZarnErr_OK) return e;
  }
  return OpenFile(rq.file);
}

bool ECWriteChunkMsgEx::ReceiveData(RespCtx& ctx, Request& rq) {
  rq.result =
      gds_.on ? IncrementalRecvAndSendStatefulRDMA(ctx, rq.file) : IncrementalRecvAndSendStateful(ctx, rq.file);
  if (rq.result != ZarnErr_OK)
    ZLOG_WARN(LogTopic::General, "Failed to send data to slaves msg={} err={}", ToStr(), rq.result);
  return rq.result == ZarnErr_OK;
}

void ECWriteChunkMsgEx::Unlock(Request& rq) {
  if (rq.range_locked) {
    env_->range_locks->Unlock(local_osd_id_, eid_, lock_start_);
    rq.range_locked = false;
    ZLOG_DBG(LogTopic::General, "Range unlocked osd={} eid={} start={} end={}", local_osd_id_, eid_, lock_start_,
             lock_end_);
  }
  if (rq.chunk_locked) {
    env_->chunk_locks->unlockChunk(local_osd_id_, eid_);
    rq.chunk_locked = false;
    ZLOG_DBG(LogTopic::General, "Chunk unlocked osd={} eid={}", local_osd_id_, eid_);
  }
}

void ECWriteChunkMsgEx::LogSockException(const SocketException& e, int64_t state) const {
  ZLOG_INFO(LogTopic::General, "Sock exception session={} fh={} offset={} count={} status={} err={}", session_id,
            fh_, off, cnt, WriteStatus::ToStr(state), e.what());
}

bool ECWriteChunkMsgEx::Drop(Request& rq) {
  UnrefFile(rq.store, rq.file, true);
  (void)sock_->PostRecvs();  // the next read finds a broken socket
  Unlock(rq);
  ZLOG_DBG(LogTopic::General, "Handled write msg={} slave={} err={} from={}", ToStr(), slave_, rq.result,
           rq.peer);
  return false;
}

bool ECWriteChunkMsgEx::Close(RespCtx& ctx, Request& rq) {
  Unlock(rq);
  UnrefFile(rq.store, rq.file, rq.result != ZarnErr_OK);
  const int posted = sock_->PostRecvs();
  DiskErrorRule(rq.result);
  bool keep = true;
  try {
    if (slave_) {
      if (!rq.answered) SendWord(CountOrErr::Err(rq.result).ToWire());
    } else {
      AnswerMaster(ctx, AnswerValue(rq.result, rq.peer));
    }
  } catch (const SocketException& e) {
    LogSockException(e, rq.state);
    keep = false;
  }
  if (posted != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to post recv err={}", posted);
    keep = false;
  }
  ZLOG_DBG(LogTopic::General, "Handled write msg={} slave={} err={} from={}", ToStr(), slave_, rq.result,
           rq.peer);
  if (phases_.on)
    ZLOG_DBG(LogTopic::Ec, "EC piece times recv_us={} encode_us={} send_us={} commit_us={} total_us={} eid={}",
             phases_.recv_ns / 1000, phases_.encode_ns / 1000, phases_.send_ns / 1000, phases_.commit_ns / 1000,
             (SteadyNs() - rq.started_ns) / 1000, eid_);
  return keep;
}

// ---------------------------------------------------------------------------
// Identity and admission

ZarnErr ECWriteChunkMsgEx::InitAndCheck(uint32_t& state) {
  DecodeFlags();
  if (ZarnErr e = ResolveGroup(); e != ZarnErr_OK) return e;
  if (ZarnErr e = CheckRequest(); e != ZarnErr_OK) return e;
  if (ZarnErr e = CheckLocalOsd(state); e != ZarnErr_OK) return e;
  return slave_ ? ZarnErr_OK : PlanColumns();
}

void ECWriteChunkMsgEx::DecodeFlags() {
  const uint16_t f = header.featureFlags;
  slave_ = f & kSlaveBit;
  tier_bypass_ = f & kTierBypassBit;
  quota_ids_ = f & kQuotaBit;
  project_ = f & kProjectBit;
  no_session_ = f & kNoSessionBit;
  // A slave always receives its share as plain bytes from its master.
  gds_.on = (f & kGdsBit) && !slave_;
  fast_commit_ = f & kFastCommitBit;
  s3_placement_ = f & kS3Bit;

  fh_ = fh;
  eid_ = ChunkIdOfFh(fh_);

  // The drain length first: every refusal below drains it, and a negative
  // one leaves the data on the connection unknown.
  drain_len_ = slave_ ? lcnt : cnt;
  drain_trusted_ = drain_len_ >= 0;
  if (drain_len_ < 0) drain_len_ = 0;
}

ZarnErr ECWriteChunkMsgEx::ResolveGroup() {
  if (slave_) {
    local_osd_id_ = osd;
  } else {
    ECGroup g;
    local_osd_id_ = env_->ec_map != nullptr && env_->ec_map->GetGroup(osd, &g) ? g.master : 0;
  }
  if (local_osd_id_ == 0) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid group={} fh={}", osd, fh_);
    return ZarnErr_UnknownOsd;
  }
  if (slave_) {
    ECState ec_state = ECState_None;
    group_id_ = env_->ec_map != nullptr ? env_->ec_map->GetECGroupID(local_osd_id_, &ec_state) : 0;
  } else {
    group_id_ = osd;
    fast_commit_ = env_->settings.enable_fast_rpc.load();
  }
  if (gds_.on && gds.dma_count == 0) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid rdma io={} fh={}", gds.dma_count, fh_);
    return ZarnErr_InternalError;
  }
  if (env_->ec_map == nullptr || group_id_ == 0 || !env_->ec_map->GetGroup(group_id_, &group_))
    group_ = ECGroup{};
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::CheckRequest() {
  // The group's numbers: one check before anything is locked or allocated.
  ECWriteNumbers nums;
  nums.slave = slave_;
  nums.k = group_.k;
  nums.m = group_.m;
  nums.block_size = block_size;
  nums.off = off;
  nums.cnt = cnt;
  nums.loff = loff;
  nums.lcnt = lcnt;
  nums.recv_size = recv_size_hint_;
  const char* why = "";
  if (CheckECWriteNumbers(nums, &why) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse ec write with {} msg={}", why, ToStr());
    return ZarnErr_InvalidArgument;
  }
  if (gds_.on && CheckGdsList() != ZarnErr_OK) return ZarnErr_InvalidArgument;
  if (slave_ && group_.k == 0) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid group={} fh={}", osd, fh_);
    return ZarnErr_UnknownOsd;
  }
  if (slave_ && !ECPrepStatusStore::ValidTaskID(task_id)) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse ec write with an invalid task id msg={}", ToStr());
    return ZarnErr_InvalidArgument;
  }
  if (StorageTk::ValidateChunkIds(path_info, eid_) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse ec write with an invalid chunk id fh={} osd={}", fh_, osd);
    return ZarnErr_InvalidArgument;
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::CheckLocalOsd(uint32_t& state) {
  if (!env_->osd.is_local(local_osd_id_)) {
    ZLOG_WARN(LogTopic::General, "Osd={} not local group={} fh={}", local_osd_id_, osd, fh_);
    return ZarnErr_RpcSendFailed;
  }
  if (env_->osd.ec_switch_in_progress(local_osd_id_)) {
    ZLOG_WARN(LogTopic::General, "Group={} is switching master osd={} fh={}", osd, local_osd_id_, fh_);
    return ZarnErr_RpcSendFailed;
  }
  if (!slave_ && (env_->osd_states == nullptr || !env_->osd_states->IsStateUpClean(local_osd_id_))) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse req as state not up clean osd_id={}", local_osd_id_);
    return ZarnErr_RpcSendFailed;
  }
  Path dir;
  if (StorageTk::GetChunkDirChunkFilePath(&path_info, eid_, dir, chunk_file_path_) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse ec write with an invalid chunk id fh={} osd={}", fh_, osd);
    return ZarnErr_InvalidArgument;
  }
  chunk_dir_path_ = dir.str();
  if (env_->ec_prep != nullptr && env_->ec_prep->HasRecords(local_osd_id_, eid_)) {
    ZLOG_WARN(LogTopic::General, "Chunk need redo osd={} fh={}", local_osd_id_, fh_);
    if (!slave_) QueueRedo();
    return ZarnErr_TryAgain;
  }
  // A redo of the chunk rebuilds rows from its members' blocks and writes
  // them after: a write let in meanwhile would be overwritten by rows
  // decoded from blocks read before it landed.
  if (!slave_ && ECIOHelper::IsInflight(local_osd_id_, eid_)) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Chunk redo in progress osd={} fh={}", local_osd_id_, fh_);
    return ZarnErr_TryAgain;
  }
  uint32_t consistency = OsdConsistencyState_Clean;
  if (!env_->osd.consistency(local_osd_id_, &consistency)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Unknown osd={} fh={}", local_osd_id_, fh_);
    return ZarnErr_RpcSendFailed;
  }
  state = consistency;
  osd_fd_ = env_->osd.osd_fd(local_osd_id_, OsdFDType::kEcFD);
  if (!osd_fd_.valid()) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Unknown osd={} fh={}", local_osd_id_, fh_);
    return ZarnErr_RpcSendFailed;
  }
  if (!slave_ && consistency != OsdConsistencyState_Clean) {
    ZLOG_WARN(LogTopic::General, "Unhealthy osd consistency osd={} fh={}", local_osd_id_, fh_);
    return ZarnErr_RpcSendFailed;
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::OpenFile(SessionLocalFile* file) {
  if (file->write_fd.load() != -1) return ZarnErr_OK;
  {
    std::shared_lock lk(file->lock);
    if (file->write_fd.load() != -1) return ZarnErr_OK;
  }
  SessionQuotaInfo quota;
  quota.set_owner = quota_ids_;
  quota.enforce_quota = quota_ids_ && env_->quota_enforced();
  quota.uid = user_id;
  quota.gid = group_id;
  quota.set_project = project_;
  quota.project_id = project_id + tier_project_raise_;
  return file->OpenFile(osd_fd_.get(), &path_info, &quota, true, block_size, start_index);
}

void ECWriteChunkMsgEx::UnrefFile(SessionLocalFileStore* store, SessionLocalFile*& file, bool failed) {
  if (file == nullptr) return;
  if (store != nullptr) {
    store->UnrefFile(file, failed);
  } else {
    int fd = file->write_fd.exchange(-1);
    if (fd != -1 && ::close(fd) != 0)
      ZLOG_ERR(LogTopic::General, "Failed to close fh={} err={}", fh_, strerror(errno));
    delete file;
  }
  file = nullptr;
}

// ---------------------------------------------------------------------------
// Answers

void ECWriteChunkMsgEx::SendWord(int64_t word) {
  // Little-endian on the wire, as the host keeps it.
  sock_->Send(&word, sizeof(word), 0);
}

bool ECWriteChunkMsgEx::AnswerMaster(RespCtx& ctx, CountOrErr value) {
  SendAnswer(ctx, value);
  return true;
}

void ECWriteChunkMsgEx::SendAnswer(RespCtx& ctx, CountOrErr value) {
  ctx.SendResponse(ECWriteChunkRespMsg(value.ToWire()));
}

std::unique_ptr<ECWriteChunkMsg> ECWriteChunkMsgEx::NewHead() const {
  return std::make_unique<ECWriteChunkMsg>();
}

ZarnErr ECWriteChunkMsgEx::Admit(RespCtx&) { return ZarnErr_OK; }

ZarnErr ECWriteChunkMsgEx::BeforeData(SessionLocalFile*) { return ZarnErr_OK; }

std::unique_ptr<ECAlignRead> ECWriteChunkMsgEx::NewAlign(RespCtx& ctx, SessionLocalFile* file) {
  return std::make_unique<ECAlignRead>(*this, ctx, file);
}

bool ECWriteChunkMsgEx::Refuse(RespCtx& ctx, ZarnErr err) {
  try {
    if (drain_trusted_) IncrementalRecvPaddingAndDropped(ctx, drain_len_);
    if (slave_)
      SendWord(CountOrErr::Err(err).ToWire());
    else
      AnswerMaster(ctx, CountOrErr::Err(err));
  } catch (const SocketException& e) {
    LogSockException(e, WriteStatus::kStart);
    return false;
  }
  return drain_trusted_;
}

void ECWriteChunkMsgEx::IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n) {
  if (sock_ == nullptr || ctx.send_buf == nullptr) return;
  if (gds_.on) {
    // None of the data is on the connection: the rest of the list is read
    // and dropped once the loop has begun, never before (a refusal pulls
    // nothing). Every read advances the cursor, so this ends.
    while (gds_.started && n > 0) {
      const int64_t got = GdsRead(ctx.send_buf, std::min<int64_t>(n, ctx.send_buf_size));
      if (got <= 0) return;
      n -= got;
    }
    return;
  }
  const int timeout = env_ != nullptr ? env_->settings.recv_timeout_ms.load() : ChunkDataSettings::kRecvTimeoutMs;
  while (n > 0) {
    uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), ctx.send_buf_size);
    int64_t got = sock_->RecvT(ctx.send_buf, want, 0, timeout);
    if (got <= 0) return;
    n -= got;
  }
}

// ---------------------------------------------------------------------------
// The share: tiered range, flush and records

// A tiered chunk: the master brings the write's block back from S3 (its
// members get their shares with it); a clean slave checks that its share
// of the range is local. The chunk then needs an upload.
ZarnErr ECWriteChunkMsgEx::PrepareTieredRange(SessionLocalFile* file, uint32_t osd_state) {
  auto fail = [&](ZarnErr e) {
    ZLOG(LogTopic::General, e == ZarnErr_RedirtyData ? LogDbg : LogWarn,
         "Failed to GetRange local_chunk fh={} osd={} err_msg={}", file->fh, file->osd_id, e);
    return e;
  };
  if (!file->local_chunk && env_->local_chunk)
    file->local_chunk = env_->local_chunk(file->osd_id, file->chunk_id);
  if (!file->local_chunk) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to init local_chunk fh={} osd={} err_msg={}", file->fh,
                 file->osd_id, ZarnErr_RpcSendFailed);
    return ZarnErr_RpcSendFailed;
  }
  tier_chunk_ = file->local_chunk;
  tiering::LocalChunk& lc = *tier_chunk_;
  if (int e = lc.Init(&path_info, s3.s3i, osd); e != 0) {
    ZarnErr z = SysErrToZarnErr(e);
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to init local_chunk fh={} osd={} err_msg={}", file->fh,
                 file->osd_id, z);
    return z;
  }
  if (s3.s3i.s3size >= 0) lc.SetMetaS3ChunkSize(s3.s3i.s3size);
  lc.SetEcInfo(block_size, start_index, lc.CacEofByWidth(width, s3.s3off));
  lc.SetMetaProjquotaID(project_id);
  if (!slave_) {
    tiering::ReadFromS3Info info;
    info.want_buf = false;
    info.width = group_.k;
    if (ZarnErr e = lc.GetRange(off, cnt, s3.s3off, true, false, true, &info); e != ZarnErr_OK) return fail(e);
    tier_block_ = info.block_idx;
  } else if (osd_state == OsdConsistencyState_Clean) {
    if (ZarnErr e = lc.CheckRangeLocation(off, cnt, s3.s3off, group_.k, true, nullptr); e != ZarnErr_OK) {
      ZLOG(LogTopic::General, e == ZarnErr_RedirtyData ? LogDbg : LogWarn,
           "Failed to GetRange local_chunk msg={} err={}", ToStr(), e);
      return e;
    }
  }
  if (int e = lc.SetChunkNeedUpload(true, true); e != 0) return fail(SysErrToZarnErr(e));
  if (project_id != 0) {
    if (project_id > kMaxTieredProjectId) return fail(ZarnErr_ArgumentTooLarge);
    tier_project_raise_ = tiering::LocalChunk::kTieredProjectBase;
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::DoFlush(SessionLocalFile* file) {
  ECFlushJob job;
  job.osd = local_osd_id_;
  job.eid = eid_;
  job.fh = fh_;
  job.off = off;
  job.cnt = cnt;
  job.loff = loff;
  job.lcnt = lcnt;
  job.buf = local_buf_;
  job.buf_len = local_len_;
  if (using_zcopy_) job.zcopy_iovs = &zcopy_iovs_;
  job.tier_bypass = tier_bypass_;
  job.sparse = SparseShare();
  job.osd_dir_fd = osd_fd_.get();
  job.chunk_path = chunk_file_path_;
  job.range_locks = env_->range_locks;
  job.settings.file_write_sync_size = env_->settings.file_write_sync_size.load();
  job.settings.enable_file_write_sync = env_->settings.enable_file_write_sync.load();
  job.settings.sync_asked = (access_flags & kAccessSync) != 0 && !env_->settings.enable_write_cache.load();
  job.settings.enospc_wait_ms = env_->settings.enospc_wait_ms.load();
  const ZarnErr r = ECIOHelper::FlushToFile(*file, job);
  file->next_offset.store(r == ZarnErr_OK ? loff + lcnt : -1);
  return r;
}

ECPrepShare ECWriteChunkMsgEx::Share() const {
  ECPrepShare share;
  share.osd = local_osd_id_;
  share.eid = eid_;
  share.redo_key = ECPrepStatusStore::GenRedoKey(off, cnt, task_id);
  share.loff = loff;
  share.lcnt = lcnt;
  return share;
}

bool ECWriteChunkMsgEx::RecordPrepared(int64_t status) {
  if (env_->ec_prep == nullptr) return true;
  // A failed put is logged and marks the osd by the store itself.
  return env_->ec_prep->AddDBRecord(Share(), static_cast<ECRedoStatus>(status)) == ZarnErr_OK;
}

void ECWriteChunkMsgEx::QueueRedo() {
  // The write goes on with its own answer whatever the scheduling says; a
  // chunk that could not be queued is queued by the next request that meets it.
  const ZarnErr err = env_->redo_prepare_data_async(local_osd_id_, eid_, chunk_dir_path_, true);
  if (err != ZarnErr_OK)
    ZLOG_DBG(LogTopic::Ec, "Redo of prepared writes not queued osd={} eid={} dir={} err={}", local_osd_id_, eid_,
             chunk_dir_path_, err);
}

void ECWriteChunkMsgEx::DiskErrorRule(ZarnErr result) {
  const bool disk =
      result == ZarnErr_IoError || result == ZarnErr_ReadonlyFilesystem || (!slave_ && result == ZarnErr_NotDir);
  if (!disk) return;
  uint32_t state = OsdConsistencyState_Dirty;
  if (env_->osd.consistency(local_osd_id_, &state) && state == OsdConsistencyState_Clean) {
    env_->osd.set_state(local_osd_id_, OsdConsistencyState_Dirty);
    env_->force_map_download();
  }
  if (result == ZarnErr_IoError && !env_->override_ec_last_ping(local_osd_id_))
    ZLOG_WARN(LogTopic::General, "Failed to override ec ping osd={}", local_osd_id_);
}

// ---------------------------------------------------------------------------
// Data phase

bool ECWriteChunkMsgEx::UsingZcopy(Socket* sock, uint32_t* zcopy_block_size) {
  uint32_t count = 0;
  uint32_t size = 0;
  if (sock != nullptr) sock->ZcopyBufferInfo(&count, &size);
  if (zcopy_block_size != nullptr) *zcopy_block_size = size;
  const bool one_stripe = !slave_ && align_ && align_->in_one_stripe();
  if (one_stripe) ZLOG_CTX(LogTopic::General, "At one loop will not using zero copy");
  if (ECZcopyFits(slave_, count, size, block_size, bytes_to_recv_, one_stripe)) return true;
  ZLOG_CTX(LogTopic::General, "Disable zero copy as zcopy_buf_size={} less than bytes_to_recv_={}",
           static_cast<uint64_t>(count < 2 ? 0 : count - 2) * size, bytes_to_recv_);
  return false;
}

ZarnErr ECWriteChunkMsgEx::IncrementalRecvAndSendStateful(RespCtx& ctx, SessionLocalFile*) {
  bytes_to_recv_ = drain_len_;
  // TCP reports no zero-copy buffers, so only a transport that has them
  // takes this path. The block map carries nothing from one loop to the
  // next, so the master needs the whole write in one loop, cut so that no
  // cell crosses a receive buffer.
  using_zcopy_ = false;
  uint32_t z = 0;
  if (env_->settings.enable_rdma_zcopy.load() && UsingZcopy(sock_, &z)) {
    const int64_t one_loop = std::min<int64_t>(ctx.send_buf_size, std::numeric_limits<int32_t>::max());
    const int64_t width = static_cast<int64_t>(group_.k) * block_size;
    const bool stripes = bytes_to_recv_ > 0 && off / width != (off + bytes_to_recv_ - 1) / width;
    using_zcopy_ = slave_ || (stripes && bytes_to_recv_ <= one_loop &&
                              ECBlockMap::CanMap(off, bytes_to_recv_, z, group_.k, block_size));
  }
  if (using_zcopy_) return RecvZcopy(ctx, z);
  return slave_ ? RecvShare(ctx) : RecvStripes(ctx);
}

ZarnErr ECWriteChunkMsgEx::RecvZcopy(RespCtx& ctx, uint32_t z) {
  const int64_t n = bytes_to_recv_;
  ZLOG_CTX(LogTopic::Ec, "Recv bytes remaining={} using_zcopy_={}", n, using_zcopy_);
  if (n > 0) {
    struct iovec* regions = nullptr;
    Time t;
    const int64_t total =
        sock_->ZcopyRecvT(&regions, static_cast<uint64_t>(n), 0, env_->settings.recv_timeout_ms.load());
    const uint32_t used = t.ElapsedMS();
    if (used > kSlowMs) ZLOG_INFO(LogTopic::General, "Recv used={}ms from={} read={}", used, sock_->peer_name, n);
    // The transport answers the bytes it handed out; its regions run on
    // until they cover them, one per message of the sender.
    if (total != n || regions == nullptr) {
      ZLOG_ERR(LogTopic::Ec, "Unexpected zero copy receive bytes={} expect={} msg={}", total, n, ToStr());
      return ZarnErr_RpcSendFailed;
    }
    return slave_ ? ZcopyShare(regions, n) : ZcopyStripes(ctx, regions, n, z);
  }
  if (slave_) local_len_ = n;
  ZLOG_CTX(LogTopic::Ec, "Received all the data");
  return ZarnErr_OK;
}
