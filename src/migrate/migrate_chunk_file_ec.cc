// The erasure-coded push of a migration order: the chunk's decoded bytes
// come from the source group's master through its stripe read (3019 with
// an "ecfakefh#" handle), one piece of k block sizes at a time, and go to
// the target group's master as migrate writes (9007) followed by the bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/count_or_err.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "migrate/ec_migrate_write_msg.h"
#include "migrate/migrate_chunk_file_msg_ex.h"
#include "migrate/migrate_env.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/conn_pool_owner.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "storage/chunk/project_quota_tk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::Migrate;
constexpr const char* kFakeFh = "ecfakefh#";
// The largest piece an order may make the push hold: k block sizes.
constexpr int64_t kMaxPiece = 256 << 20;
constexpr uint32_t kAnswerBuf = 4096;

std::list<NicAddress> SyncNics() { return NodeConnPoolEnv::Get().SyncOrLocalNics(); }

uint32_t LocalNodeId() {
  const ConnPoolOwner* local = ProcessRegistry::Get().local_node.load(std::memory_order_acquire);
  return local != nullptr ? local->num_id : 0;
}

struct PieceScan {
  bool some_data = false;
  bool some_zero = false;
};

PieceScan ScanRuns(const char* buf, int64_t n) {
  static const char kZeros[MigrateChunkFileMsgEx::kScanRun] = {};
  PieceScan s;
  for (int64_t pos = 0; pos < n; pos += static_cast<int64_t>(MigrateChunkFileMsgEx::kScanRun)) {
    const size_t run = static_cast<size_t>(std::min<int64_t>(n - pos, MigrateChunkFileMsgEx::kScanRun));
    if (std::memcmp(buf + pos, kZeros, run) == 0)
      s.some_zero = true;
    else
      s.some_data = true;
  }
  return s;
}

}  // namespace

void MigrateChunkFileMsgEx::DropSourceConnection(bool invalidate) {
  if (src_sock_ != nullptr && src_node_) {
    if (NodeConnPool* pool = src_node_->PeerPool()) {
      if (invalidate)
        pool->InvalidateSock(src_sock_);
      else
        pool->ReleaseSocket(src_sock_);
    }
  }
  src_sock_ = nullptr;
  src_node_.reset();
}

