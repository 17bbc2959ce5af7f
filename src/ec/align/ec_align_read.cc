#include "ec/align/ec_align_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "common/assert.h"
#include "common/fault_inject.h"
#include "common/high_resolution_stats.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/osd_fd_type.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "ec/ec_write_chunk_msg.h"
#include "ec/reed_solomon.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "nodes/nodes_tk.h"
#include "storage/chunk/session_local_file.h"

namespace {

// A local read slower than this is logged at INFO on the disk topic.
constexpr uint32_t kSlowReadMs = 1000;
// Read buffers start on a page, so an aligned direct read of the first block
// needs no buffered retry.
constexpr size_t kBufAlign = 4096;

}  // namespace

ECAlignParams ECAlignParams::FromMsg(const ECWriteChunkMsg& msg) {
  ECAlignParams p;
  p.fh = msg.fh;
  p.group_id = msg.osd;
  p.start_index = msg.start_index;
  p.off = msg.off;
  p.cnt = msg.cnt;
  p.block_size = msg.block_size;
  p.session_id = msg.session_id;
  p.access_flags = msg.access_flags;
  p.path_info = msg.path_info;
  p.s3 = msg.s3;
  p.tier_bypass = msg.Has(ECWriteChunkMsg::kTierBypass);
  return p;
}

ECAlignRead::ReadCtx::ReadCtx(uint32_t n, int64_t offset, int64_t count, bool one)
    : osd_offset(offset), osd_count(count), in_one(one), recode(one), need(n, false), got(n, false) {
  size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(count);
  // aligned_alloc wants a multiple of the alignment, and never 0 bytes.
  size_t rounded = (bytes + kBufAlign - 1) / kBufAlign * kBufAlign;
  buf = static_cast<uint8_t*>(std::aligned_alloc(kBufAlign, rounded == 0 ? kBufAlign : rounded));
  if (buf == nullptr) throw std::bad_alloc();
  blocks.resize(n);
  for (uint32_t i = 0; i < n; ++i) blocks[i] = buf + static_cast<size_t>(i) * static_cast<size_t>(count);
}

ECAlignRead::ReadCtx::~ReadCtx() {
  // An answer that was never read must not stay on a pooled connection.
  for (Peer& p : peers)
    if (p.sock != nullptr && p.node)
      if (NodeConnPool* pool = p.node->PeerPool()) pool->InvalidateSock(p.sock);
  std::free(buf);
}

ECAlignRead::ECAlignRead(const ECWriteChunkMsg& msg, NetMessage::RespCtx& ctx, SessionLocalFile* file)
    : ECAlignRead(ECAlignParams::FromMsg(msg), ctx, file) {}

ECAlignRead::ECAlignRead(const ECAlignParams& params, NetMessage::RespCtx& ctx, SessionLocalFile* file)
    : ECAlignRead(params, ctx, file, false) {}

ECAlignRead::ECAlignRead(const ECAlignParams& params, NetMessage::RespCtx& ctx, SessionLocalFile* file,
                         bool zero_source)
    : p_(params), ctx_(&ctx), file_(file), env_(ChunkHandlerEnv::Current()), zero_source_(zero_source) {
  ECGroup g;
  if (env_ == nullptr || env_->ec_map == nullptr || !env_->ec_map->GetGroup(p_.group_id, &g)) g = ECGroup{};
  group_ = g;
  k_ = g.k;
  m_ = g.m;
  master_ = g.master;
  const size_t n = g.osds.size();
  osds_.resize(n);
  const size_t s = n == 0 ? 0 : p_.start_index % n;
  for (size_t i = 0; i < n; ++i) osds_[i] = g.osds[(i + s) % n];
  // A group the write handler should have refused gets no codec; the read
  // step then refuses instead of dividing by a zero stripe.
  if (k_ >= 1 && m_ >= 1 && n == k_ + m_) rs_ = std::make_unique<ReedSolomon>(k_, m_);
  offset_ = p_.off;
  count_ = p_.cnt;
  block_size_ = p_.block_size;
  stripe_size_ = block_size_ * static_cast<int64_t>(k_);
  master_pos_ = n;
  for (size_t i = 0; i < n; ++i)
    if (osds_[i] == master_) {
      master_pos_ = i;
      break;
    }
  if (master_pos_ >= n) Assert(false, "Master osd id is not in ec group");
}

ECAlignRead::~ECAlignRead() = default;

