#include "net/server/incoming_preprocessed_msg_work.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/time.h"
#include "net/message/op_codes.h"
#include "net/server/socket_response_sink.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/rdma_socket.h"
#include "net/sock/standard_socket.h"

namespace {

const uint16_t kSkipDelayOpcodes[] = {
    OpCodes::kGetNodeCapacityPools,
    OpCodes::kGetOsdMappings,
    OpCodes::kDebug,
    OpCodes::kGetClientStats,
    OpCodes::kMirrorPing,
    OpCodes::kFlushTieringCfg,
    OpCodes::kFlushKV,
    OpCodes::kListTieringFileStatistic,
    OpCodes::kUnnamed1176,
    OpCodes::kStat,
    OpCodes::kListDirFromOffset,
    OpCodes::kStatOsdPath,
    OpCodes::kLocateOwnerMDS,
    OpCodes::kGetEntryInfo,
    OpCodes::kGetHighResStats,
    OpCodes::kListXattr,
    OpCodes::kGetXattr,
    OpCodes::kGetMdsResyncStats,
    OpCodes::kGetS3TieringStats,
    OpCodes::kGetS3TieringResyncData,
    OpCodes::kAckNotify,
    OpCodes::kBumpFileVersion,
    OpCodes::kGetFileVersion,
    OpCodes::kSetChannelDirect,
    OpCodes::kAck,
    OpCodes::kRequestMdsData,
    OpCodes::kGetNodeInfo,
};

}  // namespace

bool IncomingPreprocessedMsgWork::CanSkipResyncOplogDelay() {
  for (uint16_t op : kSkipDelayOpcodes) {
    if (op == header_.opcode) {
      ZLOG_DBG(LogTopic::General, "This work={} will skip delay", OpCodes::ToStr(header_.opcode));
      return true;
    }
  }
  return false;
}

void IncomingPreprocessedMsgWork::InvalidateConnection(Socket* sock) {
  try {
    sock->ShutdownAndRecvDisconnect(1);
  } catch (const SocketException&) {
  }
  delete sock;
}

void IncomingPreprocessedMsgWork::CloseConnection() {
  sock_->stats = &Socket::fake_stats_;
  InvalidateConnection(sock_);
  sock_ = nullptr;
}

bool IncomingPreprocessedMsgWork::CheckImmediateDataForRDMA(ServerHost* host, Socket* sock) {
  // Kernel sockets raise a new epoll event for data that is already
  // waiting; an RDMA completion that has arrived raises none, so such a
  // connection goes straight to a listener that reads its header at once.
  if (sock->nic_type != NICADDRTYPE_RDMA) return false;
  auto* rdma = dynamic_cast<RDMASocket*>(sock);
  if (rdma == nullptr) return false;
  try {
    if (rdma->NonblockingRecvCheck() == 0) return false;
  } catch (const SocketDisconnectException& e) {
    ZLOG_DBG(LogTopic::General, "err={}", e.what());
    delete sock;
    return true;
  } catch (const SocketException& e) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Connection error peer={} err={}", sock->peer_name, e.what());
    delete sock;
    return true;
  }
  // A listener that is ending (or whose pipe is full) refuses; the next one
  // in turn may take the connection, else it is closed rather than leaked.
  size_t tries = host->NumListeners();
  for (size_t i = 0; i < tries; i++) {
    ServerHost::ListenerRef l = host->GetStatefulMsgSvrByFD(sock->GetFD());
    if (l && l->PassSocket(AcceptedSock_DataWaiting, sock)) return true;
  }
  ZLOG_WARN(LogTopic::General, "No listener took the connection back; closing it. peer={}", sock->peer_name);
  InvalidateConnection(sock);
  return true;
}

void IncomingPreprocessedMsgWork::ReleaseSocket(ServerHost* host, Socket** slot, NetMessage* msg) {
  Socket* sock = *slot;
  *slot = nullptr;
  if (msg != nullptr) msg->releaseConn = false;
  sock->stats = &Socket::fake_stats_;
  if (CheckImmediateDataForRDMA(host, sock)) return;
  // Re-armed here rather than written through a listener's pipe: the
  // listener is not woken for the hand-back, only for the next request. A
  // listener whose loop ended does not take it; the next one in turn may,
  // else the connection is closed (the peer reconnects) rather than leaked.
  if (host->GiveBack(sock)) return;
  ZLOG_WARN(LogTopic::General, "No listener took the connection back; closing it. peer={}", sock->peer_name);
  InvalidateConnection(sock);
}

