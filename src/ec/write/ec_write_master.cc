// The master's side of the erasure-coded write: its steps, the choice of
// participants and their heads, the stripes it encodes and sends, and the
// two-phase commit it drives with its slaves' words.
#include <algorithm>
#include <cstring>
#include <limits>
#include <list>

#include "cluster/maps/osd_state_store.h"
#include "common/assert.h"
#include "common/high_resolution_stats.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "ec/align/ec_align_read.h"
#include "ec/ec_block_map.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"
#include "ec/write/ec_write_bits.h"
#include "ec/write/ec_write_checks.h"
#include "ec/write/ec_write_chunk_msg_ex.h"
#include "ec/write/write_status.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/session.h"
#include "tiering/local_chunk.h"

using namespace ec_write;

namespace {

// Failed connections in a row to one slave before the master writes around
// it and marks it for resync.
constexpr uint16_t kConnErrLimit = 10;

}  // namespace

// ---------------------------------------------------------------------------
// The master's request

bool ECWriteChunkMsgEx::ProcessMaster(RespCtx& ctx, Request& rq) {
  phases_.on = LogEnabled(LogTopic::Ec, LogDbg);
  try {
    const bool received = Step(ctx, rq, AdmitAndLock(rq)) && Step(ctx, rq, OpenShare(rq)) &&
                          Step(ctx, rq, LoadAlign(ctx, rq.file)) && Step(ctx, rq, PrepareBeforeWrite(ctx)) &&
                          Step(ctx, rq, BeforeData(rq.file)) && ReceiveData(ctx, rq);
    const int64_t commit_t0 = phases_.on ? SteadyNs() : 0;
    if (received) {
      rq.result = MasterCommit(rq.file, rq.state);
      if (rq.file != nullptr && rq.result == ZarnErr_OK && ctx.traffic != nullptr)
        static_cast<HighResolutionStats*>(ctx.traffic)->bytes_written += static_cast<uint64_t>(lcnt);
    }
    rq.result = FinishWrite(rq.result, rq.state, tier_block_);
    if (phases_.on) phases_.commit_ns += SteadyNs() - commit_t0;
    MarkTierBlock(rq.result);
  } catch (const SocketException& e) {
    LogSockException(e, rq.state);
    InvalidateAllColumns();
    if (rq.file != nullptr) rq.file->next_offset.store(-1);
    return Drop(rq);
  }
  return Close(ctx, rq);
}

ZarnErr ECWriteChunkMsgEx::LoadAlign(RespCtx& ctx, SessionLocalFile* file) {
  align_ = NewAlign(ctx, file);
  ZarnErr e = align_->LoadAlignData();
  if (e == ZarnErr_TryAgain) {
    QueueRedo();
    e = ZarnErr_RpcSendFailed;
  }
  return e;
}

void ECWriteChunkMsgEx::MarkTierBlock(ZarnErr result) {
  if (!tier_chunk_ || tier_block_ < 0) return;
  if (result == ZarnErr_OK) {
    tier_chunk_->BlockSetDirty(static_cast<uint32_t>(tier_block_));
    (void)tier_chunk_->MetaSave(true, false);  // logged
  } else if (result == ZarnErr_RedirtyData) {
    tier_chunk_->BlockSetErased(static_cast<uint32_t>(tier_block_));
    (void)tier_chunk_->MetaSave(false, false);  // logged
  }
}

CountOrErr ECWriteChunkMsgEx::AnswerValue(ZarnErr result, const PeerName& peer) {
  if (result == ZarnErr_OK) {
    if (env_->op_stats != nullptr)
      env_->op_stats->updateNodeOp(sock_, StorageOpCounter_OpsWrite, header.aux32, static_cast<uint64_t>(cnt));
    return CountOrErr::Count(cnt);
  }
  if (result == ZarnErr_IoError || result == ZarnErr_ReadonlyFilesystem || result == ZarnErr_NotDir)
    result = ZarnErr_RpcSendFailed;
  if (result != ZarnErr_RpcSendFailed)
    ZLOG_WARN(LogTopic::General, "Failed to write err={} msg={} from={}", result, ToStr(), peer);
  return CountOrErr::Err(result);
}

// ---------------------------------------------------------------------------
// Participants and their sockets

ZarnErr ECWriteChunkMsgEx::PlanColumns() {
  const uint32_t n = static_cast<uint32_t>(group_.k) + group_.m;
  if (group_.osds.empty() || group_.osds.size() != n) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Invalid group={} fh={}", osd, fh_);
    return ZarnErr_UnknownOsd;
  }
  const uint32_t s0 = start_index % n;
  columns_.assign(n, Column{});
  own_column_ = n;
  for (uint32_t c = 0; c < n; ++c) {
    Column& col = columns_[c];
    col.osd = group_.osds[(c + s0) % n];
    if (col.osd == group_.master) {
      own_column_ = c;
      continue;
    }
    ZarnErr err = ZarnErr_UknownNode;
    col.node = env_->node_of_osd(col.osd, &err);
    if (!col.node) {
      if (err == ZarnErr_OK) err = ZarnErr_UknownNode;
      ZLOG_ERR(LogTopic::General, "Failed to ref node fh={} peer_osd={} err={}", fh_, col.osd, err);
      return err;
    }
  }
  if (own_column_ >= n) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Invalid group={} fh={}", osd, fh_);
    return ZarnErr_UnknownOsd;
  }
  ECIOHelper::CalcECBlockPositions(group_, block_size, off, cnt, starts_, lens_);
  loff = starts_[own_column_];
  lcnt = lens_[own_column_];
  lock_start_ = starts_[n - 1];
  lock_end_ = lock_start_ + lens_[n - 1];
  return ZarnErr_OK;
}