ZarnErr ECAlignRead::LoadAlignData() {
  if (!rs_) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse align read of unknown ec group={} fh={}", p_.group_id, p_.fh);
    return ZarnErr_UnknownOsd;
  }
  if (block_size_ <= 0 || offset_ < 0 || count_ < 0 || offset_ > std::numeric_limits<int64_t>::max() - count_) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse align read fh={} block_size={} offset={} count={}", p_.fh,
                 block_size_, offset_, count_);
    return ZarnErr_InvalidArgument;
  }
  const int64_t ss = stripe_size_;
  // An empty write changes no stripe.
  if (count_ == 0 || (offset_ % ss == 0 && count_ % ss == 0)) return ZarnErr_OK;
  if (offset_ / ss == (offset_ + count_ - 1) / ss) {
    in_one_stripe_ = true;
    ZarnErr r = LoadAtOneLoop();
    ZarnErr f = FinishRead(one_ctx_.get(), r != ZarnErr_OK);
    return f != ZarnErr_OK ? f : r;
  }
  ZarnErr rf0 = LoadFront();
  ZarnErr rb0 = rf0 == ZarnErr_OK ? LoadBack() : ZarnErr_OK;
  ZarnErr rf = FinishRead(front_ctx_.get(), rf0 != ZarnErr_OK);
  ZarnErr rb = FinishRead(back_ctx_.get(), rb0 != ZarnErr_OK);
  if (rf == ZarnErr_OK) rf = rf0;
  if (rb == ZarnErr_OK) rb = rb0;
  return rf != ZarnErr_OK ? rf : rb;
}

ZarnErr ECAlignRead::LoadAtOneLoop() {
  const int64_t bs = block_size_, ss = stripe_size_, off = offset_, len = count_;
  const int64_t e = off % ss, c = (off + len) % ss;
  std::vector<uint32_t> need;
  if (off / bs == (off + len - 1) / bs) {
    need.push_back(static_cast<uint32_t>((off / bs) % k_));
    for (uint32_t i = k_; i < k_ + m_; ++i) need.push_back(i);
    return Plan(one_ctx_, "Read at one osd", bs * (off / ss) + off % bs, len, true, need);
  }
  for (int64_t i = 0; i < (e + bs - 1) / bs; ++i) need.push_back(static_cast<uint32_t>(i));
  if (c != 0)
    for (int64_t i = c / bs; i < k_; ++i) need.push_back(static_cast<uint32_t>(i));
  return Plan(one_ctx_, "Read at one osd", bs * (off / ss), bs, false, need);
}

ZarnErr ECAlignRead::LoadFront() {
  const int64_t bs = block_size_, ss = stripe_size_, off = offset_;
  const int64_t e = off % ss;
  if (e == 0) return ZarnErr_OK;
  std::vector<uint32_t> need;
  if (bs < ss - e) {
    for (int64_t i = 0; i < (e + bs - 1) / bs; ++i) need.push_back(static_cast<uint32_t>(i));
    return Plan(front_ctx_, "Read front", bs * (off / ss), bs, false, need);
  }
  for (uint32_t i = k_ - 1; i < k_ + m_; ++i) need.push_back(i);
  return Plan(front_ctx_, "Read front", bs * (off / ss) + off % bs, ss - e, true, need);
}

ZarnErr ECAlignRead::LoadBack() {
  const int64_t bs = block_size_, ss = stripe_size_, end = offset_ + count_;
  const int64_t c = end % ss;
  if (c == 0) return ZarnErr_OK;
  std::vector<uint32_t> need;
  if (c > bs) {
    for (int64_t i = c / bs; i < k_; ++i) need.push_back(static_cast<uint32_t>(i));
    return Plan(back_ctx_, "Read back", bs * (end / ss), bs, false, need);
  }
  need.push_back(0);
  for (uint32_t i = k_; i < k_ + m_; ++i) need.push_back(i);
  return Plan(back_ctx_, "Read back", bs * (end / ss), c, true, need);
}

ZarnErr ECAlignRead::Plan(std::unique_ptr<ReadCtx>& slot, const char* what, int64_t osd_offset, int64_t osd_count,
                          bool in_one, const std::vector<uint32_t>& needed) {
  try {
    slot = std::make_unique<ReadCtx>(k_ + m_, osd_offset, osd_count, in_one);
  } catch (const std::bad_alloc&) {
    // The requests of a stripe planned before are still answered and taken.
    ZLOG_ERR(LogTopic::Ec, "Failed to alloc align read buffer fh={} bytes={}", p_.fh,
             static_cast<int64_t>(k_ + m_) * osd_count);
    slot.reset();
    return ZarnErr_OutOfMemory;
  }
  for (uint32_t i : needed) slot->need[i] = true;
  ZLOG_DBG(LogTopic::General, "{} fh={} block_size={} offset={} count={} in_one={} osd_offset={} osd_count={}",
           what, p_.fh, block_size_, offset_, count_, in_one, osd_offset, osd_count);
  return PrepareRead(*slot);
}

