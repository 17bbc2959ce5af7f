// The master side of an erasure-coded truncate: the cut stripe's parity
// rewritten through the daemon's own EC write, the members truncated to
// their block lengths, their answers folded. Process is in
// trunc_local_file_msg_ex.cc.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "common/count_or_err.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "ec/ec_write_chunk_msg.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/maint_frame.h"
#include "handlers/chunk/trunc_local_file_msg_ex.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

constexpr LogTopic kEc = LogTopic::Ec;
// The rewrite is served by this daemon while the truncate waits for it.
constexpr int kRewriteWaitMs = 120000;
// A stripe's width travels as a 32-bit signed product.
constexpr int64_t kMaxStripeWidth = std::numeric_limits<int32_t>::max();
constexpr uint16_t kRewriteFeatures = ECWriteChunkMsg::kNoLocks;
constexpr size_t kZeroChunk = 65536;

// Sends `count` zero bytes, the data of the rewrite.
void SendZeros(Socket& sock, int64_t count) {
  static const std::vector<char> zeros(kZeroChunk, '\0');
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(kZeroChunk)));
    sock.Send(zeros.data(), n, 0);
    count -= static_cast<int64_t>(n);
  }
}

// The rewrite's answer: the bytes written, or the peer's error; a control
// answer or anything else counts as a failed exchange.
CountOrErr RewriteAnswer(const MsgLib::RecvBuf& rb) {
  NetMessageHeader h;
  if (rb.buf == nullptr || !NetMessageHeader::Parse(rb.buf, rb.len, &h) ||
      h.opcode != ECWriteChunkRespMsg::kOpcode)
    return CountOrErr::Err(ZarnErr_RpcSendFailed);
  ECWriteChunkRespMsg a;
  a.header = h;
  if (!a.DecodePayload(rb.buf + NetMessageHeader::kLength, rb.len - NetMessageHeader::kLength))
    return CountOrErr::Err(ZarnErr_RpcSendFailed);
  return CountOrErr::FromWire(a.value);
}

}  // namespace

int64_t TruncLocalFileMsgEx::ECBlockLength(uint32_t k, int64_t bs, int64_t size, uint32_t block) {
  const int64_t width = static_cast<int64_t>(k) * bs;
  const int64_t full = size / width * bs;
  const int64_t part = size % width;
  if (block < k) return full + std::clamp<int64_t>(part - static_cast<int64_t>(block) * bs, 0, bs);
  return full + (part != 0 ? std::min(bs, part) : 0);
}

void TruncLocalFileMsgEx::ReleaseECRange() {
  if (!ec_range_locked_) return;
  env_->range_locks->Unlock(ec_range_osd_, eid, 0);
  ec_range_locked_ = false;
}