ZarnErr MigrateChunkFileMsgEx::DoMigrateInEC(const std::string& chunk_path) {
  ECGroup g;
  const bool known = env_->ec_map != nullptr && env_->ec_map->GetGroup(from_id, &g);
  // The block size names the buffer and every read: refused before anything
  // is looked at further, in 64 bits.
  if (ec_block_size <= 0 || ec_block_size > kMaxECBlockSize) {
    ZLOG_WARN(LogTopic::General, "migrate failed ec block size={}", ec_block_size);
    return ZarnErr_InvalidArgument;
  }
  if (!known || (g.k == 0 && g.m == 0)) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get ec group local_node_id={}", LocalNodeId());
    return ZarnErr_UknownNode;
  }
  // At least 1 MiB and whole stripes: every piece but the last then starts
  // and ends on a stripe boundary, so no stripe is written in two parts.
  const int64_t stripe = int64_t{g.k} * ec_block_size;
  const int64_t piece =
      stripe == 0 ? 0
                  : (std::max<int64_t>(stripe, static_cast<int64_t>(kPieceSize)) + stripe - 1) / stripe * stripe;
  if (piece <= 0 || piece > kMaxPiece) {
    ZLOG_WARN(LogTopic::General, "migrate failed ec block size={} k={}", ec_block_size, g.k);
    return ZarnErr_InvalidArgument;
  }
  if (!env_->ready_for_io()) {
    ZLOG_WARN(LogTopic::General, "App service not ready and retry migrate msg={}", ToStr());
    return ZarnErr_RpcSendFailed;
  }
  uint32_t available = 0;
  for (uint16_t osd : g.osds) {
    if (osd == g.master ||
        (env_->osd_states != nullptr && ECIOHelper::CheckOsdStatus(*env_->osd_states, osd) == ZarnErr_OK))
      ++available;
  }
  if (available < g.k) {
    ZLOG_WARN(LogTopic::Ec, "Insufficient available osds wants={} real={}", g.k, available);
    return ZarnErr_RpcSendFailed;
  }

  src_master_ = g.master;
  ZarnErr err = ZarnErr_OK;
  src_node_ = env_->node_of_osd(src_master_, &err);
  if (!src_node_) {
    ZLOG_WARN(LogTopic::General, "Failed to ref node peer={} err={}", src_master_,
              err == ZarnErr_OK ? ZarnErr_UknownNode : err);
    return ZarnErr_RpcSendFailed;
  }
  NodeConnPool* pool = src_node_->PeerPool();
  try {
    src_sock_ = pool != nullptr ? pool->AcquireSocket(nullptr, SyncNics(), false) : nullptr;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", src_node_->ToStr(), e.what());
    src_node_.reset();
    return ZarnErr_RpcSendFailed;
  }
  if (src_sock_ == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to acquire sock peer={}", src_node_->ToStr());
    src_node_.reset();
    return ZarnErr_RpcSendFailed;
  }

  UniqueFd dir = env_->osd.osd_fd(src_master_, OsdFDType::kEcFD);
  project_id_ = 0;
  if (!dir.valid() || !ProjectQuotaTk::GetPathXAttrProjid(dir.get(), chunk_path, project_id_)) {
    ZLOG_ERR(kTopic, "Failed to get xattr of dir when sync file. chunk_path={}", chunk_path);
    return ZarnErr_InternalError;
  }

  std::vector<char> buf(static_cast<size_t>(piece));
  int64_t offset = 0;
  bool first = true;
  int64_t n = ReadECChunk(offset, buf.data(), piece);
  if (n < 0) {
    ZLOG_DBG(LogTopic::General, "Migrate ReadChunkMsg read_bytes={} eid={} osd={}", n, eid, LocalNodeId());
    return ZarnErr_RpcSendFailed;
  }
  if (n == 0) return ZarnErr_OK;  // an empty chunk makes no target file
  bool last_written = false;
  bool last_sparse = false;
  int64_t last_off = 0;
  int64_t last_n = 0;
  while (true) {
    const PieceScan s = ScanRuns(buf.data(), n);
    last_off = offset;
    last_n = n;
    last_sparse = s.some_zero;
    last_written = first || s.some_data;
    if (last_written) {
      if (ZarnErr w = WriteECChunk(offset, buf.data(), n, first, s.some_zero); w != ZarnErr_OK) return w;
      env_->settings.ec_test_pause.At(ECPausePoint::kMigratePiece, eid);
    }
    const int64_t next = ReadECChunk(offset + n, buf.data(), piece);
    if (next < 0) {
      ZLOG_DBG(LogTopic::General, "Migrate ReadChunkMsg read_bytes={} eid={} osd={}", next, eid, LocalNodeId());
      return ZarnErr_RpcSendFailed;
    }
    if (next == 0) break;
    offset += n;
    n = next;
    first = false;
  }
  if (last_written) return ZarnErr_OK;
  // The chunk ends in skipped zeros: one zero piece gives the target its size.
  std::fill(buf.begin(), buf.begin() + last_n, '\0');
  return WriteECChunk(last_off, buf.data(), last_n, false, last_sparse);
}

