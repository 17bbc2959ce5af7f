#include "resync/mirror/kv_column_family_resyncer.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "cluster/osd_rpc/msg_lib_osd.h"
#include "common/logger.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/sock/socket.h"
#include "storage/kv/osd_kv.h"

namespace {
constexpr LogTopic kTopic = LogTopic::Mirroring;
}  // namespace

uint64_t KVColumnFamilyResyncer::BatchLimit(int64_t sync_batch_size) {
  // 0 or 1 would give batches that never move the cursor, a negative value
  // no limit at all.
  if (sync_batch_size < 2) return 1;
  return static_cast<uint64_t>(sync_batch_size / 2);
}

void KVColumnFamilyResyncer::DoSync(uint16_t peer_osd) {
  failed_ = false;
  if (ResyncStart(peer_osd) != ZarnErr_OK) {
    failed_ = true;
    ZLOG_WARN(kTopic, "Failed to start KVColumnFamilyResyncer. cf_type={}", cf_type_);
  }
}

ZarnErr KVColumnFamilyResyncer::ResyncStart(uint16_t peer) {
  OsdKVRegistry* reg = OsdKV::Registry();
  std::shared_ptr<OsdKV> kv = reg != nullptr ? reg->FindOsdKV(osd_id_) : nullptr;
  if (!kv) {
    // The osd left the store: nothing may be copied.
    ZLOG_WARN(kTopic, "Failed to comm with slave. cf_type={}, err={}", cf_type_, ZarnErr_UnknownOsd);
    return ZarnErr_UnknownOsd;
  }
  std::unique_lock<std::shared_mutex> hold(kv->resync_lock_);
  ResyncKVMsg req(cf_type_, peer);
  req.header.aux16 = peer;
  ReqRespOsd target;
  target.id = peer;
  target.osd_mapper = env_.osd_mapper;
  target.oss_nodes = env_.oss_nodes;
  ReqRespArgs args;
  args.local_node = env_.local_node;
  args.req = &req;
  args.resp_op = OpCodes::kResyncKVResp;
  // The final answer is awaited as long as an acknowledgement, not without
  // limit: the lock above stalls the osd's unlinks meanwhile.
  args.timeout.timeout_ms = env_.ack_wait_ms;
  args.timeout.use_default = false;
  args.timeout.use_custom = true;
  args.after_send = &KVColumnFamilyResyncer::StreamCfDataCallback;
  args.after_send_arg = reinterpret_cast<uint64_t>(this);
  ZarnErr e = MsgLib::SendReqToOsd(&target, &args);
  if (e != ZarnErr_OK) {
    ZLOG_WARN(kTopic, "Failed to comm with slave. cf_type={}, err={}", cf_type_, e);
    return e;
  }
  auto* resp = dynamic_cast<ResyncKVRespMsg*>(args.resp_msg);
  ZarnErr r = resp != nullptr ? static_cast<ZarnErr>(resp->value) : ZarnErr_InternalError;
  if (r != ZarnErr_OK) {
    ZLOG_WARN(kTopic, "Failed to resync kv. cf_type={}, err={}", cf_type_, r);
    return r;
  }
  return ZarnErr_OK;
}

ZarnErr KVColumnFamilyResyncer::StreamCfDataCallback(Socket* sock, uint64_t arg) {
  auto* self = reinterpret_cast<KVColumnFamilyResyncer*>(arg);
  return self->StreamCfData(*sock);
}

ZarnErr KVColumnFamilyResyncer::StreamCfData(Socket& sock) {
  OsdKVRegistry* reg = OsdKV::Registry();
  std::shared_ptr<OsdKV> kv = reg != nullptr ? reg->FindOsdKV(osd_id_) : nullptr;
  std::string cursor;
  bool more = false;
  while (true) {
    const uint64_t limit = BatchLimit(env_.sync_batch_size());
    Pairs items;
    ZarnErr e = kv ? kv->GetBatch(cf_type_, limit, cursor, more, items, "") : ZarnErr_UnknownOsd;
    if (e != ZarnErr_OK) {
      ZLOG_WARN(kTopic, "Failed to fetch kv cf={} err={}", cf_type_, e);
      failed_ = true;
      SendEndMarker(sock);
      return ZarnErr_OK;
    }
    fetched_ += static_cast<int64_t>(items.size());
    ZarnErr r = StreamSyncBatch(sock, items);
    if (r != ZarnErr_OK) {
      failed_ = true;
      ZLOG_WARN(kTopic, "Failed to sync kv. cf_type={}, err={}", cf_type_, r);
      // The peer has ended the exchange (a refused batch is followed by its
      // final answer, a refused request answers only that), or the answer
      // cannot be read: the connection is dropped rather than written to
      // and waited on again while the sync lock is held.
      return r;
    }
    synced_ += static_cast<int64_t>(items.size());
    if (!more) {
      SendEndMarker(sock);
      return ZarnErr_OK;
    }
  }
}

void KVColumnFamilyResyncer::SendEndMarker(Socket& sock) {
  const uint32_t end = 0;
  sock.Send(&end, sizeof(end), 0);
}

ZarnErr KVColumnFamilyResyncer::StreamSyncBatch(Socket& sock, const Pairs& items) {
  std::string packet = kv_packet::Build(items);
  if (packet.empty()) {
    ZLOG_FN(kTopic, LogErr, "SendResyncPacket", "Failed to encode the resync packet");
    return ZarnErr_InternalError;
  }
  sock.Send(packet.data(), packet.size(), 0);
  return RecvAck(sock);
}

ZarnErr KVColumnFamilyResyncer::RecvAck(Socket& sock) {
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = env_.ack_wait_ms;
  cfg.use_default = false;
  cfg.use_custom = true;
  MsgLib::RecvBuf rb = MsgLib::RecvMsgBuf(&sock, cfg);
  std::unique_ptr<char, decltype(&std::free)> hold(rb.buf, &std::free);
  if (rb.len == 0) return ZarnErr_InternalError;
  std::unique_ptr<NetMessage> msg(MsgLib::Factory()->CreateMessage(rb.buf, rb.len));
  if (msg->opcode() != OpCodes::kResyncKVResp) return ZarnErr_RpcSendFailed;
  auto* ack = dynamic_cast<ResyncKVRespMsg*>(msg.get());
  return ack != nullptr ? static_cast<ZarnErr>(ack->value) : ZarnErr_RpcSendFailed;
}
