#include "net/server/tcp_server_v2.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/err_text.h"
#include "common/exceptions.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/message/op_codes.h"
#include "net/server/incoming_preprocessed_msg_work.h"
#include "net/server/listener_poll_window.h"
#include "net/sock/rdma_socket.h"

namespace {

constexpr uint32_t kConnEvents = EPOLLIN | EPOLLONESHOT | EPOLLET;
// A connection whose last request the listener answered itself.
constexpr uint32_t kLevelEvents = EPOLLIN;
constexpr int kMaxEvents = 512;
constexpr int kWaitMs = 3000;
// A busy listener that never waits idle still sweeps its RDMA connections
// once it has handled this many batches.
constexpr int kSweepAfterBatches = 7200;
// The request payload a listener takes in for answering itself: a read
// request is a few hundred bytes.
constexpr uint32_t kHereInBytes = 65536;

const uint16_t kControlOpcodes[] = {
    OpCodes::kRemoveNode,
    OpCodes::kGetNodeCapacityPools,
    OpCodes::kGetOsdMappings,
    OpCodes::kDebug,
    OpCodes::kGetClientStats,
    OpCodes::kSetOsdConsistencyStates,
    OpCodes::kRemoveMirrorGroup,
    OpCodes::kGetOsdConsistencyStates,
    OpCodes::kRemoveStandbyGroup,
    OpCodes::kConfig,
    OpCodes::kMirrorPing,
    OpCodes::kAbortResync,
    OpCodes::kAddOsd,
    OpCodes::kRmOsd,
    OpCodes::kDownOsd,
    OpCodes::kUpOsd,
    OpCodes::kFlushTieringCfg,
    OpCodes::kListTieringFileStatistic,
    OpCodes::kListS3TieringRecoverStat,
    OpCodes::kS3TieringStat,
    OpCodes::kAbortTiering,
    OpCodes::kCleanS3Link,
    OpCodes::kSetECGroup,
    OpCodes::kRemoveECGroup,
    OpCodes::kQueryWorkTime,
    OpCodes::kGetHighResStats,
    OpCodes::kSetExceededQuota,
    OpCodes::kGetOssResyncStats,
    OpCodes::kGetMdsResyncStats,
    OpCodes::kGetAnalysisInfo,
    OpCodes::kSetOsdBlock,
    OpCodes::kBlockIOOp,
    OpCodes::kListLogAuditInfo,
    OpCodes::kGetOssECResyncStats,
    OpCodes::kSetChannelDirect,
    OpCodes::kAuthChannel,
    OpCodes::kPeerInfo,
    OpCodes::kRequestMdsData,
    OpCodes::kRequestOssData,
    OpCodes::kGetNodeInfo,
};

// The queue of `osd` in a map, else its first queue; null for an empty map.
TCPServerWorkQueue* OsdQueue(const OsdQueueMap& m, uint16_t osd) {
  if (m.empty()) return nullptr;
  auto it = m.find(osd);
  return it != m.end() ? it->second.get() : m.begin()->second.get();
}

}  // namespace

bool TCPServerV2::IsControlOpcode(uint16_t opcode) {
  for (uint16_t op : kControlOpcodes)
    if (op == opcode) return true;
  return false;
}

bool TCPServerV2::IsWorkQueueRequest(const NetMessageHeader& h) {
  if (IsControlOpcode(h.opcode)) return false;
  switch (h.opcode) {
    case OpCodes::kInvalid:
    case OpCodes::kUnlinkLocalFile:
    case OpCodes::kCloseFile:
    case OpCodes::kMigrateFile:
    case OpCodes::kTieringCheckClean:
    case OpCodes::kBucketLinkChunkOp: return false;
    default: return true;
  }
}

TCPServerV2::TCPServerV2(std::string name, ServerHost* host, TCPServerWorkQueue* own_queue)
    : Thread(std::move(name)), host_(host), own_queue_(own_queue), last_idle_sweep_ms_(CoarseNowMs()) {
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ == -1) throw ModuleInitException("Error during epoll_create(): " + ErrText(errno));
  if (!InitAcceptedSockPipe()) {
    DeleteAllConns();
    close(epoll_fd_);
    throw ModuleInitException("Unable to initialize sock return pipe");
  }
  (void)wake_.AddTo(epoll_fd_, this->name().c_str());  // logged
}

TCPServerV2::~TCPServerV2() {
  DeleteAllConns();
  if (epoll_fd_ != -1) close(epoll_fd_);
}