void ECWriteChunkMsgEx::ReleaseColumn(Column& c) {
  if (c.sock == nullptr) return;
  c.pool->ReleaseSocket(c.sock);
  c.sock = nullptr;
}

void ECWriteChunkMsgEx::InvalidateColumn(Column& c) {
  if (c.sock == nullptr) return;
  c.pool->InvalidateSock(c.sock);
  c.sock = nullptr;
}

void ECWriteChunkMsgEx::InvalidateAllColumns() {
  for (Column& c : columns_) InvalidateColumn(c);
}

bool ECWriteChunkMsgEx::SendMsgHead(uint64_t column) {
  Assert(column < columns_.size(), "SendMsgHead column out of range");
  if (column >= columns_.size()) return false;
  Column& col = columns_[column];
  NodeConnPool* pool = col.node ? col.node->PeerPool() : nullptr;
  if (pool == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}",
              col.node ? col.node->ToStr() : std::string(), eid_);
    return false;
  }
  const std::list<NicAddress> nics = NodeConnPoolEnv::Get().SyncOrLocalNics();
  const ConnPoolOwner* local = ProcessRegistry::Get().local_node.load(std::memory_order_acquire);
  Socket* s = nullptr;
  try {
    s = pool->AcquireSocket(local, nics, true);
  } catch (const SocketPoolBusyException& e) {
    // Every connection of the pool is held, this write's own heads among
    // them when its members share a node: the head fails, and the peer is
    // not counted as unreachable, which would have the master write around
    // a healthy member.
    ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={} err={}", col.node->ToStr(),
              eid_, e.what());
    return false;
  } catch (const SocketConnectException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", col.node->ToStr(), e.what());
    col.connect_failed = true;
    return false;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", col.node->ToStr(), e.what());
    col.connect_failed = true;
    return false;
  }
  if (s == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}", col.node->ToStr(), eid_);
    return false;
  }
  const bool fresh = s->first_used();
  if (fresh) {
    (void)env_->osd.ec_conn_err(local_osd_id_, col.osd, false);  // a reset; the count is not needed
    col.connect_failed = false;
  }
  std::unique_ptr<ECWriteChunkMsg> made = NewHead();
  ECWriteChunkMsg& head = *made;
  uint16_t ff = kSlaveBit | (header.featureFlags & kPassedOnBits);
  if (fast_commit_ && lens_[column] == 0) ff |= kFastCommitBit;
  head.header.featureFlags = ff;
  head.header.msgFlags = NetMessageHeader::kFlagsDefault;
  head.header.aux16 = col.osd;
  head.header.aux32 = 0xFFFFFFFF;
  head.session_id = session_id;
  head.fh = fh;
  head.start_index = start_index;
  head.path_info = path_info;
  head.access_flags = access_flags;
  head.block_size = block_size;
  head.off = off;
  head.cnt = cnt;
  head.user_id = user_id;
  head.group_id = group_id;
  head.project_id = project_id;
  head.s3 = s3;
  head.osd = col.osd;
  head.loff = starts_[column];
  head.lcnt = lens_[column];
  head.task_id = my_task_id_;
  try {
    std::vector<char> buf(head.MeasureMessage());
    Encoder e = head.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    Time t;
    s->Send(buf.data(), e.length(), 0);
    const uint32_t used = t.ElapsedMS();
    if (used > kSlowMs)
      ZLOG_INFO(LogTopic::General, "Send msg={} to_node={} to_osd={} used={}ms", head.ToStr(), col.node->ToStr(),
                col.osd, used);
    else
      ZLOG_DBG(LogTopic::General, "Send msg={} to_node={} to_osd={} used={}ms", head.ToStr(), col.node->ToStr(),
               col.osd, used);
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to send peer={} err={}", col.node->ToStr(), e.what());
    if (fresh) pool->AddUnreachable(s);
    pool->InvalidateSock(s);
    return false;
  }
  col.sock = s;
  col.pool = pool;
  return true;
}

ZarnErr ECWriteChunkMsgEx::SendFailed(Column& col, const SocketException& e) {
  ZLOG_WARN(LogTopic::General, "Failed to send msg={} peer={} err={}", ToStr(),
            col.node ? col.node->ToStr() : std::string(), e.what());
  InvalidateColumn(col);
  return ZarnErr_RpcSendFailed;
}

