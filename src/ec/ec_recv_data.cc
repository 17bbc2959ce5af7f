#include <cstdint>

#include "common/count_or_err.h"
#include "common/logger.h"
#include "ec/ec_io_helper.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"

namespace {

int64_t Le64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

// Closes and frees a socket that may not go back: through the pool it was
// taken from (the node's peer pool), which also forgets it; a node without
// pools leaves it to us.
void DropSocket(const std::shared_ptr<Node>& node, Socket* sock) {
  if (NodeConnPool* pool = node ? node->PeerPool() : nullptr)
    pool->InvalidateSock(sock);
  else
    delete sock;
}

}  // namespace

std::pair<int64_t, bool> ECIOHelper::ReadRecvData(const std::shared_ptr<Node>& node, Socket* sock, char* buf,
                                                  int64_t count, int timeout_ms) {
  int64_t received = 0;
  for (;;) {
    uint8_t word[8];
    sock->RecvExactT(word, sizeof(word), 0, timeout_ms);
    const int64_t len = Le64(word);
    if (len < 0) {
      ZLOG_WARN(LogTopic::General, "Length={} is unexpected peer={} expect={}", len, sock->ToStr(), count);
      return {len, false};
    }
    if (len == 0) return {received, false};
    // Compared without forming received + len, which a hostile word could
    // overflow.
    if (len > count - received) {
      ZLOG_WARN(LogTopic::General, "Possible buffer overflow peer={} len={} recv_bytes={} count={}",
                sock->ToStr(), len, received, count);
      DropSocket(node, sock);
      return {-1, true};
    }
    sock->RecvExactT(buf + received, static_cast<uint64_t>(len), 0, timeout_ms);
    received += len;
  }
}

int64_t ECIOHelper::AlignReadRecvData(std::shared_ptr<Node> node, Socket*& sock, char* buf, int64_t count,
                                      int timeout_ms) {
  if (sock == nullptr) return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  Socket* s = sock;
  sock = nullptr;
  std::string peer;
  if (LogEnabled(LogTopic::General, LogDbg)) peer = s->ToStr();
  bool gone = false;  // dropped or given back: not ours to touch again
  try {
    auto [result, dropped] = ReadRecvData(node, s, buf, count, timeout_ms);
    gone = dropped;
    ZLOG_DBG(LogTopic::General, "Read bytes={} peer={}", result, peer);
    if (!dropped) {
      gone = true;
      if (NodeConnPool* pool = node ? node->PeerPool() : nullptr)
        pool->ReleaseSocket(s);
      else
        delete s;
    }
    return result;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to recv data peer={} err='{}'", node ? node->ToStr() : std::string("-"),
              e.what());
    if (!gone) DropSocket(node, s);
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
}