bool TCPServerV2::InitAcceptedSockPipe() {
  int fds[2];
  if (pipe(fds) == -1) {
    ZLOG_ERR(LogTopic::General, "Failed to create sock return pipe. sys_err={}", ErrText(errno));
    return false;
  }
  pipe_read_ = fds[0];
  pipe_write_ = fds[1];
  // Writers never block on a listener that stopped reading: a full pipe
  // refuses the record and the writer closes the connection instead.
  fcntl(pipe_write_, F_SETFL, fcntl(pipe_write_, F_GETFL) | O_NONBLOCK);
  pipe_read_fd_ = std::make_unique<FileDescriptor>(pipe_read_);
  pipe_write_fd_ = std::make_unique<FileDescriptor>(pipe_write_);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.ptr = pipe_read_fd_.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pipe_read_, &ev) == -1) {
    ZLOG_ERR(LogTopic::General, "Failed to add sock return pipe (read side) to epoll set. sys_err={}",
             ErrText(errno));
    return false;
  }
  return true;
}

bool TCPServerV2::PassSocket(AcceptedSockType type, Socket* sock) {
  AcceptedSockRecord rec{type, 0, sock};
  std::lock_guard<std::mutex> lk(pipe_write_fd_->mutex());
  // Only the end of the loop refuses: a listener whose thread has been
  // started but not yet scheduled must still take connections, else the
  // first peers of a starting daemon are cut off.
  if (ended_) {
    ZLOG_WARN(LogTopic::General, "Listener stopped; not passing sock. listener={} peer={}", name(),
              sock->peer_name);
    return false;
  }
  ssize_t n;
  do {
    n = ::write(pipe_write_, &rec, sizeof(rec));
  } while (n == -1 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(rec))) return true;
  ZLOG_ERR(LogTopic::General, "Failed to pass sock to listener={} peer={} sys_err={}", name(), sock->peer_name,
           n == -1 ? ErrText(errno) : "short write");
  return false;
}

void TCPServerV2::BreakPipeForTest() {
  std::lock_guard<std::mutex> lk(pipe_write_fd_->mutex());
  uint64_t half = 0;
  (void)!::write(pipe_write_, &half, sizeof(half));  // test only: the half word is the point
  close(pipe_write_);
  pipe_write_ = -1;
}

void TCPServerV2::TerminateSelf() {
  Thread::TerminateSelf();
  wake_.Wake();
}

void TCPServerV2::Run() {
  Thread::RegSignalHandler();
  running_.store(true, std::memory_order_release);
  try {
    InitRing();
    ListenLoop();
    DrainRing();
    running_.store(false, std::memory_order_release);
    host_->RemoveListener(this);
    EndAccepting();
    CloseHeldConns();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    // A listener that cannot serve must not keep receiving connections
    // while the daemon looks healthy.
    DrainRing();
    running_.store(false, std::memory_order_release);
    host_->RemoveListener(this);
    EndAccepting();
    CloseHeldConns();
    ZLOG_ERR(LogTopic::General, "Listener loop failed. listener={} err={}", name(), e.what());
    host_->ReportModuleFailure(e);
  }
}

void TCPServerV2::ListenLoop() {
  struct epoll_event events[kMaxEvents];
  ListenerPollWindow window;
  int64_t poll_until_ns = 0;
  for (;;) {
    if (IsTerminating()) return;
    bool in_window = false;
    if (poll_until_ns != 0) {
      in_window = ListenerPollWindow::NowNs() < poll_until_ns;
      if (!in_window) poll_until_ns = 0;
    }
    const bool polling = polling_.load(std::memory_order_relaxed);
    int wait_ms = DropOverdueHeaders(polling || in_window ? 0 : IdleWaitMs());
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = ErrText(errno);
      ZLOG_ERR(LogTopic::General, "Failed to epoll_wait err={}", err);
      throw Exception("Failed to epoll_wait err=" + err);
    }
    if (n == 0) {
      // An empty look inside the window is no idle wait: the idle sweep and
      // its batch count go on as if the listener had blocked, so a busy
      // listener still sweeps only after its batches.
      if (polling || !in_window) CheckRDMAConnIdle();
      continue;
    }
    window.BatchStarted(ListenerPollWindow::NowNs());
    here_batch_bytes_ = 0;
    const int before = batches_++;
    for (int i = 0; i < n; i++) {
      if (wake_.Is(events[i].data.ptr)) {
        wake_.Drain();  // the stop flag is read at the top of the loop
      } else if (events[i].data.ptr == pipe_read_fd_.get()) {
        HandleAcceptedSock();
      } else if (ring_ != nullptr && events[i].data.ptr == ring_.get()) {
        ring_->Reap([this](uint64_t tag, int64_t result) { RingReadDone(tag, result); });
      } else {
        HandleNewData(static_cast<Socket*>(events[i].data.ptr));
      }
    }
    FlushRing();
    poll_until_ns = window.BatchEnded(ListenerPollWindow::NowNs());
    if (before > kSweepAfterBatches) CheckRDMAConnIdle();
  }
}