ZarnErr TruncLocalFileMsgEx::ExecuteECSlave(MaintFrame& frame, uint16_t local_osd) {
  ECGroup g;
  if (env_->ec_map == nullptr || !env_->ec_map->GetGroup(osd, &g)) {
    ZLOG_LIMITED(kEc, LogErr, "EC group {} not found", osd);
    return ZarnErr_UnknownOsd;
  }
  std::string why;
  if (!g.IsValid(&why)) {
    ZLOG_LIMITED(kEc, LogErr, "EC group {} is not usable: {}", osd, why);
    return ZarnErr_UnknownOsd;
  }
  // Without a stripe width nothing below can be computed: refused before any
  // lock, the members untouched.
  const int64_t bs = block_size;
  const int64_t width = static_cast<int64_t>(g.k) * bs;
  if (bs <= 0 || width > kMaxStripeWidth || fsize > std::numeric_limits<int64_t>::max() - width) {
    ZLOG_LIMITED(kEc, LogWarn, "Refuse ec truncate group={} eid={} block_size={} size={}", osd, eid, block_size,
                 fsize);
    return ZarnErr_InvalidArgument;
  }
  const uint32_t n = static_cast<uint32_t>(g.k) + g.m;
  const int64_t part = fsize % width;

  // While an EC resync runs on the osd, the chunk is held whole so the resync
  // does not copy it half-cut.
  if (env_->osd.ec_resync_in_progress(local_osd)) frame.LockChunk();
  if (env_->range_locks != nullptr) {
    env_->range_locks->Lock(local_osd, eid, 0, std::numeric_limits<int64_t>::max());
    ec_range_locked_ = true;
    ec_range_osd_ = local_osd;
  }
  // A chunk written with another layout would have its parity rewritten and
  // its members cut at other offsets than its own: refused before any of
  // them is touched.
  if (ZarnErr r = CheckECLayout(frame.dir_fd()); r != ZarnErr_OK) return r;

  if (part != 0) {
    // Members cut before their stripe's parity matches the zeros behind the
    // new end would leave a stripe that rebuilds wrong bytes: a failed
    // rewrite ends the truncate here, nothing cut.
    ZarnErr r = RewriteECParity(local_osd, fsize, width - part);
    if (r != ZarnErr_OK) {
      ZLOG_WARN(kEc, "Failed to rewrite ec parity group={} eid={} offset={} count={} err={}", osd, eid, fsize,
                width - part, r);
      frame.UnlockChunk();
      return ZarnErr_RpcSendFailed;
    }
  }

  std::vector<ECResp> results;
  {
    ReqRespOsd target;
    target.id = osd;
    target.osd_mapper = env_->osd_mapper;
    target.oss_nodes = env_->oss_nodes;
    target.state_store = env_->osd_states;
    target.ec_mapper = env_->ec_map;
    ReqRespArgs args;
    args.req = this;
    args.resp_op = OpCodes::kTruncLocalFileResp;
    const uint16_t saved_target = header.aux16;
    const int64_t saved_len = block_file_size;
    header.featureFlags |= kForwarded;
    // The members are served one after another, each with its own length.
    auto per_member = [this, &g, bs](ReqRespArgs*, int block) {
      block_file_size = ECBlockLength(g.k, bs, fsize, static_cast<uint32_t>(block));
    };
    MsgLib::SendReqToEcSlaves(&target, &args, results, ECSendType_All, per_member, static_cast<int>(start_index));
    header.featureFlags &= static_cast<uint16_t>(~kForwarded);
    header.aux16 = saved_target;
    block_file_size = saved_len;
  }
  if (results.empty()) return ZarnErr_UnknownOsd;

  const uint32_t own = g.index_of_osd(local_osd, start_index);
  if (own >= n) return ZarnErr_UnknownOsd;
  block_file_size = ECBlockLength(g.k, bs, fsize, own);

  ZarnErr out = ZarnErr_OK;
  for (ECResp& e : results) FoldECMember(frame, local_osd, e, &out);
  // The range lock stays: the road releases it after the answer.
  return frame.EndEcFold(out);
}

void TruncLocalFileMsgEx::FoldECMember(MaintFrame& frame, uint16_t local_osd, ECResp& e, ZarnErr* out) {
  const uint16_t member = e.osd->id;
  if (e.osd->state.consistency == OsdConsistencyState_Warning) return;
  if (e.err == ZarnErr_RpcSendFailed && e.osd->state.reach == OsdReachState_Down) {
    if (!env_->osd.set_ec_needs_resync(local_osd, member)) *out = ZarnErr_RpcSendFailed;
    return;
  }
  const auto* answer = static_cast<const TruncLocalFileRespMsg*>(frame.EcMemberAnswer(e, out));
  if (answer == nullptr) return;
  const ZarnErr r = static_cast<ZarnErr>(answer->result);
  if (r == ZarnErr_OK) {
    members_sum_ += answer->group_sum;
  } else if (r == ZarnErr_UnknownOsd) {
    ZLOG_WARN(kEc, "Peer reports unknown osd and need resync group={} slave_osd_id={}", osd, member);
    if (!env_->osd.set_ec_needs_resync(local_osd, member)) *out = ZarnErr_RpcSendFailed;
  } else if (r == ZarnErr_IoError || r == ZarnErr_ReadonlyFilesystem) {
    ZLOG_WARN(kEc, "Peer reports disk error and need resync group={} slave_osd_id={}", osd, member);
    if (env_->abort_ec_resync(local_osd, member, r)) return;
    if (!env_->osd.set_ec_needs_resync(local_osd, member)) {
      *out = ZarnErr_RpcSendFailed;
    } else if (r == ZarnErr_IoError && !env_->override_ec_last_ping(member)) {
      ZLOG_WARN(LogTopic::General, "Failed to override ec ping osd={}", member);
    }
  } else if (r == ZarnErr_ArgumentTooLarge) {
    *out = r;
  } else {
    ZLOG_WARN(kEc, "Peer reported {} group={} slave_osd_id={}", r, osd, member);
    *out = r;
  }
}