void IncomingPreprocessedMsgWork::Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) {
  TimeFine begin;
  // The time spent watching for a next request is bounded by the hold
  // itself; the budget is for serving, so a hold never eats it.
  uint64_t held_us = 0;
  for (int served = 1; ServeOne(bufin, lenin, bufout, lenout); served++) {
    // A connection that keeps its next request waiting behind this one is
    // served on here, a few at a time, so one busy connection costs no
    // listener wake-up per request and still cannot hold this worker.
    if (served >= kMaxInline || begin.ElapsedMicro() >= kInlineBudgetUs + held_us ||
        !(TakeWaitingHeader() || HoldForNextHeader(&held_us))) {
      ReleaseSocket(host_, &sock_, nullptr);
      return;
    }
    queued_us_ = 0;
  }
}

bool IncomingPreprocessedMsgWork::TakeWaitingHeader() {
  if (sock_->nic_type != NICADDRTYPE_STANDARD) return false;
  const int fd = sock_->GetFD();
  char buf[NetMessageHeader::kLength];
  ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof(buf))) return false;  // nothing, a part, or an error: the listener's
  NetMessageHeader h;
  (void)NetMessageHeader::Parse(buf, sizeof(buf), &h);  // a whole header always parses
  // Only a request for the queue this one came from, so no request skips
  // the queue of another kind; and only one whose payload is all here, so
  // a slow sender never holds this worker.
  if (!TCPServerV2::IsWorkQueueRequest(header_) || !TCPServerV2::IsWorkQueueRequest(h) ||
      h.aux16 != header_.aux16)
    return false;
  if (h.msgLength > NetMessageHeader::kLength) {
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0 || static_cast<uint64_t>(avail) < h.msgLength) return false;
  }
  if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(buf))) return false;
  // Not counted here: ServeOne counts every request's header, whoever read it.
  ZLOG_CTX(LogTopic::General, "Received msg={} from={}", OpCodes::ToStr(h.opcode), sock_->ToStr());
  sock_->is_active = true;
  header_ = h;
  return true;
}

bool IncomingPreprocessedMsgWork::HoldForNextHeader(uint64_t* held_us) {
  const uint64_t hold_us = host_->settings().worker_hold_us.load(std::memory_order_relaxed);
  if (hold_us == 0 || sock_->nic_type != NICADDRTYPE_STANDARD) return false;
  // A spin, not a sleep: the hold is a few microseconds, shorter than the
  // wake-up it saves would take.
  TimeFine start;
  struct Count {
    const TimeFine& start;
    uint64_t* sum;
    ~Count() { *sum += start.ElapsedMicro(); }
  } count{start, held_us};
  pollfd p{sock_->GetFD(), POLLIN | POLLRDHUP, 0};
  do {
    p.revents = 0;
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
      // A request only partly here keeps the watch going; one for another
      // queue is the listener's once the hold is over.
      if (TakeWaitingHeader()) return true;
    }
  } while (start.ElapsedMicro() < hold_us);
  return false;
}