int TCPServerV2::IdleWaitMs() const {
  // A sweep interval shortened below the wait (process tests) gets a few
  // idle waits per interval, so a connection used more often than that
  // still sees every sweep pair with a header between them.
  const ServerSettings& s = host_->settings();
  if (s.idle_wait_ms > 0) return s.idle_wait_ms;
  const int64_t quarter = s.rdma_idle_sweep_ms / 4;
  return static_cast<int>(std::clamp<int64_t>(quarter, 1, kWaitMs));
}

void TCPServerV2::CheckRDMAConnIdle() {
  const int64_t now = CoarseNowMs();
  if (now - last_idle_sweep_ms_ < host_->settings().rdma_idle_sweep_ms) {
    batches_ = 0;
    return;
  }
  std::vector<Socket*> idle;
  {
    // Workers add the connections they give back meanwhile; those were
    // just active and are not idle.
    std::lock_guard<std::mutex> lk(conns_mutex_);
    for (auto& [fd, p] : poll_list_) {
      auto* sock = static_cast<Socket*>(p);
      if (sock->nic_type != NICADDRTYPE_RDMA) continue;
      if (sock->is_active) {
        sock->is_active = false;
        continue;
      }
      ZLOG_DBG(LogTopic::General, "Disconnecting idle RDMA connection. peer={}", sock->peer_name);
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) == -1)
        ZLOG_WARN(LogTopic::General, "Failed to delete rdma sock from epoll, perr={}, err={}", sock->peer_name,
                  ErrText(errno));
      idle.push_back(sock);
    }
    for (Socket* sock : idle) poll_list_.RmByFd(sock->GetFD());
    idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
  }
  for (Socket* sock : idle) {
    try {
      sock->Shutdown();
    } catch (const SocketException&) {
    }
    delete sock;
  }
  idle_rdma_closed_.fetch_add(idle.size(), std::memory_order_relaxed);
  last_idle_sweep_ms_ = CoarseNowMs();
}

bool TCPServerV2::ArmHere(Socket* sock) {
  struct epoll_event ev {};
  ev.events = kConnEvents;
  ev.data.ptr = sock;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, sock->GetFD(), &ev) == 0) return true;
  if (errno != ENOENT) return false;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock->GetFD(), &ev) == 0;
}

bool TCPServerV2::IsFalseAlarm(RDMASocket* sock) {
  try {
    if (sock->NonblockingRecvCheck() != 0) return false;
    // Completion traffic without a request: wait for the next event.
    if (ArmHere(sock)) return true;
    const int err = errno;
    ZLOG_ERR(LogTopic::General, "Failed to rearm sock in epoll set err={}", ErrText(err));
    ZLOG_INFO(LogTopic::General, "Disconnecting to peer={}", sock->peer_name);
  } catch (const SocketDisconnectException& e) {
    ZLOG_DBG(LogTopic::General, "err={}", e.what());
  } catch (const SocketException& e) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Connection error peer={} err={}", sock->peer_name, e.what());
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Caught an exception err={}", e.what());
  }
  Forget(sock->GetFD());
  delete sock;
  return true;
}