ZarnErr ECAlignRead::CheckOsdStatus(uint16_t osd) {
  auto it = osd_status_.find(osd);
  if (it != osd_status_.end()) return it->second;
  ZarnErr st = env_ != nullptr && env_->osd_states != nullptr ? ECIOHelper::CheckOsdStatus(*env_->osd_states, osd)
                                                              : ZarnErr_UnknownOsd;
  osd_status_.emplace(osd, st);
  return st;
}

ZarnErr ECAlignRead::ReadCheckStatus(ReadCtx& ctx, uint32_t /*start_index*/) {
  const uint32_t n = k_ + m_;
  uint32_t down = 0;
  bool needed_down = false;
  // osds_ is already rotated by the start index.
  for (uint32_t i = 0; i < n; ++i) {
    ZarnErr st = CheckOsdStatus(osds_[i]);
    if (st == ZarnErr_UnknownOsd) {
      ctx.status = ZarnErr_RpcSendFailed;
      ctx.mode = kModeFailed;
      return ZarnErr_RpcSendFailed;
    }
    if (st != ZarnErr_OK) {
      ++down;
      if (ctx.need[i]) needed_down = true;
    }
  }
  if (down > m_) {
    ctx.status = ZarnErr_RpcSendFailed;
    ctx.mode = kModeFailed;
    return ZarnErr_RpcSendFailed;
  }
  if (needed_down) {
    ctx.mode = kModeDecode;
    ctx.recode = false;
  } else {
    ctx.mode = kModeDirect;
  }
  return ZarnErr_OK;
}

std::unique_ptr<ReadChunkMsg> ECAlignRead::MakeReadMsg(int64_t osd_offset, int64_t osd_count) const {
  auto req = std::make_unique<ReadChunkMsg>();
  req->header.msgFlags |= NetMessageHeader::kFlagPrefix;
  req->prefixValue = 1;
  req->header.featureFlags = kPeerReadFeatures | (p_.tier_bypass ? ReadChunkMsg::kNetworkOnly : 0);
  req->SetFh(p_.fh);
  req->off = osd_offset;
  req->len = osd_count;
  req->access_flags =
      p_.access_flags | ((p_.access_flags & ReadChunkMsg::kWriteIntent) ? ReadChunkMsg::kReadWriteIntent : 0);
  req->session_id = p_.session_id;
  req->path_info = p_.path_info;
  req->s3 = p_.s3;
  req->ec_block_size = static_cast<int32_t>(p_.block_size);
  req->ec_start_index = p_.start_index;
  req->projid = 0;
  req->rts = 0;
  req->migrate_retry = 0;
  return req;
}

ZarnErr ECAlignRead::PrepareRead(ReadCtx& ctx) {
  ZarnErr r = ReadCheckStatus(ctx, p_.start_index);
  if (r != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::General, "Failed to check status err={}", r);
    return r;
  }
  std::unique_ptr<ReadChunkMsg> req = zero_source_ ? nullptr : MakeReadMsg(ctx.osd_offset, ctx.osd_count);
  const uint32_t n = k_ + m_;
  const int32_t p = master_pos_ < n ? static_cast<int32_t>(master_pos_) : -1;
  const bool decode = ctx.mode == kModeDecode;
  uint32_t count = 0;
  if (p >= 0 && (decode || ctx.need[p])) {
    ctx.local_index = p;
    count = 1;
  }
  if (decode && count >= k_) return ZarnErr_OK;
  const uint16_t local = file_ != nullptr ? file_->osd_id : master_;
  for (uint32_t i = 0; i < n; ++i) {
    if (!decode && !ctx.need[i]) continue;
    if (CheckOsdStatus(osds_[i]) != ZarnErr_OK) continue;
    if (osds_[i] == local) continue;
    if (zero_source_) {
      ctx.zero_positions.push_back(i);
      ctx.status = ZarnErr_OK;
      ++count;
      if (decode && count >= k_) return ZarnErr_OK;
      continue;
    }
    r = ReadSendMsgHead(ctx, osds_[i], *req, i);
    if (r != ZarnErr_OK) {
      if (!decode) return r;
      continue;
    }
    ++count;
    if (decode && count >= k_) return ZarnErr_OK;
  }
  return ctx.status;
}