std::unique_ptr<NetMessage> IncomingPreprocessedMsgWork::TakeMessage(char* bufin, uint32_t lenin) {
  if (sock_->nic_type != NICADDRTYPE_STANDARD || header_.opcode == OpCodes::kInvalid) return nullptr;
  if (host_->settings().conn_auth_value != 0 && !sock_->is_authenticated) return nullptr;
  if (header_.msgLength <= NetMessageHeader::kLength) return nullptr;
  const uint32_t payload_len = header_.msgLength - NetMessageHeader::kLength;
  if (payload_len > lenin) return nullptr;
  // Taken, not peeked: one call where a look first would be two more. A
  // request that turns out to need a worker takes these bytes along
  // (HandOverPayload), so nothing is read twice and the connection need
  // not be left as the listener found it.
  ssize_t n;
  do {
    n = ::recv(sock_->GetFD(), bufin, payload_len, MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
  early_in_place_ = true;
  if (n <= 0) {
    // Met again by the worker's read, as if the worker had made this call.
    const int err = errno;
    auto* std_sock = dynamic_cast<StandardSocket*>(sock_);
    if (std_sock == nullptr) return nullptr;
    try {
      (void)std_sock->RecvOutcome(n, err);
    } catch (const SocketException&) {
      early_failure_ = std::current_exception();
    }
    return nullptr;
  }
  early_len_ = static_cast<uint32_t>(n);
  if (early_len_ != payload_len) return nullptr;
  std::unique_ptr<NetMessage> msg(host_->net_msg_factory()->CreateMessage(&header_, bufin, payload_len));
  if (msg == nullptr || msg->opcode() == OpCodes::kInvalid) return nullptr;
  return msg;
}

IncomingPreprocessedMsgWork::ServedHere IncomingPreprocessedMsgWork::ServePrepared(
    char* bufin, uint32_t lenin, char* bufout, uint32_t lenout, std::unique_ptr<NetMessage> msg) {
  queued_us_ = 0;
  try {
    // The payload stays where the message's views of it point.
    return ServeOne(bufin, lenin, bufout, lenout, std::move(msg)) ? ServedHere::kGiveBack : ServedHere::kGone;
  } catch (const std::exception& e) {
    // As a worker's loop would: logged, the work dropped; the listener
    // must go on serving the others, and nobody owns the connection now.
    ZLOG_ERR(LogTopic::WorkQueues, "Work failed. work={} details={} exception={}", ClassName(), ToStr(),
             e.what());
  }
  if (sock_ != nullptr) CloseConnection();
  return ServedHere::kGone;
}

IncomingPreprocessedMsgWork::ServedHere IncomingPreprocessedMsgWork::ServeNonBlocking(
    char* bufin, uint32_t lenin, char* bufout, uint32_t lenout, uint32_t cached_len,
    DirectReadMessage::Request* req) {
  std::unique_ptr<NetMessage> msg = TakeMessage(bufin, lenin);
  if (msg == nullptr) return ServedHere::kNo;
  SocketResponseSink sink(sock_);
  NetMessage::RespCtx ctx;
  ctx.sock = &sink;
  ctx.send_buf = bufout;
  ctx.send_buf_size = std::min(lenout, cached_len);
  ctx.work = this;
  if (cached_len != 0 && msg->PrepareNonBlocking(ctx))
    return ServePrepared(bufin, lenin, bufout, lenout, std::move(msg));
  ctx.send_buf_size = lenout;
  auto* direct = req != nullptr ? dynamic_cast<DirectReadMessage*>(msg.get()) : nullptr;
  if (direct == nullptr || !direct->PrepareDirectRead(ctx, req)) return ServedHere::kNo;
  pending_ = std::move(msg);
  return ServedHere::kPending;
}

IncomingPreprocessedMsgWork::ServedHere IncomingPreprocessedMsgWork::FinishDirectRead(char* bufin, uint32_t lenin,
                                                                                      char* bufout,
                                                                                      uint32_t lenout,
                                                                                      int64_t result) {
  std::unique_ptr<NetMessage> msg = std::move(pending_);
  auto* direct = dynamic_cast<DirectReadMessage*>(msg.get());
  if (direct == nullptr || !direct->DirectReadDone(result)) return ServedHere::kNo;
  return ServePrepared(bufin, lenin, bufout, lenout, std::move(msg));
}

void IncomingPreprocessedMsgWork::HandOverPayload(IncomingPreprocessedMsgWork* to, const char* bufin) {
  if (early_len_ != 0) {
    to->early_bytes_ = std::make_unique<char[]>(early_len_);
    std::memcpy(to->early_bytes_.get(), bufin, early_len_);
  }
  to->early_len_ = early_len_;
  to->early_failure_ = std::move(early_failure_);
  early_len_ = 0;
  early_in_place_ = false;
}

uint32_t IncomingPreprocessedMsgWork::TakeEarlyPayload(char* bufin, HighResolutionStats* stats) {
  const uint32_t have = early_len_;
  if (have != 0 && !early_in_place_) std::memcpy(bufin, early_bytes_.get(), have);
  early_bytes_.reset();
  early_len_ = 0;
  early_in_place_ = false;
  // As the connection counts what it reads, into the entry it reads for.
  stats->net_bytes_received += have;
  if (early_failure_ != nullptr) std::rethrow_exception(std::exchange(early_failure_, nullptr));
  return have;
}

bool IncomingPreprocessedMsgWork::ServeOne(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout,
                                           std::unique_ptr<NetMessage> ready) {
  // Formatted only for a line that is written.
  const Socket::Desc desc = sock_->desc();
  TimeFine start;
  HighResolutionStats& stats = stats_.raw_vals[sock_->cidr_id];
  stats.net_bytes_received += NetMessageHeader::kLength;
  sock_->stats = &stats;
  const ServerSettings& s = host_->settings();

  std::unique_ptr<NetMessage> msg = std::move(ready);
  // Declared after `msg`, so it runs first: the worker's record of the work in
  // hand never points at a destroyed message, whatever way Process is left.
  struct InfoGuard {
    IncomingPreprocessedMsgWork* w;
    ~InfoGuard() { w->SetInfoMsgNull(); }
  } info_guard{this};
  try {
    uint32_t payload_len = header_.msgLength - NetMessageHeader::kLength;
    if (payload_len > lenin || header_.opcode == OpCodes::kInvalid) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Received msg op={} payload={} buflen={} osd={} from={}",
                   OpCodes::ToStr(header_.opcode), payload_len, lenin, header_.aux16, desc.ToStr());
      CloseConnection();
      return false;
    }
    if (payload_len != 0) {
      const uint32_t have = TakeEarlyPayload(bufin, &stats);
      if (have < payload_len)
        sock_->RecvExactDeadline(bufin + have, payload_len - have, 0, s.recv_wait_ms,
                                 s.PayloadDeadlineMs(payload_len));
    }
    if (msg == nullptr) msg.reset(host_->net_msg_factory()->CreateMessage(&header_, bufin, payload_len));
    if (msg->opcode() == OpCodes::kInvalid) {
      ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a invalid msg from={}", desc.ToStr());
      CloseConnection();
      return false;
    }
    WorkPeer peer;
    peer.node_type = sock_->peer_node_type;
    peer.node_id = sock_->peer_node_id;
    peer.addr = sock_->peer_addr;
    std::string_view op = OpCodes::Name(header_.opcode);
    if (op.empty()) {
      SetOpType(OpCodes::ToStr(header_.opcode), msg.get(), peer);
    } else {
      SetOpType(op, msg.get(), peer);  // the record copies it into a string it keeps
    }
    ZLOG_CTX(LogTopic::General, "Start process msg={} from={}", OpCodes::ToStr(header_.opcode), desc.ToStr());

    bool ok = false;
    if (s.conn_auth_value != 0 && !sock_->is_authenticated && header_.opcode != OpCodes::kAuthChannel) {
      ZLOG_LIMITED(LogTopic::General, LogInfo, "Rejecting msg from unauth peer={}", desc.ToStr());
    } else {
      SocketResponseSink sink(sock_);
      NetMessage::RespCtx ctx;
      ctx.sock = &sink;
      ctx.send_buf = bufout;
      ctx.send_buf_size = lenout;
      ctx.work = this;
      ctx.traffic = &stats;
      ok = msg->Process(ctx);

      uint64_t compute = start.ElapsedMicro();
      uint64_t queued = queued_us_;
      bool slow =
          !msg->IgnoreWarning() && (queued > queue_threshold_ms_ * 1000 || compute > calc_threshold_ms_ * 1000);
      ZLOG(LogTopic::Topic20, slow ? LogInfo : LogCtx,
           "IOTIMEO \"op={} queued={} compute={} total={} msg=[{}] from={}\"", OpCodes::ToStr(header_.opcode),
           Time::Print(static_cast<unsigned>(queued)), Time::Print(static_cast<unsigned>(compute)),
           Time::Print(static_cast<unsigned>(queued + compute)), msg->ToStr(), desc.ToStr());
      timed_ = false;
    }

    bool keep = msg->releaseConn;
    SetInfoMsgNull();
    msg.reset();
    if (!keep) {
      sock_ = nullptr;  // the handler took the connection
      return false;
    }
    if (ok) return true;
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Failed to handle msg peer={}", desc.ToStr());
    CloseConnection();
    return false;
  } catch (const SocketTimeoutException& e) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Connection timed out peer={} err='{}'", desc.ToStr(), e.what());
  } catch (const SocketDisconnectException& e) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Disconnect by peer={} err='{}'", desc.ToStr(), e.what());
  } catch (const SocketException& e) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Connection error peer={} err='{}'", desc.ToStr(), e.what());
  }
  if (msg && !msg->releaseConn) {
    SetInfoMsgNull();
    return false;
  }
  SetInfoMsgNull();
  if (sock_ != nullptr) CloseConnection();
  return false;
}