void TCPServerV2::HandleAcceptedSock() {
  AcceptedSockRecord rec{};
  char* p = reinterpret_cast<char*>(&rec);
  size_t got = 0;
  while (got < sizeof(rec)) {
    ssize_t n = ::read(pipe_read_, p + got, sizeof(rec) - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    // The write end lives as long as the listener: end of file or an error
    // here means the pipe is broken and nothing handed over can be served.
    std::string err = n == 0 ? "end of file" : ErrText(errno);
    ZLOG_ERR(LogTopic::General, "Failed to read sock return pipe err={}", err);
    throw Exception("Failed to read sock return pipe err=" + err);
  }
  Socket* sock = rec.sock;
  switch (rec.return_type) {
    case AcceptedSock_Back:
    case AcceptedSock_New: (void)ReArm(sock); break;  // only the loop's end refuses, and it has not come
    case AcceptedSock_DataWaiting: {
      std::lock_guard<std::mutex> lk(conns_mutex_);
      poll_list_.add(sock);
    }
      HandleNewData(sock);
      break;
    default: ZLOG_ERR(LogTopic::General, "Should never happen return_type={}", rec.return_type); break;
  }
}

bool TCPServerV2::ReArm(Socket* sock) { return Arm(sock, kConnEvents, true); }

bool TCPServerV2::Arm(Socket* sock, uint32_t events, bool registered) {
  const int fd = sock->GetFD();
  int err = 0;
  bool added = !registered;
  {
    // Held across the arming: an event may come at once, and the listener
    // serves it only after taking this mutex, so it never closes the
    // connection under a worker still inside epoll_ctl.
    std::lock_guard<std::mutex> lk(conns_mutex_);
    if (ended_) return false;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = sock;
    sock->level_armed = (events & EPOLLONESHOT) == 0;
    poll_list_.add(sock);
    if (epoll_ctl(epoll_fd_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
      idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
      return true;
    }
    // Not registered here yet (new, or first registered by another
    // listener), or registered after all.
    if (errno == (registered ? ENOENT : EEXIST)) {
      added = registered;
      if (epoll_ctl(epoll_fd_, registered ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) {
        idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
        return true;
      }
    }
    err = errno;
    sock->level_armed = false;
    poll_list_.RmByFd(fd);
    idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
  }
  if (added)
    ZLOG_ERR(LogTopic::General, "Failed to add sock to epoll set. fd={}, sock_type={}, sys_err={}", fd,
             static_cast<uint32_t>(sock->nic_type), ErrText(err));
  else
    ZLOG_ERR(LogTopic::General, "Failed to re-arm sock in epoll set. fd={}, sock_type={}, sys_err={}", fd,
             static_cast<uint32_t>(sock->nic_type), ErrText(err));
  ZLOG_INFO(LogTopic::General, "Disconnecting to node. peer={}", sock->peer_name);
  delete sock;
  return true;
}

bool TCPServerV2::KeepLevel(Socket* sock) {
  if (!sock->level_armed) return Arm(sock, kLevelEvents, true);
  std::lock_guard<std::mutex> lk(conns_mutex_);
  if (ended_) return false;
  level_kept_.fetch_add(1, std::memory_order_release);  // before the connection is back in the list
  poll_list_.add(sock);
  idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
  return true;
}

void TCPServerV2::LeaveLevel(Socket* sock) {
  if (!sock->level_armed) return;
  sock->level_armed = false;
  // Out of the set, not modified to a one-shot mask: the kernel adds error
  // and hang-up to every mask it is given, and such an event must never
  // reach the listener for a connection a worker may be closing. Removal
  // fails only for a descriptor the set does not hold, which raises
  // nothing either: nothing to report.
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, sock->GetFD(), nullptr);
}

void TCPServerV2::Forget(int fd) {
  std::lock_guard<std::mutex> lk(conns_mutex_);
  poll_list_.RmByFd(fd);
  idle_conns_.store(poll_list_.size(), std::memory_order_relaxed);
}

void TCPServerV2::Drop(Socket* sock) {
  partial_headers_.erase(sock->GetFD());
  Forget(sock->GetFD());
  IncomingPreprocessedMsgWork::InvalidateConnection(sock);
}

TCPServerWorkQueue* TCPServerV2::ChooseQueue(const NetMessageHeader& h, Socket* sock, bool* direct) {
  *direct = false;
  uint16_t osd = h.aux16;
  if (IsControlOpcode(h.opcode)) return control_queue();
  switch (h.opcode) {
    case OpCodes::kUnlinkLocalFile: return unlink_work_queue(osd);
    case OpCodes::kCloseFile: return close_work_queue();
    case OpCodes::kMigrateFile: return migrate_work_queue();
    case OpCodes::kTieringCheckClean:
      return (h.msgFlags & NetMessageHeader::kFlagS3Put) ? s3_put_queue(osd) : s3_normal_req_queue(osd);
    case OpCodes::kBucketLinkChunkOp:
      if (h.msgFlags & NetMessageHeader::kFlagS3Get) return s3_get_queue(osd);
      if (h.msgFlags & NetMessageHeader::kFlagS3Put) return s3_put_queue(osd);
      return work_queue(osd);
    default: *direct = sock->is_direct; return work_queue(osd);
  }
}

void TCPServerV2::HandleNewData(Socket* sock) {
  {
    // Also orders what the worker that re-armed the connection wrote before.
    std::lock_guard<std::mutex> lk(conns_mutex_);
    if (poll_list_.GetByFd(sock->GetFD()) != sock) {
      stray_events_.fetch_add(1, std::memory_order_relaxed);
      return;  // not ours (any more): never touch it
    }
  }
  if (sock->nic_type == NICADDRTYPE_RDMA) {
    auto* rdma = dynamic_cast<RDMASocket*>(sock);
    if (rdma != nullptr && IsFalseAlarm(rdma)) return;
  }
  sock->SetSendNotifyMode(host_->settings().enable_rdma_send_notify_mode.load());
  int fd = sock->GetFD();
  const ServerSettings& s = host_->settings();
  try {
    char buf[NetMessageHeader::kLength];
    if (sock->nic_type == NICADDRTYPE_STANDARD) {
      if (!ReadHeaderPart(sock, buf)) return;
    } else {
      sock->RecvExactDeadline(buf, sizeof(buf), 0, s.recv_wait_ms, s.header_deadline_ms);
    }
    headers_read_.fetch_add(1, std::memory_order_relaxed);
    NetMessageHeader h;
    (void)NetMessageHeader::Parse(buf, sizeof(buf), &h);  // a whole header always parses
    if (h.opcode == OpCodes::kInvalid)
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Received msg={} from={}", OpCodes::ToStr(h.opcode),
                   sock->ToStr());
    else
      ZLOG_CTX(LogTopic::General, "Received msg={} from={}", OpCodes::ToStr(h.opcode), sock->ToStr());
    sock->is_active = true;
    bool direct = false;
    TCPServerWorkQueue* q = ChooseQueue(h, sock, &direct);
    if (q == nullptr) {
      // No queue serves this opcode here: refuse it on this connection only.
      ZLOG_LIMITED(LogTopic::General, LogWarn, "No work queue for msg={} osd={} from={}",
                   OpCodes::ToStr(h.opcode), h.aux16, sock->ToStr());
      Drop(sock);
      return;
    }
    Forget(fd);
    auto* work = ServeHere(sock, h, q, direct);
    if (work == nullptr) return;
    LeaveLevel(sock);
    if (direct)
      q->AddDirectWork(work, h.aux32);
    else
      q->AddIndirectWork(work, h.aux32);
    return;
  } catch (const SocketTimeoutException&) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Connection timed out from={}", sock->peer_name);
  } catch (const SocketDisconnectException& e) {
    ZLOG_CTX(LogTopic::General, "err={}", e.what());
  } catch (const SocketException& e) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Connection error from={} err='{}'", sock->peer_name, e.what());
  }
  Drop(sock);
}