ZarnErr ECAlignRead::ReadSendMsgHead(ReadCtx& ctx, uint16_t osd, ReadChunkMsg& req, uint32_t pos) {
  ZarnErr err = ZarnErr_OK;
  std::shared_ptr<Node> node = env_ != nullptr ? env_->node_of_osd(osd, &err) : nullptr;
  if (!node) {
    if (err == ZarnErr_OK) err = ZarnErr_UknownNode;
    ZLOG_WARN(LogTopic::General, "Failed to ref peer={} err={}", osd, err);
    ctx.status = err;
    return err;
  }
  req.header.aux16 = osd;
  req.osd = osd;
  // The request is shared by the context's peers: once one peer needs the
  // older layout, the later ones get it too (every peer reads both).
  if (!NodesTk::NodeSupport(&req, node->VersionText(), node->type)) {
    req.header.msgFlags &= static_cast<uint8_t>(~NetMessageHeader::kFlagPrefix);
    req.prefixValue = 0;
  }
  NodeConnPool* pool = node->PeerPool();
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  const std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Socket* sock = nullptr;
    try {
      if (pool != nullptr) sock = pool->AcquireSocket(nullptr, nics, false);
      if (sock != nullptr) {
        std::vector<char> buf = MsgBuf::CreateMsgBuf(req);
        sock->Send(buf.data(), buf.size(), 0);
        ZLOG_DBG(LogTopic::General, "Sent ReadChunkMsg eid={} offset={} size={} peer={} osd={}", p_.fh, req.off,
                 req.len, sock->ToStr(), osd);
        ctx.peers.push_back({node, sock, pos});
        return ZarnErr_OK;
      }
      ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}", osd, p_.fh);
    } catch (const SocketConnectException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", node->ToStr(), e.what());
      if (sock != nullptr) pool->InvalidateSock(sock);
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to send peer={} err={}", node->ToStr(), e.what());
      if (sock != nullptr) pool->InvalidateSock(sock);
    }
    if (attempt == 0) ZLOG_INFO(LogTopic::General, "Retrying rpc to peer={}", node->ToStr());
  }
  ctx.status = ZarnErr_RpcSendFailed;
  return ZarnErr_RpcSendFailed;
}

ZarnErr ECAlignRead::FinishRead(ReadCtx* ctx, bool failed) {
  if (ctx == nullptr) return ZarnErr_OK;
  if (ctx->mode == kModeFailed) return ctx->status;
  const int64_t cnt = ctx->osd_count;
  if (zero_source_) {
    if (!failed) {
      if (ctx->local_index != -1) ctx->zero_positions.push_back(static_cast<uint32_t>(ctx->local_index));
      for (uint32_t pos : ctx->zero_positions) {
        ctx->got[pos] = true;
        std::memset(ctx->blocks[pos], 0, static_cast<size_t>(cnt));
      }
    }
    ctx->zero_positions.clear();
  } else if (ctx->local_index != -1 && !failed) {
    uint8_t* block = ctx->blocks[ctx->local_index];
    int64_t r = ReadLocal(block, ctx->osd_offset, cnt, p_.tier_bypass);
    if (r < 0) {
      ctx->status = static_cast<ZarnErr>(-r);
      failed = true;
    } else {
      ctx->got[ctx->local_index] = true;
      std::memset(block + r, 0, static_cast<size_t>(cnt - r));
    }
  }
  // Every answer is taken, also after a failure, so none stays unread on a
  // pooled connection.
  for (ReadCtx::Peer& peer : ctx->peers) {
    uint8_t* block = ctx->blocks[peer.pos];
    int64_t d = ECIOHelper::AlignReadRecvData(peer.node, peer.sock, reinterpret_cast<char*>(block), cnt);
    peer.sock = nullptr;
    if (d < 0) {
      ZarnErr e = static_cast<ZarnErr>(-d);
      if (e == ZarnErr_IoError || e == ZarnErr_ReadonlyFilesystem) {
        (void)HandleEIO(master_, osds_[peer.pos], e);  // logged
        ctx->status = ZarnErr_RpcSendFailed;
      } else {
        ctx->status = e;
      }
      failed = true;
    } else if (!failed) {
      ctx->got[peer.pos] = true;
      std::memset(block + d, 0, static_cast<size_t>(cnt - d));
    }
  }
  ctx->peers.clear();
  if (failed && ctx->status == ZarnErr_OK) ctx->status = ZarnErr_RpcSendFailed;
  if (ctx->mode == kModeDirect || failed) return ctx->status;

  const uint32_t n = k_ + m_;
  uint32_t have = 0;
  for (uint32_t i = 0; i < n; ++i) have += ctx->got[i] ? 1 : 0;
  if (have < k_) {
    // A short count without a failed send would otherwise pass as success.
    if (ctx->status == ZarnErr_OK) ctx->status = ZarnErr_RpcSendFailed;
    return ctx->status;
  }
  std::vector<uint8_t> erased, wanted;
  for (uint32_t i = 0; i < n; ++i)
    if (!ctx->got[i]) {
      erased.push_back(static_cast<uint8_t>(i));
      if (i < k_) wanted.push_back(static_cast<uint8_t>(i));
    }
  if (!wanted.empty() && !rs_->DecodePartial(ctx->blocks.data(), erased, wanted, static_cast<int>(cnt))) {
    ZLOG_WARN(LogTopic::Ec, "Failed to decode align read fh={} osd_offset={} osd_count={}", p_.fh,
              ctx->osd_offset, cnt);
    ctx->status = ZarnErr_InternalError;
    return ctx->status;
  }
  ctx->status = ZarnErr_OK;
  return ZarnErr_OK;
}

