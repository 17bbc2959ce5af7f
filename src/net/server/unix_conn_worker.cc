#include "net/server/unix_conn_worker.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/time.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"

namespace {
constexpr LogTopic kTopic = LogTopic::General;

// Receives exactly `len` bytes with waits of kWaitMs each, and logs a read
// that took more than a second as the stream receive does.
void RecvWhole(StandardSocket* sock, char* buf, uint64_t len) {
  int64_t start = MonoNowMs();
  sock->RecvExactT(buf, len, 0, UnixConnWorker::kWaitMs);
  int64_t used = MonoNowMs() - start;
  if (used > 1000)
    ZLOG_INFO(kTopic, "Recv used={}ms from={} read={}", used, SocketTk::IpAddrToStr(sock->peer_addr), len);
}
}  // namespace

UnixConnWorker::UnixConnWorker(std::string name, AbstractNetMessageFactory* factory)
    : Thread(std::move(name)), msg_factory_(factory) {
  // The module failure path of the thread is its creator's application.
  set_app(Thread::CurrentApp());
}

char* UnixConnWorker::AllocBuffer() {
  long page = sysconf(_SC_PAGESIZE);
  void* p = nullptr;
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, kBufSize) != 0) return nullptr;
  return static_cast<char*>(p);
}

bool UnixConnWorker::StopAsked() {
  std::lock_guard<std::mutex> lk(mutex_);
  return terminating_;
}

void UnixConnWorker::Loop(StandardSocket* endpoint, char* recv_buf, char* send_buf) {
  ZLOG_DBG(kTopic, "Ready (thread_id={})", static_cast<long>(syscall(SYS_gettid)));
  while (!StopAsked()) {
    try {
      if (!endpoint->WaitForIncomingData(kWaitMs)) continue;
      if (!HandleNewData(recv_buf, kBufSize, send_buf, kBufSize)) return;
    } catch (const SocketInterruptedPollException&) {
    } catch (const SocketException& e) {
      ZLOG_WARN(kTopic, "Error occurred on the workerEndpoint socket. err={}", e.what());
      return;
    }
  }
}

bool UnixConnWorker::HandleOne(StandardSocket* endpoint, const Lines& lines, char* recv_buf, uint32_t recv_len,
                               char* send_buf, uint32_t send_len) {
  const int refusal = lines.warn_refusals ? LogWarn : LogInfo;
  std::unique_ptr<NetMessage> msg;
  try {
    RecvWhole(endpoint, recv_buf, NetMessageHeader::kLength);
    uint32_t total;
    std::memcpy(&total, recv_buf, sizeof(total));
    if (total > recv_len) {
      ZLOG(kTopic, refusal, "Received a msg that is too large. Disconnecting to node. peer={}",
           endpoint->peer_name);
      InvalidateConnection();
      return false;
    }
    if (total > NetMessageHeader::kLength)
      RecvWhole(endpoint, recv_buf + NetMessageHeader::kLength, total - NetMessageHeader::kLength);
    if (msg_factory_ != nullptr) msg.reset(msg_factory_->CreateMessage(recv_buf, total));
    if (!msg || msg->opcode() == OpCodes::kInvalid) {
      ZLOG(kTopic, refusal, "Received an invalid msg. Disconnecting to node. peer={}", endpoint->peer_name);
      InvalidateConnection();
      return false;
    }
    SocketResponseSink sink(endpoint, true);
    NetMessage::RespCtx ctx;
    ctx.sock = &sink;
    ctx.send_buf = send_buf;
    ctx.send_buf_size = send_len;
    int64_t start = CoarseNowMs();
    bool ok = msg->Process(ctx);
    int64_t used = CoarseNowMs() - start;
    if (used > 1000)
      ZLOG_INFO(LogTopic::WorkQueues, "Processed used={}ms msg={}", used, OpCodes::ToStr(msg->opcode()));
    if (ok) return true;
    if (lines.says_disconnect)
      ZLOG_INFO(kTopic, "Failed to handle msg={}. Disconnect peer={}", OpCodes::ToStr(msg->opcode()),
                endpoint->peer_name);
    else
      ZLOG_INFO(kTopic, "Failed to handle msg={} peer={}", OpCodes::ToStr(msg->opcode()), endpoint->peer_name);
    InvalidateConnection();
    return false;
  } catch (const SocketTimeoutException&) {
    ZLOG_INFO(kTopic, "Connection timed out. peer={}", endpoint->peer_name);
  } catch (const SocketDisconnectException& e) {
    ZLOG_INFO(kTopic, "err={}", e.what());
  } catch (const SocketException& e) {
    ZLOG_INFO(kTopic, "Connection error. peer={}, err={}", endpoint->peer_name, e.what());
  }
  InvalidateConnection();
  return false;
}

void UnixConnWorker::EnableKeepAlive(StandardSocket* sock) {
  try {
    sock->SetSoKeepAlive(true);
  } catch (const SocketException&) {
    ZLOG_INFO(kTopic, "Failed to enable SoKeepAlive");
  }
}

void UnixConnWorker::ShutEndpoint(StandardSocket* endpoint) {
  try {
    endpoint->ShutdownAndRecvDisconnect(2500);
  } catch (const SocketException&) {
  }
  ::shutdown(endpoint->GetFD(), SHUT_RDWR);
}

void UnixConnWorker::ServeWithBuffers(char* const& recv_buf, char* const& send_buf) {
  try {
    InitBuffers();
    if (recv_buf == nullptr || send_buf == nullptr) {
      ZLOG_ERR(kTopic, "Failed to allocate connection buffers. worker={}", name());
      InvalidateConnection();
      return;
    }
    RunLoop();
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}