IncomingPreprocessedMsgWork* TCPServerV2::ServeHere(Socket* sock, const NetMessageHeader& h,
                                                    TCPServerWorkQueue* q, bool direct) {
  const ServerSettings& s = host_->settings();
  const uint32_t max = s.listener_read_max.load(std::memory_order_relaxed);
  const bool ring = ring_ != nullptr && !free_slots_.empty();
  if ((max == 0 && !ring) || h.opcode != OpCodes::kReadChunk || sock->nic_type != NICADDRTYPE_STANDARD ||
      here_batch_bytes_ >= s.listener_batch_bytes)
    return new IncomingPreprocessedMsgWork(host_, sock, h);
  // The work a worker runs when the try here does not answer: it starts
  // from what the try took off the connection.
  auto pass_on = [&](IncomingPreprocessedMsgWork& tried, const char* bufin) {
    auto* pass = new IncomingPreprocessedMsgWork(host_, sock, h);
    tried.HandOverPayload(pass, bufin);
    return pass;
  };
  const long page = sysconf(_SC_PAGESIZE);
  if (ring) {
    // A free slot's buffers serve either road: a cached read is answered at
    // once and leaves the slot free, a direct one keeps it until the read
    // completes.
    const uint32_t idx = free_slots_.back();
    RingSlot& slot = ring_slots_[idx];
    if (slot.out == nullptr) {
      slot.in.reset(static_cast<char*>(aligned_alloc(page, kHereInBytes)));
      slot.out.reset(static_cast<char*>(aligned_alloc(page, ring_out_len_)));
      if (slot.in == nullptr || slot.out == nullptr) {
        slot.in.reset();
        slot.out.reset();
        return new IncomingPreprocessedMsgWork(host_, sock, h);
      }
    }
    auto work = std::make_unique<IncomingPreprocessedMsgWork>(host_, sock, h);
    const int cidr = work->GetCidrId();
    DirectReadMessage::Request req;
    const uint64_t cached_len = max == 0 ? 0 : (static_cast<uint64_t>(max) + 2 * page + page - 1) / page * page;
    const auto served =
        work->ServeNonBlocking(slot.in.get(), kHereInBytes, slot.out.get(), ring_out_len_,
                               static_cast<uint32_t>(std::min<uint64_t>(cached_len, ring_out_len_)), &req);
    if (served == IncomingPreprocessedMsgWork::ServedHere::kNo) return pass_on(*work, slot.in.get());
    if (served != IncomingPreprocessedMsgWork::ServedHere::kPending) {
      AfterServedHere(*work, sock, q, cidr, served, NextArm::kLevel);
      return nullptr;
    }
    if (!ring_->QueueRead(req.fd, req.buf, req.len, req.offset, idx)) {
      // Nothing under way: the message lets go of the file, the request
      // goes to its queue with its payload.
      (void)work->FinishDirectRead(slot.in.get(), kHereInBytes, slot.out.get(), ring_out_len_, -EAGAIN);
      return pass_on(*work, slot.in.get());
    }
    slot.work = std::move(work);
    slot.sock = sock;
    slot.q = q;
    slot.direct = direct;
    slot.cidr = cidr;
    // Its read may yet fall back to a worker, so the connection waits out
    // of the set or disarmed, as a worker's connection does.
    slot.registered = !sock->level_armed;
    LeaveLevel(sock);
    free_slots_.pop_back();
    return nullptr;
  }
  if (here_out_ == nullptr) {
    // Page-aligned, as a worker's: the read lands after a page of head room.
    const uint64_t out_len = (static_cast<uint64_t>(max) + 2 * page + page - 1) / page * page;
    if (out_len > UINT32_MAX) return new IncomingPreprocessedMsgWork(host_, sock, h);
    here_in_.reset(static_cast<char*>(aligned_alloc(page, kHereInBytes)));
    here_out_.reset(static_cast<char*>(aligned_alloc(page, out_len)));
    if (here_in_ == nullptr || here_out_ == nullptr) {
      here_in_.reset();
      here_out_.reset();
      return new IncomingPreprocessedMsgWork(host_, sock, h);
    }
    here_out_len_ = static_cast<uint32_t>(out_len);
  }
  IncomingPreprocessedMsgWork work(host_, sock, h);
  const int cidr = work.GetCidrId();
  const auto served = work.ServeNonBlocking(here_in_.get(), kHereInBytes, here_out_.get(), here_out_len_);
  if (served == IncomingPreprocessedMsgWork::ServedHere::kNo) return pass_on(work, here_in_.get());
  AfterServedHere(work, sock, q, cidr, served, NextArm::kLevel);
  return nullptr;
}

