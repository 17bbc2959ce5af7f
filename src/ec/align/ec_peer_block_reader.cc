#include "ec/align/ec_peer_block_reader.h"

#include <functional>
#include <list>
#include <map>
#include <string>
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

namespace {

struct Sent {
  uint32_t pos = 0;
  uint16_t osd = 0;
  std::shared_ptr<Node> node;
  Socket* sock = nullptr;
};

}  // namespace

ECPeerBlockReader MakeECPeerBlockReader(ECNodeOfOsd node_of, uint32_t local_node_id) {
  using PeerRead = ECPeerRead;
  return [node_of = std::move(node_of), local_node_id](
             const std::string& rel_path, int64_t offset, int64_t len, int32_t block_size,
             const ECPeerReadTier* tier, const std::map<uint32_t, uint16_t>& osds, size_t want,
             const std::map<uint32_t, char*>& bufs, const std::function<void()>& between,
             std::map<uint32_t, int64_t>* got) {
    PathInfo info;
    std::string chunk;
    if (!StorageTk::ParseChunkFilePath(rel_path, info, chunk)) {
      ZLOG_WARN(LogTopic::General, "Failed to parse chunk path={}", rel_path);
      return PeerRead::kNotSent;
    }
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    const std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;

    // The connections first, in stripe order: a member whose node is
    // unknown or that refuses the connection leaves its column to the next
    // healthy one, so one unreachable survivor costs a column, not the piece.
    std::vector<Sent> conns;
    for (const auto& [pos, osd] : osds) {
      if (conns.size() >= want) break;
      std::shared_ptr<Node> node = node_of ? node_of(osd) : nullptr;
      NodeConnPool* pool = node ? node->PeerPool() : nullptr;
      if (pool == nullptr) {
        ZLOG_WARN(LogTopic::General, "Failed to ref node peer={} err={}", osd, ZarnErr_UknownNode);
        continue;
      }
      try {
        Socket* sock = pool->AcquireSocket(nullptr, nics, false);
        if (sock == nullptr) {
          ZLOG_WARN(LogTopic::General, "Failed to acquire sock peer={}", osd);
          continue;
        }
        conns.push_back({pos, osd, std::move(node), sock});
      } catch (const SocketException& e) {
        ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", osd, e.what());
      }
    }
    if (conns.size() < want) {
      // Nothing was sent on them: they go back to their pools as they are.
      for (Sent& c : conns) {
        (*got)[c.pos] = 0;
        if (NodeConnPool* pool = c.node->PeerPool()) pool->ReleaseSocket(c.sock);
      }
      return PeerRead::kTooFew;
    }

    const std::string fh = "ecfakefh#" + chunk;
    ReadChunkMsg req;
    req.header.msgFlags |= NetMessageHeader::kFlagPrefix;
    req.prefixValue = 1;
    req.header.featureFlags = tier != nullptr ? kECPeerTierGatherFeatures : kECPeerGatherFeatures;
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

    size_t sent = 0;
    bool ok = true;
    for (; sent < conns.size(); ++sent) {
      Sent& c = conns[sent];
      try {
        req.header.aux16 = c.osd;
        req.osd = c.osd;
        std::vector<char> buf = MsgBuf::CreateMsgBuf(req);
        c.sock->Send(buf.data(), buf.size(), 0);
        ZLOG_DBG(LogTopic::General, "Sent ReadChunkMsg fh={} offset={} size={} peer={} osd={}", fh, offset, len,
                 c.sock->ToStr(), c.osd);
      } catch (const SocketException& e) {
        ZLOG_WARN(LogTopic::General, "Failed to send peer={} chunk={} err={}", c.node->ToStr(), rel_path,
                  e.what());
        ok = false;
        break;
      }
    }
    if (!ok) {
      // The failed one and those already sent on are dropped (an answer may
      // be on its way); those not used yet go back to their pools.
      for (size_t i = 0; i < conns.size(); ++i)
        if (NodeConnPool* pool = conns[i].node->PeerPool()) {
          if (i <= sent)
            pool->InvalidateSock(conns[i].sock);
          else
            pool->ReleaseSocket(conns[i].sock);
        }
      return PeerRead::kNotSent;
    }
    if (between) between();
    // Every request sent has its answer taken, so none stays unread on a
    // pooled connection.
    for (Sent& c : conns) {
      auto it = bufs.find(c.pos);
      if (it == bufs.end()) {
        if (NodeConnPool* pool = c.node->PeerPool()) pool->InvalidateSock(c.sock);
        continue;
      }
      const int64_t d = ECIOHelper::AlignReadRecvData(c.node, c.sock, it->second, len);
      ZLOG_DBG(LogTopic::General, "Read file={} from osd={} bytes_read={}", rel_path, c.osd, d);
      (*got)[c.pos] = d;
    }
    return PeerRead::kRead;
  };
}