ZarnErr TruncLocalFileMsgEx::RewriteECParity(uint16_t local_osd, int64_t offset, int64_t count) {
  ZarnErr err = ZarnErr_OK;
  std::shared_ptr<Node> node = env_->node_of_osd(local_osd, &err);
  if (!node) {
    if (err == ZarnErr_OK) err = ZarnErr_UknownNode;
    ZLOG_ERR(LogTopic::General, "Failed to ref node. peer_osd={}, err={}", local_osd, err);
    return err;
  }
  ECWriteChunkMsg w;
  w.header.featureFlags = kRewriteFeatures;
  w.header.aux16 = local_osd;
  w.header.msgFlags = NetMessageHeader::kFlagsDefault;
  w.fh = "ecfakefh#" + eid;
  w.session_id = node->num_id;
  w.osd = osd;
  w.start_index = start_index;
  w.access_flags = ECWriteChunkMsg::kReadWriteIntent;
  w.off = offset;
  w.cnt = count;
  w.block_size = static_cast<uint32_t>(block_size);
  w.path_info = path_info;

  // The daemon's own node: its pools are in-process connections, each served
  // by a thread of its own, so the rewrite never waits behind the worker
  // that waits for it.
  NodeConnPool* pool = node->PeerPool();
  if (pool == nullptr) return ZarnErr_RpcSendFailed;
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  const std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;
  Socket* sock = nullptr;
  CountOrErr answer = CountOrErr::Err(ZarnErr_RpcSendFailed);
  try {
    sock = pool->AcquireSocket(nullptr, nics, true);
    if (sock == nullptr) return ZarnErr_RpcSendFailed;
    std::vector<char> buf = MsgLib::CreateMsgBuf(w);
    sock->Send(buf.data(), buf.size(), 0);
    SendZeros(*sock, count);
    MsgLib::RecvBuf rb = MsgLib::RecvMsgBuf(sock, RpcTimeoutCfg{kRewriteWaitMs, false, true});
    answer = RewriteAnswer(rb);
    std::free(rb.buf);
    // A refused write may leave its data unread: only a whole one gives the
    // connection back.
    if (answer == CountOrErr::Count(count))
      pool->ReleaseSocket(sock);
    else
      pool->InvalidateSock(sock);
    sock = nullptr;
  } catch (const SocketConnectException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", node->ToStr(), e.what());
    if (sock != nullptr) pool->InvalidateSock(sock);
    return ZarnErr_RpcSendFailed;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to send. peer={}, err={}", node->ToStr(), e.what());
    if (sock != nullptr) pool->InvalidateSock(sock);
    return ZarnErr_RpcSendFailed;
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", node->ToStr(), e.what());
    if (sock != nullptr) pool->InvalidateSock(sock);
    return ZarnErr_RpcSendFailed;
  }
  if (answer == CountOrErr::Count(count)) return ZarnErr_OK;
  if (!answer.ok()) return answer.err();
  return ZarnErr_RpcSendFailed;
}