void TCPServerV2::AfterServedHere(IncomingPreprocessedMsgWork& work, Socket* sock, TCPServerWorkQueue* q,
                                  int cidr, IncomingPreprocessedMsgWork::ServedHere served, NextArm next) {
  for (const auto& [id, entry] : work.stats().raw_vals) here_batch_bytes_ += entry.bytes_read;
  q->CountWorkRunElsewhere(cidr, work.stats());
  served_here_.fetch_add(1, std::memory_order_release);  // after the counters, for who reads both
  // A request already waiting behind this one raises the next event at
  // the re-arm, or at the next wait of a level-armed connection, so it
  // comes round in a later batch, after the others.
  if (served != IncomingPreprocessedMsgWork::ServedHere::kGiveBack) return;
  sock->stats = &Socket::fake_stats_;  // the work's counters go with it
  const bool armed =
      next == NextArm::kLevel ? KeepLevel(sock) : Arm(sock, kConnEvents, next == NextArm::kOneShot);
  if (!armed) {
    ZLOG_WARN(LogTopic::General, "No listener took the connection back; closing it. peer={}", sock->peer_name);
    IncomingPreprocessedMsgWork::InvalidateConnection(sock);
  }
}

void TCPServerV2::InitRing() {
  const uint32_t depth = host_->settings().listener_ring_depth.load(std::memory_order_relaxed);
  if (depth == 0) return;
  auto ring = std::make_unique<ListenerRing>();
  if (!ring->Init(depth)) return;
  // Room for the longest read the page-cache road takes, and at least
  // 64 KiB, plus the head room and a page for the sectors a direct read
  // widens to.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint32_t max = host_->settings().listener_read_max.load(std::memory_order_relaxed);
  const uint64_t out_len = (std::max<uint64_t>(max, 65536) + 3 * page + page - 1) / page * page;
  if (out_len > UINT32_MAX) return;
  struct epoll_event ev {};
  // Edge-triggered: every completion raises a new edge, so the descriptor
  // is never read, and a reap that finds the ring empty costs nothing.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = ring.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, ring->event_fd(), &ev) == -1) {
    ZLOG_WARN(LogTopic::General, "Failed to add the listener's ring to its epoll set; workers read. sys_err={}",
              ErrText(errno));
    return;
  }
  ring_out_len_ = static_cast<uint32_t>(out_len);
  ring_slots_ = std::vector<RingSlot>(depth);
  for (uint32_t i = depth; i > 0; --i) free_slots_.push_back(i - 1);
  ring_ = std::move(ring);
}