int64_t MigrateChunkFileMsgEx::ReadECChunk(int64_t offset, char* buf, int64_t size) {
  if (src_sock_ == nullptr || !src_node_) {
    ZLOG_WARN(LogTopic::Ec, "migrate read ec chunk sock failed osd_id={} m_from_group_id={}", src_master_,
              from_id);
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
  ReadChunkMsg req;
  req.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  req.prefixValue = 1;
  req.header.featureFlags = ReadChunkMsg::kSessionless | ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  req.header.aux16 = src_master_;
  const std::string fh = std::string(kFakeFh) + eid;
  req.SetFh(fh);
  req.osd = from_id;
  req.off = offset;
  req.len = size;
  req.projid = 0;
  req.ec_block_size = static_cast<int32_t>(ec_block_size);
  req.ec_start_index = static_cast<uint32_t>(ec_start_index);
  req.migrate_retry = 0;
  req.rts = 0;
  req.access_flags = 1;
  req.session_id = LocalNodeId();
  req.path_info = path_info;
  try {
    std::vector<char> wire = MsgLib::CreateMsgBuf(req);
    src_sock_->Send(wire.data(), wire.size(), 0);
    ZLOG_DBG(LogTopic::General, "Sent ReadChunkMsg fh={} offset={} size={} peer={} osd={}", fh, offset, size,
             src_node_->ToStr(), src_master_);
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to send peer={} err={}", src_node_->ToStr(), e.what());
    DropSourceConnection(true);
    ZLOG_WARN(LogTopic::Ec, "migrate read ec chunk sock failed");
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
  try {
    auto [got, dropped] = ECIOHelper::ReadRecvData(src_node_, src_sock_, buf, size);
    ZLOG_DBG(LogTopic::General, "Read offset={} bytes={} peer={}", offset, got, src_node_->ToStr());
    if (dropped) {
      // ReadRecvData has given the socket up already.
      src_sock_ = nullptr;
      src_node_.reset();
    }
    return got;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to recv data peer={} err='{}'", src_node_->ToStr(), e.what());
    DropSourceConnection(true);
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
}

ZarnErr MigrateChunkFileMsgEx::WriteECChunk(int64_t offset, const char* data, int64_t n, bool truncate,
                                            bool sparse) {
  ECGroup g;
  const uint16_t master = env_->ec_map != nullptr && env_->ec_map->GetGroup(to_id, &g) ? g.master : 0;
  ECMigrateWriteMsg m;
  m.session_id = LocalNodeId();
  m.fh = std::string(kFakeFh) + eid;
  m.osd = to_id;
  m.start_index = static_cast<uint32_t>(ec_start_index);
  m.path_info = path_info;
  m.access_flags = ECMigrateWriteMsg::kReadWriteIntent;
  m.block_size = static_cast<uint32_t>(ec_block_size);
  m.off = offset;
  m.cnt = n;
  m.truncate = truncate;
  m.sparse = sparse;
  m.header.featureFlags = ECMigrateWriteMsg::kInternal;
  if (project_id_ != 0) {
    m.header.featureFlags |= ECMigrateWriteMsg::kProject;
    m.project_id = project_id_;
  }
  m.header.aux16 = master;

  ZarnErr err = ZarnErr_OK;
  std::shared_ptr<Node> node = master != 0 ? env_->node_of_osd(master, &err) : nullptr;
  if (!node) {
    ZLOG_ERR(LogTopic::General, "Failed to ref node. peer_osd={}, err={}", master,
             ZarnErrToStr(err == ZarnErr_OK ? ZarnErr_UknownNode : err));
    return ZarnErr_RpcSendFailed;
  }
  NodeConnPool* pool = node->PeerPool();
  Socket* sock = nullptr;
  try {
    sock = pool != nullptr ? pool->AcquireSocket(nullptr, SyncNics(), true) : nullptr;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", node->ToStr(), e.what());
    return ZarnErr_RpcSendFailed;
  }
  if (sock == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", node->ToStr(), "no connection");
    return ZarnErr_RpcSendFailed;
  }
  MigrateEnv* menv = MigrateEnv::Current();
  const int wait = menv != nullptr ? menv->piece_wait_ms.load() : MigrateEnv::kPieceWaitMs;
  int64_t value = 0;
  try {
    std::vector<char> wire = MsgLib::CreateMsgBuf(m);
    sock->Send(wire.data(), wire.size(), 0);
    if (n > 0) sock->Send(data, static_cast<size_t>(n), 0);
    char answer[kAnswerBuf];
    const uint32_t len = MsgLib::RecvMsgBuf(sock, answer, sizeof(answer), wait);
    if (len == 0) {
      ZLOG_WARN(LogTopic::General, "Failed to receive response. from={}", sock->ToStr());
      pool->InvalidateSock(sock);
      return ZarnErr_RpcSendFailed;
    }
    std::unique_ptr<NetMessage> resp(MsgLib::Factory()->CreateMessage(answer, len));
    auto* r = dynamic_cast<ECMigrateWriteRespMsg*>(resp.get());
    if (r == nullptr) {
      ZLOG_WARN(LogTopic::General, "Receive invalid response. msg_type={}, expected_type={}, peer={}",
                resp ? resp->opcode() : 0, ECMigrateWriteRespMsg::kOpcode, sock->ToStr());
      pool->InvalidateSock(sock);
      return ZarnErr_RpcSendFailed;
    }
    value = r->value;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to send. peer={}, err={}", sock->ToStr(), e.what());
    pool->InvalidateSock(sock);
    return ZarnErr_RpcSendFailed;
  }
  pool->ReleaseSocket(sock);
  if (value < 0) {
    ZLOG_ERR(kTopic, "Write Failed. peer={}, result={}", node->ToStr(), value);
    return ZarnErr_RpcSendFailed;
  }
  return ZarnErr_OK;
}