bool ECWriteChunkMsgEx::SendSlaveControlCode(int64_t code, bool release) {
  bool ok = true;
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    if (c == own_column_) continue;
    Column& col = columns_[c];
    if (code == WriteStatus::kDoCommit && col.deferred) {
      if (!SendMsgHead(c))
        ok = false;
      else if (release)
        ReleaseColumn(col);
      continue;
    }
    if (col.sock == nullptr) continue;
    try {
      int64_t word = code;
      col.sock->Send(&word, sizeof(word), 0);
      if (release) ReleaseColumn(col);
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Socket exception: {} fh_id={} peer={} code={}", e.what(), fh_,
                col.node ? col.node->ToStr() : std::string(), WriteStatus::ToStr(code));
      InvalidateColumn(col);
      ok = false;
    }
  }
  return ok;
}

CountOrErr ECWriteChunkMsgEx::RecvControlCode(uint64_t column, int64_t expected) {
  Column& col = columns_[column];
  if (col.sock == nullptr) return CountOrErr::Err(ZarnErr_RpcSendFailed);
  int64_t word = 0;
  try {
    Time t;
    col.sock->RecvExactT(&word, sizeof(word), 0, WordWaitMs());
    const uint32_t used = t.ElapsedMS();
    if (used > kSlowMs)
      ZLOG_FN(LogTopic::General, LogInfo, "RecvExactT", "Recv used={}ms from={} read={}", used,
              col.sock->peer_name, sizeof(word));
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Sock exception '{}' fh={} peer={}", e.what(), fh_,
              col.node ? col.node->ToStr() : std::string());
    InvalidateColumn(col);
    return CountOrErr::Err(ZarnErr_RpcSendFailed);
  }
  if (word == expected) return CountOrErr::FromWire(word);
  if (word >= kLowestPeerErr && word <= -1) {
    ReleaseColumn(col);
    return CountOrErr::FromWire(word);
  }
  ZLOG_WARN(LogTopic::Ec, "Recv unexpected data={} expected={} from={}", word, expected, col.osd);
  InvalidateColumn(col);
  return CountOrErr::Err(ZarnErr_RpcSendFailed);
}

CountOrErr ECWriteChunkMsgEx::RecvControlCode() {
  if (slave_) return CountOrErr::Count(0);
  CountOrErr result = CountOrErr::Count(0);
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    if (c == own_column_ || columns_[c].sock == nullptr || columns_[c].deferred) continue;
    const CountOrErr a = RecvControlCode(c, WriteStatus::kStart);
    if (a.Is(ZarnErr_TryAgain)) {
      result = a;
    } else if (a.Is(ZarnErr_IoError) || a.Is(ZarnErr_ReadonlyFilesystem)) {
      (void)ECAlignRead::HandleEIO(local_osd_id_, columns_[c].osd, a.err());  // logged
      result = CountOrErr::Err(ZarnErr_RpcSendFailed);
    } else if (!a.ok() && !result.Is(ZarnErr_TryAgain)) {
      result = a;
    }
  }
  return result;
}

ZarnErr ECWriteChunkMsgEx::PrepareBeforeWrite(RespCtx&) {
  if (slave_) return ZarnErr_OK;
  uint32_t good = 0;
  std::vector<bool> skipped(columns_.size(), false);
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    CombinedOsdState st;
    const bool known = env_->osd_states != nullptr && env_->osd_states->GetState(col.osd, st);
    switch (ClassifyECColumn(known, st.reachState, st.consistencyState)) {
      case ECColumnRole::kGood:
        col.good = true;
        ++good;
        break;
      case ECColumnRole::kSkipped: skipped[c] = true; break;
      case ECColumnRole::kResync:
        resync_list_.push_back(col.osd);
        skipped[c] = true;
        break;
      case ECColumnRole::kMember: break;
    }
  }
  if (good < group_.k) return ZarnErr_RpcSendFailed;
  for (uint16_t peer : resync_list_)
    if (!env_->osd.set_ec_needs_resync(group_.master, peer)) return ZarnErr_RpcSendFailed;
  resync_list_.clear();
  my_task_id_ = env_->ec_prep != nullptr ? env_->ec_prep->GenTaskID(local_osd_id_) : std::string();
  task_id = my_task_id_;
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    if (c == own_column_ || skipped[c]) continue;
    Column& col = columns_[c];
    if (fast_commit_ && lens_[c] == 0) {
      ZLOG_DBG(LogTopic::Ec, "Skip send msg header flag_fast_rpc={} osd index={} ", fast_commit_, c);
      col.deferred = true;
      continue;
    }
    if (!SendMsgHead(c)) {
      ZLOG_INFO(LogTopic::General, "Retrying rpc with node={} fh={}",
                col.node ? col.node->ToStr() : std::string(), fh_);
      (void)SendMsgHead(c);  // logged; the column is checked next
    }
    if (col.sock != nullptr) continue;
    if (!col.connect_failed) return ZarnErr_RpcSendFailed;
    if (env_->osd.ec_conn_err(local_osd_id_, col.osd, true) < kConnErrLimit) return ZarnErr_RpcSendFailed;
    // The slave has been unreachable too long: the write goes on without it,
    // and it is resynced later.
    if (col.good) {
      col.good = false;
      --good;
    }
    resync_list_.push_back(col.osd);
  }
  return good < group_.k ? ZarnErr_RpcSendFailed : ZarnErr_OK;
}