void TCPServerV2::RingReadDone(uint64_t tag, int64_t result) {
  if (tag >= ring_slots_.size() || ring_slots_[tag].work == nullptr) return;
  RingSlot& slot = ring_slots_[tag];
  std::unique_ptr<IncomingPreprocessedMsgWork> work = std::move(slot.work);
  Socket* sock = slot.sock;
  TCPServerWorkQueue* q = slot.q;
  const auto served = work->FinishDirectRead(slot.in.get(), kHereInBytes, slot.out.get(), ring_out_len_, result);
  if (served == IncomingPreprocessedMsgWork::ServedHere::kNo) {
    // A short read or an error: the worker reads again and answers as it
    // always does, starting from the payload the listener took.
    auto* pass = new IncomingPreprocessedMsgWork(host_, sock, work->header());
    work->HandOverPayload(pass, slot.in.get());
    free_slots_.push_back(static_cast<uint32_t>(tag));
    const uint32_t key = pass->header().aux32;
    if (slot.direct)
      q->AddDirectWork(pass, key);
    else
      q->AddIndirectWork(pass, key);
    return;
  }
  free_slots_.push_back(static_cast<uint32_t>(tag));
  AfterServedHere(*work, sock, q, slot.cidr, served, slot.registered ? NextArm::kOneShot : NextArm::kOneShotNew);
  served_by_ring_.fetch_add(1, std::memory_order_release);
}

void TCPServerV2::FlushRing() {
  if (ring_ == nullptr) return;
  // A read the kernel did not take goes to a worker as a failed one would.
  ring_->Flush([this](uint64_t tag) { RingReadDone(tag, -EAGAIN); });
}

void TCPServerV2::DrainRing() {
  if (ring_ == nullptr) return;
  // Reads queued by a batch the loop left midway: only submitted ones
  // can complete.
  FlushRing();
  size_t busy = ring_slots_.size() - free_slots_.size();
  while (busy > 0 && ring_->WaitOne([this](uint64_t tag, int64_t) {
    if (tag >= ring_slots_.size() || ring_slots_[tag].work == nullptr) return;
    RingSlot& slot = ring_slots_[tag];
    slot.work.reset();  // lets go of the file
    IncomingPreprocessedMsgWork::InvalidateConnection(slot.sock);
    slot.sock = nullptr;
    free_slots_.push_back(static_cast<uint32_t>(tag));
  }))
    busy = ring_slots_.size() - free_slots_.size();
  if (busy == 0) return;
  // The ring could not be waited on with reads still under way: the kernel
  // may yet write into their buffers after the ring is gone, so those are
  // left allocated rather than freed under it.
  ZLOG_WARN(LogTopic::General, "Listener ring closed with reads under way; their buffers are kept. reads={}",
            busy);
  std::vector<bool> free_slot(ring_slots_.size(), false);
  for (uint32_t i : free_slots_) free_slot[i] = true;
  for (size_t i = 0; i < ring_slots_.size(); ++i) {
    if (free_slot[i]) continue;
    (void)ring_slots_[i].in.release();  // kept for the kernel's write
    (void)ring_slots_[i].out.release();  // kept with it
    (void)ring_slots_[i].work.release();  // holds the file the read uses
  }
}

bool TCPServerV2::ReadHeaderPart(Socket* sock, char* out) {
  const int fd = sock->GetFD();
  auto it = partial_headers_.find(fd);
  PartialHeader fresh;
  PartialHeader* p = it != partial_headers_.end() ? &it->second : &fresh;
  while (p->got < NetMessageHeader::kLength) {
    ssize_t n = ::recv(fd, p->bytes + p->got, NetMessageHeader::kLength - p->got, MSG_DONTWAIT);
    if (n > 0) {
      sock->CountRecv(static_cast<uint64_t>(n));
      int64_t now = MonoNowMs();
      if (p->got == 0) p->first_ms = now;
      p->last_ms = now;
      p->got += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) throw SocketDisconnectException("Soft disconnect peer=" + sock->peer_name);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw SocketDisconnectException("Recv() hard disconnect peer=" + sock->peer_name + " err=(" +
                                      ErrText(errno) + ")");
    // The rest is still on its way: wait for it in the epoll set.
    if (p == &fresh && fresh.got != 0) partial_headers_.emplace(fd, fresh);
    if (sock->level_armed) return false;  // its next bytes raise the event
    struct epoll_event ev {};
    ev.events = kConnEvents;
    ev.data.ptr = sock;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == -1)
      throw SocketException("Failed to re-arm sock in epoll set. sys_err=" + ErrText(errno));
    return false;
  }
  memcpy(out, p->bytes, NetMessageHeader::kLength);
  int64_t used = p->last_ms - p->first_ms;
  if (used > 1000)
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Recv used={}ms from={} read={}", used,
                 SocketTk::IpAddrToStr(sock->peer_addr), NetMessageHeader::kLength);
  if (p != &fresh) partial_headers_.erase(it);
  return true;
}

