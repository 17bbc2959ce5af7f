#include "resync/ec/ec_peer_block_reader.h"

#include <list>
#include <vector>

#include "common/chunk_path.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "resync/ec/ec_resync_env.h"

namespace ec_resync {

namespace {

NodeConnPool* PoolOf(Node& node) { return node.sync_pool ? node.sync_pool.get() : node.conn_pool.get(); }

struct Sent {
  uint32_t pos = 0;
  uint16_t osd = 0;
  std::shared_ptr<Node> node;
  Socket* sock = nullptr;
};

}  // namespace

std::function<bool(const std::string&, int64_t, int64_t, int32_t, const PeerReadTier*,
                   const std::map<uint32_t, uint16_t>&, const std::map<uint32_t, char*>&,
                   const std::function<void()>&, std::map<uint32_t, int64_t>*)>
MakePeerBlockReader(NodeOfOsd node_of, uint32_t local_node_id) {
  return [node_of = std::move(node_of), local_node_id](
             const std::string& rel_path, int64_t offset, int64_t len, int32_t block_size,
             const PeerReadTier* tier, const std::map<uint32_t, uint16_t>& osds,
             const std::map<uint32_t, char*>& bufs, const std::function<void()>& between,
             std::map<uint32_t, int64_t>* got) {
    PathInfo info;
    std::string chunk;
    if (!StorageTk::ParseChunkFilePath(rel_path, info, chunk)) {
      ZLOG_WARN(LogTopic::General, "Failed to parse chunk path={}", rel_path);
      return false;
    }
    const std::string fh = "ecfakefh#" + chunk;
    ReadChunkMsg req;
    req.header.msgFlags |= NetMessageHeader::kFlagPrefix;
    req.prefixValue = 1;
    req.header.featureFlags = tier != nullptr ? kPeerTierReadFeatures : kPeerReadFeatures;
    req.SetFh(fh);
    req.off = offset;
    req.len = len;
    req.access_flags = 1;
    req.session_id = local_node_id;
    req.path_info = info;
    req.projid = 0;
    req.ec_block_size = block_size;
    req.ec_start_index = 0;
    req.migrate_retry = 0;
    req.rts = 0;
    req.s3.s3i.buckets = S3BucketInfo{};
    req.s3.s3i.ons3 = tier != nullptr ? 1 : 0;
    req.s3.s3i.strip = tier != nullptr ? tier->strip : 0;
    req.s3.s3i.s3size = tier != nullptr ? tier->s3size : -1;
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    const std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;

    std::vector<Sent> sent;
    bool ok = true;
    for (const auto& [pos, osd] : osds) {
      std::shared_ptr<Node> node = node_of ? node_of(osd) : nullptr;
      NodeConnPool* pool = node ? PoolOf(*node) : nullptr;
      if (pool == nullptr) {
        ZLOG_WARN(LogTopic::General, "Failed to ref node peer={} err={}", osd, ZarnErr_UknownNode);
        ok = false;
        break;
      }
      Socket* sock = nullptr;
      try {
        sock = pool->AcquireSocket(nullptr, nics, false);
        if (sock == nullptr) {
          ZLOG_WARN(LogTopic::General, "Failed to acquire sock peer={}", osd);
          ok = false;
          break;
        }
        req.header.aux16 = osd;
        req.osd = osd;
        std::vector<char> buf = MsgBuf::CreateMsgBuf(req);
        sock->Send(buf.data(), buf.size(), 0);
        ZLOG_DBG(LogTopic::General, "Sent ReadChunkMsg fh={} offset={} size={} peer={} osd={}", fh, offset, len,
                 sock->ToStr(), osd);
        sent.push_back({pos, osd, node, sock});
      } catch (const SocketException& e) {
        ZLOG_WARN(LogTopic::General, "Failed to send peer={} chunk={} err={}", node->ToStr(), rel_path, e.what());
        if (sock != nullptr) pool->InvalidateSock(sock);
        ok = false;
        break;
      }
    }
    if (ok && between) between();
    // Every request sent has its answer taken (or its connection dropped),
    // so none stays unread on a pooled connection.
    for (Sent& s : sent) {
      auto it = bufs.find(s.pos);
      if (!ok || it == bufs.end()) {
        if (NodeConnPool* pool = PoolOf(*s.node)) pool->InvalidateSock(s.sock);
        continue;
      }
      const int64_t d = ECIOHelper::AlignReadRecvData(s.node, s.sock, it->second, len);
      ZLOG_DBG(LogTopic::General, "Read file={} from osd={} bytes_read={}", rel_path, s.osd, d);
      (*got)[s.pos] = d;
    }
    return ok;
  };
}

}  // namespace ec_resync