// ---------------------------------------------------------------------------
// Commit

ZarnErr ECWriteChunkMsgEx::MasterCommit(SessionLocalFile* file, int64_t& state) {
  const CountOrErr v = RecvControlCode();
  if (!v.ok()) {
    ZLOG_WARN(LogTopic::Ec, "Failed to recv control code fh={} status={} err={}", fh_,
              WriteStatus::ToStr(WriteStatus::kPreCommit), v.ToWire());
    ZarnErr r = v.err();
    if (v.Is(ZarnErr_TryAgain)) {
      QueueRedo();
      r = ZarnErr_RpcSendFailed;
    } else if (v.Is(ZarnErr_UnknownOsd)) {
      r = ZarnErr_RpcSendFailed;
    }
    (void)SendSlaveControlCode(WriteStatus::kAbort, false);  // logged; aborting anyway
    state = WriteStatus::kPreCommit;
    return r;
  }
  env_->settings.ec_test_pause.At(ECPausePoint::kMasterStarted, eid_);
  if (!SendSlaveControlCode(WriteStatus::kDoCommit, false)) {
    ZLOG_WARN(LogTopic::Ec, "Failed to send control code msg={} status={}", ToStr(),
              WriteStatus::ToStr(WriteStatus::kDoCommit));
    incomplete_commit_ = true;
  }
  env_->settings.ec_test_pause.At(ECPausePoint::kMasterCommit, eid_);
  const ZarnErr r = DoFlush(file);
  state = WriteStatus::kDoCommit;
  return r;
}

ZarnErr ECWriteChunkMsgEx::FinishWrite(ZarnErr result, int64_t state, int64_t block) {
  if (result != ZarnErr_OK || slave_) {
    InvalidateAllColumns();
    // The master's own share failed after the slaves were told to commit:
    // their columns hold the write, this one does not.
    if (!slave_ && state == WriteStatus::kDoCommit &&
        !env_->osd.set_ec_needs_resync(group_.master, local_osd_id_))
      ZLOG_WARN(LogTopic::Ec, "Failed to mark ec resync local_osd={} peer_osd={} fh={}", group_.master,
                local_osd_id_, fh_);
    return result;
  }
  FinalWords w;
  for (const Column& c : columns_)
    if (c.good) ++w.good;
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    if (c == own_column_) continue;
    Column& col = columns_[c];
    if (col.sock == nullptr) {
      if (col.good) {
        --w.good;
        incomplete_commit_ = true;
      }
      continue;
    }
    const CountOrErr word = RecvControlCode(c, lens_[c]);
    if (word == CountOrErr::Count(lens_[c])) continue;
    if (col.good) --w.good;
    FoldFinalWord(w, col, word.err(), block);
  }
  // With the outcome open for some participant, the record is what makes
  // the redo settle it: a write whose record was lost is not a success.
  bool record_lost = false;
  if (!incomplete_commit_) {
    (void)SendSlaveControlCode(WriteStatus::kCommited, true);  // logged; a lost slave redoes
  } else {
    InvalidateAllColumns();
    record_lost = !RecordPrepared(WriteStatus::kCommited);
  }
  for (uint16_t peer : w.failed_shares)
    if (!env_->osd.set_ec_needs_resync(group_.master, peer))
      ZLOG_WARN(LogTopic::Ec, "Failed to mark ec resync local_osd={} peer_osd={} fh={}", group_.master, peer,
                fh_);
  if (w.overall != ZarnErr_OK && w.overall != ZarnErr_RpcSendFailed) return w.overall;
  if (w.peer_failure || w.good < group_.k || record_lost) return ZarnErr_RpcSendFailed;
  for (uint16_t peer : w.disk_errors)
    if (!ECAlignRead::HandleEIO(local_osd_id_, peer, ZarnErr_IoError)) return ZarnErr_RpcSendFailed;
  for (uint16_t peer : resync_list_)
    if (!env_->osd.set_ec_needs_resync(local_osd_id_, peer)) return ZarnErr_RpcSendFailed;
  return ZarnErr_OK;
}