int TCPServerV2::DropOverdueHeaders(int wait_ms) {
  if (partial_headers_.empty()) return wait_ms;
  const ServerSettings& s = host_->settings();
  int64_t now = MonoNowMs();
  int64_t next = INT64_MAX;
  std::vector<Socket*> overdue;
  for (const auto& [fd, p] : partial_headers_) {
    int64_t due = std::min(p.first_ms + s.header_deadline_ms, p.last_ms + s.recv_wait_ms);
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    std::lock_guard<std::mutex> lk(conns_mutex_);
    if (Pollable* sock = poll_list_.GetByFd(fd)) overdue.push_back(static_cast<Socket*>(sock));
  }
  for (Socket* sock : overdue) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Connection timed out from={}", sock->peer_name);
    Drop(sock);
  }
  if (next == INT64_MAX) return wait_ms;
  return static_cast<int>(std::clamp<int64_t>(next - now, wait_ms == 0 ? 0 : 1, wait_ms));
}

void TCPServerV2::EndAccepting() {
  if (pipe_write_fd_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(pipe_write_fd_->mutex());
    std::lock_guard<std::mutex> lk2(conns_mutex_);
    ended_ = true;
  }
  CloseQueuedConns();
}

void TCPServerV2::CloseQueuedConns() {
  // Records still in the pipe own their connections.
  if (pipe_read_ == -1) return;
  fcntl(pipe_read_, F_SETFL, fcntl(pipe_read_, F_GETFL) | O_NONBLOCK);
  AcceptedSockRecord rec;
  while (::read(pipe_read_, &rec, sizeof(rec)) == static_cast<ssize_t>(sizeof(rec))) {
    std::lock_guard<std::mutex> lk(conns_mutex_);
    if (poll_list_.GetByFd(rec.sock->GetFD()) != rec.sock) delete rec.sock;
  }
}

void TCPServerV2::CloseHeldConns() {
  size_t n = poll_list_.size();
  for (auto& [fd, p] : poll_list_) delete static_cast<Socket*>(p);
  poll_list_.clear();
  partial_headers_.clear();
  idle_conns_.store(0, std::memory_order_relaxed);
  if (n != 0)
    ZLOG_INFO(LogTopic::General, "Closed connections of a stopped listener. listener={} nr={}", name(), n);
}

void TCPServerV2::DeleteAllConns() {
  CloseQueuedConns();
  pipe_read_fd_.reset();
  pipe_write_fd_.reset();
  if (pipe_read_ != -1) close(pipe_read_);
  if (pipe_write_ != -1) close(pipe_write_);
  pipe_read_ = pipe_write_ = -1;
  std::lock_guard<std::mutex> lk(conns_mutex_);
  for (auto& [fd, p] : poll_list_) delete static_cast<Socket*>(p);
  poll_list_.clear();
  partial_headers_.clear();
  idle_conns_.store(0, std::memory_order_relaxed);
}

StorageTCPServerV2::StorageTCPServerV2(std::string name, ServerHost* host, uint32_t listener_index,
                                       uint32_t nr_queue_sets)
    : TCPServerV2(std::move(name), host, nullptr),
      listener_index_(listener_index),
      nr_queue_sets_(nr_queue_sets == 0 ? 1 : nr_queue_sets) {}

TCPServerWorkQueue* StorageTCPServerV2::work_queue(uint16_t osd) {
  rotate_index_ = static_cast<int>((static_cast<uint32_t>(rotate_index_) + 1) % nr_queue_sets_);
  const auto& sets = host_->work_queue_sets();
  if (sets.empty()) return nullptr;
  auto it = sets.find(rotate_index_);
  if (it == sets.end()) {
    ZLOG(LogTopic::General, LogFatal, "Absent rotate_index={} queue_size={}", rotate_index_, sets.size());
    it = sets.begin();
  }
  return OsdQueue(it->second, osd);
}

TCPServerWorkQueue* StorageTCPServerV2::unlink_work_queue(uint16_t osd) {
  return OsdQueue(host_->unlink_queues(), osd);
}
TCPServerWorkQueue* StorageTCPServerV2::s3_normal_req_queue(uint16_t osd) {
  return OsdQueue(host_->s3_unlink_queues(), osd);
}
TCPServerWorkQueue* StorageTCPServerV2::s3_get_queue(uint16_t osd) {
  return OsdQueue(host_->s3_get_queues(), osd);
}
TCPServerWorkQueue* StorageTCPServerV2::s3_put_queue(uint16_t osd) {
  return OsdQueue(host_->s3_put_queues(), osd);
}
TCPServerWorkQueue* StorageTCPServerV2::control_queue() { return host_->GetControlQueue(); }