int64_t ECAlignRead::ReadLocal(uint8_t* buf, int64_t offset, int64_t count, bool skip) {
  if (skip || count == 0) {
    // The peers of a tier-bypass read send zeros; the local block says the same
    // rather than what the allocator left.
    if (count > 0) std::memset(buf, 0, static_cast<size_t>(count));
    return count;
  }
  Time t;
  int fd = file_->read_fd.load();
  if (fd == -1) {
    std::shared_lock lk(file_->lock);
    fd = file_->read_fd.load();
    if (fd == -1) fd = file_->write_fd.load();
  }
  ssize_t r = FaultInject::Pread(fd, buf, static_cast<size_t>(count), offset);
  int64_t result = r < 0 ? -errno : r;
  if (result == -EINVAL && (file_->open_flags & O_DIRECT)) {
    ZLOG_DBG(
        LogTopic::General,
        "Retry as buff read for direct read with unaligned io file={} fh={} fd={} openflags={} osd={} err={}",
        file_->chunk_id, file_->fh, fd, file_->open_flags, file_->osd_id, strerror(EINVAL));
    OsdFDType kind = OsdFDTypeFromInt(static_cast<int>(file_->session_type));
    UniqueFd dir = env_ != nullptr ? env_->osd.osd_fd(file_->osd_id, kind) : UniqueFd();
    Path dir_path;
    std::string path;
    if (dir.valid() &&
        StorageTk::GetChunkDirChunkFilePath(&p_.path_info, file_->chunk_id, dir_path, path) == ZarnErr_OK) {
      // A read needs no write access, and must never create or follow.
      int bfd = ::openat(dir.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (bfd >= 0) {
        ssize_t r2 = FaultInject::Pread(bfd, buf, static_cast<size_t>(count), offset);
        result = r2 < 0 ? -errno : r2;
        if (::close(bfd) != 0) {
          int e = errno;
          ZLOG_WARN(LogTopic::General, "Failed to close file={} fh_id={} osd={} sys_err={}", file_->chunk_id,
                    file_->fh, file_->osd_id, strerror(e));
          result = -e;
        }
      }
    }
  }
  uint32_t used = t.ElapsedMS();
  if (used > kSlowReadMs)
    ZLOG_INFO(LogTopic::Disk, "Read used={}ms, osd_id={}, expect_read={}, real_read={}, offset={}", used,
              file_->osd_id, count, result, offset);
  if (result < 0) {
    int e = static_cast<int>(-result);
    ZLOG_WARN(LogTopic::General, "Failed to read file data. file={}, sys_err={}", file_->chunk_id, strerror(e));
    file_->next_offset.store(-1);
    return -static_cast<int64_t>(SysErrToZarnErr(e));
  }
  file_->seq_read_bytes.fetch_add(result);
  if (ctx_ != nullptr && ctx_->traffic != nullptr)
    static_cast<HighResolutionStats*>(ctx_->traffic)->bytes_read += static_cast<uint64_t>(result);
  return result;
}

bool ECAlignRead::HandleEIO(uint16_t master, uint16_t peer, ZarnErr err) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return false;
  if (env->abort_ec_resync(master, peer, err)) return true;
  if (!env->osd.set_ec_needs_resync(master, peer)) return false;
  if (err != ZarnErr_IoError) return true;
  if (!env->override_ec_last_ping(peer))
    ZLOG_WARN(LogTopic::General, "Failed to override ec ping osd={}", master);
  return true;
}