void ECWriteChunkMsgEx::FoldFinalWord(FinalWords& w, Column& col, ZarnErr e, int64_t block) {
  switch (ClassifyECFinalWord(e, col.deferred)) {
    case ECFinalWordAction::kDiskError:
      ZLOG_WARN(LogTopic::Ec, "Peer reports disk error. group={} peer_osd={}", osd, col.osd);
      w.disk_errors.push_back(col.osd);
      w.Fold(ZarnErr_RpcSendFailed);
      break;
    case ECFinalWordAction::kNoSpace:
      ZLOG_WARN(LogTopic::Ec, "Peer did not write all data osd_id={} fh={}", col.osd, fh_);
      w.failed_shares.push_back(col.osd);
      w.Fold(ZarnErr_NoSpaceLeft);
      break;
    case ECFinalWordAction::kPeerFailed:
      ZLOG_WARN(LogTopic::Ec, "Peer osd {} reports err={}", col.osd, e);
      w.peer_failure = true;
      incomplete_commit_ = true;
      break;
    case ECFinalWordAction::kRedirty:
      ZLOG_WARN(LogTopic::Ec, "Peer reports {} group={} peer_osd={} erase master block_id {} flag",
                ZarnErrToStr(e), osd, col.osd, block);
      // The member's share of the block is not local there: the block is
      // fetched again on its next use.
      if (tier_chunk_ && block >= 0) {
        tier_chunk_->BlockSetErased(static_cast<uint32_t>(block));
        (void)tier_chunk_->MetaSave(false, false);  // logged
      }
      w.Fold(ZarnErr_RpcSendFailed);
      break;
    case ECFinalWordAction::kRedo:
      ZLOG_WARN(LogTopic::General, "Chunk need redo osd={} fh={}", local_osd_id_, fh_);
      QueueRedo();
      w.Fold(ZarnErr_RpcSendFailed);
      break;
    case ECFinalWordAction::kOther:
      ZLOG_WARN(LogTopic::Ec, "Peer osd {} reports err={}", col.osd, e);
      w.failed_shares.push_back(col.osd);
      w.Fold(e);
      break;
  }
}

// ---------------------------------------------------------------------------
// Data phase

bool ECWriteChunkMsgEx::InOneBlock() const {
  return align_ && align_->in_one_stripe() && align_->one_ctx() != nullptr && align_->one_ctx()->in_one;
}

ZarnErr ECWriteChunkMsgEx::RecvStripes(RespCtx& ctx) {
  const int timeout = env_->settings.recv_timeout_ms.load();
  const int64_t width = static_cast<int64_t>(group_.k) * block_size;
  const int64_t first = std::min<int64_t>(bytes_to_recv_, width);
  char* buf = ctx.send_buf;
  int64_t recv_size = std::min<int64_t>(ctx.send_buf_size, std::numeric_limits<int32_t>::max());
  if (recv_size < first || buf == nullptr) {
    owned_recv_.reset(new char[std::max<int64_t>(first, 1)]);
    buf = owned_recv_.get();
    recv_size = first;
  }
  return MasterLoop(ctx, buf, recv_size, [&](char* into, int64_t n, int64_t expected) {
    ZLOG_CTX(LogTopic::Ec, "Recv bytes remaining={} using_zcopy_={}", expected, using_zcopy_);
    sock_->RecvExactT(into, static_cast<uint64_t>(n), 0, timeout);
    return true;
  });
}

ZarnErr ECWriteChunkMsgEx::ZcopyStripes(RespCtx& ctx, const iovec* regions, int64_t n, uint32_t z) {
  // The master's block map needs regions of z bytes each but the last. A
  // sender that sent its data in other pieces gives other shapes: those
  // bytes are copied out and take the copying road.
  std::vector<iovec> iovecs;
  int64_t got = 0;
  const int64_t want_regions = z > 0 ? (n + z - 1) / z : 0;
  for (int64_t i = 0; i < want_regions && got < n; ++i) {
    const bool last = i + 1 == want_regions;
    if (regions[i].iov_base == nullptr || (!last && regions[i].iov_len != z) || regions[i].iov_len > z) break;
    iovecs.push_back(regions[i]);
    got += static_cast<int64_t>(regions[i].iov_len);
  }
  if (got != n) return CopyZcopyRegions(ctx, regions, n, z);
  char* pbuf = nullptr;
  uint32_t plen = 0;
  void* memctx = sock_->GetMemCtx();
  sock_->GetParityBufferInfo(&pbuf, &plen);
  const ZarnErr r =
      PrepareDataAndSendToSlavesZcopy(iovecs, memctx, z, reinterpret_cast<uint8_t*>(pbuf), plen, n, off, n);
  if (r != ZarnErr_OK) return ZarnErr_RpcSendFailed;
  ZLOG_CTX(LogTopic::Ec, "Received all the data");
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::MasterLoop(RespCtx& ctx, char* buf, int64_t recv_size,
                                      const std::function<bool(char*, int64_t, int64_t)>& fetch) {
  std::unique_ptr<uint8_t[]> owned_blocks;
  std::unique_ptr<uint8_t*[]> blocks;
  // The stripe buffer holds one pass of the loop below, and no pass is
  // longer than the write: sized by the receive buffer alone, a small write
  // would take several MiB of stripes it never touches.
  const int64_t pass = std::min(recv_size, bytes_to_recv_);
  if (ECIOHelper::CreateBuffer(nullptr, 0, owned_blocks, blocks, group_, std::max<int64_t>(pass, 1),
                               block_size) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Ec, LogErr, "Invalid stripe geometry msg={} recv_size={}", ToStr(), recv_size);
    IncrementalRecvPaddingAndDropped(ctx, bytes_to_recv_);
    return ZarnErr_InvalidArgument;
  }
  int64_t expected = bytes_to_recv_;
  int64_t pos = off;
  while (expected > 0) {
    // Every pass but the last fills the buffer, so the passes have the same
    // shapes whatever the source.
    const int64_t n = std::min(expected, recv_size);
    const int64_t t0 = phases_.on ? SteadyNs() : 0;
    if (!fetch(buf, n, expected)) return ZarnErr_RpcSendFailed;
    if (phases_.on) phases_.recv_ns += SteadyNs() - t0;
    ZLOG_CTX(LogTopic::General, "fh={} off={} count={} hexdump={}", fh_, off, cnt,
             StringTk::HexDumpBuffer(buf, std::min<int64_t>(n, 64)));
    if (PrepareDataAndSendToSlaves(buf, blocks.get(), n, pos, expected) != ZarnErr_OK) {
      IncrementalRecvPaddingAndDropped(ctx, expected - n);
      return ZarnErr_RpcSendFailed;
    }
    if (n != expected) FillLastLoopWriteData(buf, pos, n, blocks.get(), 0);
    expected -= n;
    pos += n;
  }
  ZLOG_CTX(LogTopic::Ec, "Received all the data");
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::CopyZcopyRegions(RespCtx& ctx, const iovec* regions, int64_t n, uint32_t z) {
  ZLOG_INFO(LogTopic::Ec, "Zero copy regions are not of buffer size {}; copying {} bytes msg={}", z, n, ToStr());
  using_zcopy_ = false;
  char* buf = ctx.send_buf;
  if (buf == nullptr || static_cast<int64_t>(ctx.send_buf_size) < n) {
    owned_recv_.reset(new char[static_cast<size_t>(n)]);
    buf = owned_recv_.get();
  }
  // Every region holds at least one byte, so this walks at most n of them.
  int64_t at = 0;
  for (const iovec* r = regions; at < n; ++r) {
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(r->iov_len), n - at);
    if (r->iov_base == nullptr || len <= 0) {
      ZLOG_ERR(LogTopic::Ec, "Unexpected zero copy region at={} expect={} msg={}", at, n, ToStr());
      return ZarnErr_RpcSendFailed;
    }
    std::memcpy(buf + at, r->iov_base, static_cast<size_t>(len));
    at += len;
  }
  // One pass over bytes that are already here.
  return MasterLoop(ctx, buf, n, [](char*, int64_t, int64_t) { return true; });
}

ZarnErr ECWriteChunkMsgEx::PrepareDataAndSendToSlavesZcopy(const std::vector<iovec>& iovecs, void* memctx,
                                                           uint32_t z, uint8_t* pbuf, int64_t plen, int64_t len,
                                                           int64_t pos, int64_t remaining) {
  if (slave_) return ZarnErr_OK;
  if (pos < 0 || len < 0) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid off={} or len={} eid={}", pos, len, eid_);
    return ZarnErr_InvalidArgument;
  }
  try {
    ECBlockMap map(pos, len, z, group_.k, group_.m, block_size);
    int64_t length = map.MapZcopyBlocksToECBlocks(iovecs);
    if (pbuf == nullptr || plen < map.parity_len()) throw std::string("Parity len is less than required");
    map.MapParityBlocksToEcBlocks(pbuf, plen);
    int64_t skip = 0;
    if (pos == off && align_) align_->FillFront(map, skip);
    if (len == remaining && align_) align_->FillExtra(map, length);
    if (!rs_) rs_ = std::make_unique<ReedSolomon>(group_.k, group_.m);
    std::vector<uint8_t*> data(group_.k);
    std::vector<uint8_t*> parity(group_.m);
    for (int r = 0; r < map.row() && length > 0; ++r) {
      const int64_t e = std::min(length, map.encode_len(r % map.cells_per_block()));
      length -= e;
      if (skip >= e) {
        skip -= e;
        continue;
      }
      for (int c = 0; c < group_.k; ++c) data[c] = map.GetBlockAddr(r, c);
      for (int c = 0; c < group_.m; ++c) parity[c] = map.GetBlockAddr(r, group_.k + c);
      // A cell no data, parity or fill reached would be encoded from nowhere.
      for (int c = 0; c < map.col(); ++c)
        if ((c < group_.k ? data[c] : parity[c - group_.k]) == nullptr)
          throw std::string("Unfilled cell row=") + std::to_string(r) + " column=" + std::to_string(c);
      rs_->Encode(data.data(), parity.data(), static_cast<int>(e - skip), static_cast<int>(skip));
      skip = 0;
    }
    map.DumpMapData();
    return SendToSlavesZcopy(map, memctx);
  } catch (const std::string& err) {
    ZLOG_ERR(LogTopic::Ec, "Error occured about ec block map err={}", err);
    return ZarnErr_RpcSendFailed;
  }
}

ZarnErr ECWriteChunkMsgEx::SendToSlavesZcopy(const ECBlockMap& map, void* memctx) {
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    for (int r = 0; r < map.row(); ++r) {
      const ECBlockMap::Cell& cell = map.GetCell(r, static_cast<int>(c));
      if (!cell.valid || cell.len <= 0) continue;
      uint8_t* addr = map.GetBlockAddr(r, static_cast<int>(c));
      if (c == own_column_) {
        ZLOG_CTX(LogTopic::Ec, "index={} len={} data={}", zcopy_iovs_.size(), cell.len,
                 StringTk::HexDumpBuffer(addr, std::min<int64_t>(cell.len, 32)));
        zcopy_iovs_.push_back(iovec{addr, static_cast<size_t>(cell.len)});
        local_len_ += cell.len;
        continue;
      }
      if (col.sock == nullptr) break;
      try {
        col.sock->ZcopySend(addr, static_cast<uint64_t>(cell.len), 0, memctx);
      } catch (const SocketException& e) {
        return SendFailed(col, e);
      }
    }
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::CheckGdsList() const {
  if (gds_.started || gds.dma_count == 0 || gds.dma_count > GdsInfo::kMaxBuffers) {
    ZLOG_INFO(LogTopic::General, "Failed to handle entities in RDMA buffers sgl={} current={}", gds.dma_count,
              gds_.started ? gds.dma_count - gds_.next : gds.dma_count);
    return ZarnErr_InvalidArgument;
  }
  // Each entry offers [address + offset, address + length). An offset past
  // its length would wrap the unsigned difference, and a sum kept below
  // `cnt` at every step cannot wrap either.
  uint64_t total = 0;
  bool sane = cnt >= 0;
  for (uint64_t i = 0; i < gds.dma_count && sane; ++i) {
    sane = gds.gds_third[i] <= gds.gds_second[i] &&
           gds.gds_second[i] - gds.gds_third[i] <= static_cast<uint64_t>(cnt) - total;
    if (sane) total += gds.gds_second[i] - gds.gds_third[i];
  }
  // The pull never allocates: one stripe must fit the worker buffer.
  const int64_t width = static_cast<int64_t>(group_.k) * block_size;
  const int64_t recv_size = static_cast<int64_t>(std::min<uint64_t>(recv_size_hint_, INT32_MAX));
  if (!sane || total != static_cast<uint64_t>(cnt) || recv_size < std::min(cnt, width)) {
    ZLOG_INFO(LogTopic::General, "Failed to handle rdma size={} expect={}", sane ? total : gds.total_size(), cnt);
    return ZarnErr_InvalidArgument;
  }
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::IncrementalRecvAndSendStatefulRDMA(RespCtx& ctx, SessionLocalFile*) {
  bytes_to_recv_ = drain_len_;
  // Checked with the request's numbers; a list that was ever read is not
  // read again.
  if (ctx.send_buf == nullptr || CheckGdsList() != ZarnErr_OK) return ZarnErr_InvalidArgument;
  const int64_t recv_size = std::min<int64_t>(ctx.send_buf_size, std::numeric_limits<int32_t>::max());
  gds_.started = true;
  gds_.next = 0;
  gds_.read = 0;
  return MasterLoop(ctx, ctx.send_buf, recv_size, [&](char* into, int64_t n, int64_t expected) {
    ZLOG_CTX(LogTopic::Ec, "Recv bytes remaining {}", expected);
    return GdsRead(into, n) == n;
  });
}

int64_t ECWriteChunkMsgEx::GdsRead(char* into, int64_t n) {
  // The entries from the cursor, cut where the buffer ends: a pass always
  // fills it, and an entry longer than the buffer is read over several.
  std::vector<uint64_t> remotes;
  std::vector<uint64_t> lens;
  std::vector<uint64_t> at;
  const uint64_t first = gds_.next;
  uint64_t next = gds_.next;
  uint64_t read = gds_.read;
  int64_t got = 0;
  while (got < n && next < gds.dma_count) {
    const uint64_t left = gds.gds_second[next] - gds.gds_third[next] - read;
    const uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(n - got));
    if (take > 0) {
      remotes.push_back(gds.gds_first[next] + gds.gds_third[next] + read);
      lens.push_back(take);
      at.push_back(static_cast<uint64_t>(got));
      got += static_cast<int64_t>(take);
    }
    if (take < left) {
      ZLOG_CTX(LogTopic::Ec, "Data transfer need more");
      read += take;
    } else {
      ++next;
      read = 0;
    }
  }
  if (lens.empty()) return 0;
  // One read of every range: range i lands at `into + at[i]`. The local key
  // is left to the transport (it registers `into` itself); the request's
  // `tag` is never taken as a local key.
  for (uint64_t& a : at) a += reinterpret_cast<uint64_t>(into);
  TimeFine t;
  int rc = -1;
  try {
    rc = sock_->readv(into, static_cast<uint32_t>(lens.size()), at.data(), lens.data(), 0, remotes.data(),
                      gds.key);
  } catch (const SocketException& e) {
    ZLOG_ERR(LogTopic::General, "Failed to readv num_sgl={} err={}", lens.size(), e.what());
    return -1;
  }
  if (rc != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to readv num_sgl={} err={}", lens.size(), rc);
    return -1;
  }
  gds_.next = next;
  gds_.read = read;
  ZLOG_DBG(LogTopic::General, "RDMA READ buff size={}, remote_idx_start/end={}/{}, num_sgl={} elapsed_us={}", got,
           first, next, lens.size(), t.ElapsedMicro());
  return got;
}

ZarnErr ECWriteChunkMsgEx::PrepareDataAndSendToSlaves(const char* buf, uint8_t** blocks, int64_t len, int64_t pos,
                                                      int64_t remaining) {
  if (slave_) return ZarnErr_OK;
  const int64_t bs = block_size;
  const int64_t width = static_cast<int64_t>(group_.k) * bs;
  const bool first = pos == off;
  const bool last = len == remaining;
  const bool one_block = InOneBlock();
  int64_t r = 0;
  if (first) {
    const int64_t d = (off + width - 1) / width * width - off;
    if (d > 0 && d < bs)
      r = d - bs;
    else if (one_block)
      r = -(off % bs);
  }
  const int64_t end_row = (pos + len) / width * width;
  for (int64_t s = pos / width * width; s < end_row; s += width) {
    ECIOHelper::SplitToECBlocks(group_, bs, blocks, r, buf, len, s - pos);
    r += bs;
  }
  int64_t start = 0;
  if (first && align_) align_->FillFront(blocks, start);
  int64_t length = r - start;
  if (last) {
    FillLastLoopWriteData(buf, pos, len, blocks, r);
    if (align_) align_->FillExtra(blocks, r, length, start);
  }
  if (length > 0) {
    if (!rs_) rs_ = std::make_unique<ReedSolomon>(group_.k, group_.m);
    const int64_t t0 = phases_.on ? SteadyNs() : 0;
    rs_->Encode(blocks, blocks + group_.k, static_cast<int>(length), static_cast<int>(start));
    if (phases_.on) phases_.encode_ns += SteadyNs() - t0;
  }
  const int64_t t0 = phases_.on ? SteadyNs() : 0;
  const ZarnErr sent = SendToSlaves(blocks, pos, len, remaining);
  if (phases_.on) phases_.send_ns += SteadyNs() - t0;
  return sent;
}

void ECWriteChunkMsgEx::FillLastLoopWriteData(const char* buf, int64_t pos, int64_t len, uint8_t** blocks,
                                              int64_t row_off) {
  const int64_t bs = block_size;
  const int64_t width = static_cast<int64_t>(group_.k) * bs;
  const int64_t t = (pos + len) % width;
  if (t == 0) return;
  if (InOneBlock()) {
    const int64_t col = (off % width) / bs;
    memcpy(blocks[col], buf, static_cast<size_t>(len));
    return;
  }
  const int64_t u = std::min(t, len);
  ZLOG_CTX(LogTopic::General, "dest_offset={} src_start={} src_length={} src_offset={}", row_off, len - u, u,
           u - t);
  ECIOHelper::SplitToECBlocks(group_, bs, blocks, row_off, buf + (len - u), u, u - t);
}

ZarnErr ECWriteChunkMsgEx::SendToSlaves(uint8_t** blocks, int64_t pos, int64_t len, int64_t remaining) {
  const int64_t width = static_cast<int64_t>(group_.k) * block_size;
  int64_t range_off = pos;
  int64_t range_len = len;
  if (len != remaining) range_len -= (pos + len) % width;
  if (pos != off) {
    const int64_t back = pos % width;
    range_off -= back;
    range_len += back;
  }
  std::vector<int64_t> starts;
  std::vector<int64_t> lens;
  ECIOHelper::CalcECBlockPositions(group_, block_size, range_off, range_len, starts, lens);
  const int64_t base = starts[columns_.size() - 1];
  for (uint64_t c = 0; c < columns_.size(); ++c) {
    const int64_t n = lens[c];
    if (n <= 0) continue;
    const uint8_t* src = blocks[c] + (starts[c] - base);
    if (c == own_column_) {
      if (!owned_local_) owned_local_.reset(new char[std::max<int64_t>(lens_[c], 1)]);
      if (local_len_ + n > lens_[c]) {
        ZLOG_ERR(LogTopic::Ec, "Own share overruns its span fh={} have={} add={} span={}", fh_, local_len_, n,
                 lens_[c]);
        return ZarnErr_RpcSendFailed;
      }
      memcpy(owned_local_.get() + local_len_, src, static_cast<size_t>(n));
      local_len_ += n;
      local_buf_ = owned_local_.get();
      continue;
    }
    Column& col = columns_[c];
    if (col.sock == nullptr) continue;
    try {
      col.sock->Send(src, static_cast<uint64_t>(n), 0);
    } catch (const SocketException& e) {
      return SendFailed(col, e);
    }
  }
  return ZarnErr_OK;
}
