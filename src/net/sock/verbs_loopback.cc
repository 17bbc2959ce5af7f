// The loopback verbs table: devices, identifiers, events, domains, regions,
// queues and queue pairs of the stand-in described in verbs_loopback.h.
//
// Locks, in the order they may be taken: the global mutex (identifier state,
// event queues, devices) → a link's write mutex → a link's mutex (its queue
// pair) → the region table → a completion queue's mutex → a completion
// channel's mutex. Blocking socket I/O never happens under the global mutex or
// a link's mutex; threads are joined with no lock held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/sock/verbs_api.h"
#include "net/sock/verbs_loopback.h"
#include "net/sock/verbs_loopback_env.h"

namespace {

using verbs_loopback::env::Count;
using verbs_loopback::env::Hooks;

constexpr uint32_t kMagicCtx = 0x4c42c001;
constexpr uint32_t kMagicPd = 0x4c42c002;
constexpr uint32_t kMagicMr = 0x4c42c003;
constexpr uint32_t kMagicCompCh = 0x4c42c004;
constexpr uint32_t kMagicCq = 0x4c42c005;
constexpr uint32_t kMagicQp = 0x4c42c006;
constexpr uint32_t kMagicEvCh = 0x4c42c007;
constexpr uint32_t kMagicId = 0x4c42c008;
constexpr uint32_t kMagicEvent = 0x4c42c009;

// Device limits.
constexpr uint32_t kMaxWr = 16384;
constexpr uint32_t kMaxSge = 30;
constexpr uint32_t kMaxInline = 256;
constexpr int kMaxCqe = 4194303;
constexpr int kCompVectors = 4;
constexpr size_t kMaxConnectData = 56;
constexpr size_t kMaxAcceptData = 196;
constexpr size_t kMaxRejectData = 148;
constexpr uint32_t kMaxFramePayload = 1u << 30;

struct LbDevice : ibv_device {};

struct LbContext : ibv_context {
  uint32_t magic = kMagicCtx;
  bool opened = false;  // by ibv_open_device (else the connection manager's)
  std::string dev_name;
  std::atomic<int> users{0};  // domains, channels and queues made on it
};

struct LbPd : ibv_pd {
  uint32_t magic = kMagicPd;
  std::atomic<int> users{0};  // regions and queue pairs
};

struct LbMr : ibv_mr {
  uint32_t magic = kMagicMr;
  int access = 0;
};

struct LbCq;

struct LbCompChannel : ibv_comp_channel {
  uint32_t magic = kMagicCompCh;
  std::mutex mu;
  std::deque<LbCq*> events;  // null: the queue was destroyed before the get
  std::atomic<int> cqs{0};
};

struct LbCq : ibv_cq {
  uint32_t magic = kMagicCq;
  std::mutex mu;
  std::deque<ibv_wc> wcs;
  bool armed = false;
  bool overrun = false;  // a completion found the queue full
  LbCompChannel* ch = nullptr;
  std::atomic<int> qps{0};
  std::atomic<uint64_t> events_got{0};
  std::atomic<uint64_t> events_acked{0};
};

struct LbId;

struct LbEvent : rdma_cm_event {
  uint32_t magic = kMagicEvent;
  std::vector<uint8_t> data;
  bool tomb = false;  // its identifier went away before it was fetched
};

// Its descriptor (`fd`) is the read end of a pipe holding one byte per
// queued event, so that a hang-up of the channel shows as one to a poller.
struct LbEventChannel : rdma_event_channel {
  uint32_t magic = kMagicEvCh;
  int wfd = -1;  // the write end; -1 once the channel was hung up
  bool stalled = false;  // readable for ever with no event to fetch
  std::deque<LbEvent*> queue;  // guarded by the global mutex
  int ids = 0;
  bool destroy_pending = false;  // destroyed while identifiers still used it
};

// The wire of one connection: a stream socket between the two identifiers.
enum FrameType : uint32_t {
  kConnect = 1,
  kAccept,
  kReject,
  kReadyToUse,
  kDisconnect,
  kSend,
  kWrite,
  kReadReq,
  kNop,
  kAck,
  kNak,
  kReadResp,
};

struct FrameHead {
  uint32_t type;
  uint32_t status;
  uint64_t seq;
  uint64_t raddr;
  uint32_t rkey;
  uint32_t imm;
  uint32_t flags;  // 1: with immediate data
  uint32_t len;  // payload bytes
  uint32_t rlen;  // bytes an RDMA read asks for
  uint32_t pad;
};

struct ConnInfo {
  uint32_t src_ip;
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t responder_resources;
  uint8_t initiator_depth;
  uint8_t retry_count;
  uint8_t rnr_retry_count;
  uint32_t qp_num;
};

struct Frame {
  FrameHead head{};
  std::vector<uint8_t> payload;
};

struct RecvWr {
  uint64_t wr_id;
  std::vector<ibv_sge> sges;
};

struct SendWr {
  uint64_t seq;
  uint64_t wr_id;
  ibv_wc_opcode opcode;
  bool signaled;
  uint32_t len;
  std::vector<ibv_sge> local;  // where an RDMA read lands
  ibv_wc_status local_err = IBV_WC_SUCCESS;
};

struct LbQp;

struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::mutex wmu;
  int fd = -1;
  std::thread reader;
  std::thread responder;
  bool closing = false;
  bool peer_gone = false;
  LbQp* qp = nullptr;
  std::deque<Frame> incoming;
  uint8_t peer_rnr_retry = 7;
  std::string peer_text;  // "<ip>:<port>", for the drop hook
};

enum class IdState {
  kIdle,
  kBound,
  kListening,
  kAddrResolved,
  kRouteResolved,
  kConnecting,
  kConnectRequest,
  kAccepting,
  kConnected,
  kDisconnected,
  kRejected,
  kError,
};

struct LbId : rdma_cm_id {
  uint32_t magic = kMagicId;
  IdState state = IdState::kIdle;
  LbEventChannel* ch = nullptr;
  int port_lock_fd = -1;
  uint32_t bound_ip = 0;  // network order
  uint16_t bound_port = 0;  // host order
  bool bound = false;
  int unacked = 0;  // fetched events not yet acknowledged
  bool disconnect_delivered = false;
  int tos = -1;  // the type of service set on it, if any
  bool user_owned = true;  // false: a connect request not yet fetched
  LbId* listener = nullptr;
  std::vector<LbId*> children;  // connect requests not yet handed out
  // A listener's stream socket and its accepting thread.
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread acceptor;
  std::unique_ptr<Link> link = std::make_unique<Link>();
};

struct LbQp : ibv_qp {
  uint32_t magic = kMagicQp;
  Link* link = nullptr;
  LbCq* scq = nullptr;
  LbCq* rcq = nullptr;
  LbPd* lpd = nullptr;
  ibv_qp_cap cap{};
  bool sq_sig_all = false;
  uint8_t timeout = 14;
  uint8_t retry_cnt = 7;
  uint8_t rnr_retry = 7;
  std::deque<RecvWr> recvs;
  std::deque<SendWr> inflight;
  uint64_t next_seq = 1;
};

// Process-wide state; never destroyed, since service threads may still run
// when the process exits.
struct Global {
  std::mutex mu;
  std::map<std::string, LbDevice*> devices;  // by name, kept for ever
  std::map<std::string, LbContext*> cm_contexts;  // by device name
  std::shared_mutex mr_mu;
  std::unordered_map<uint32_t, LbMr*> by_lkey;
  std::unordered_map<uint32_t, LbMr*> by_rkey;
  uint32_t next_key = 0;
  std::atomic<uint32_t> next_qpn{0};
  std::vector<Link*> links;  // live connections, for the drop hook
  std::vector<LbId*> listening;  // listening identifiers, for the hang-up hook
  std::condition_variable acked;  // an event was acknowledged
  uint64_t next_listen_name = 0;
  int last_connect_tos = -1;
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

int Fail(int err) {
  errno = err;
  return -1;
}

// A null answer of a creating call that the fail_call hook made fail.
struct FailPtr {
  template <typename T>
  operator T*() const {
    errno = ENOMEM;
    return nullptr;
  }
};

bool FailCall(const char* name) { return verbs_loopback::env::TakeCall(name); }

std::string IpText(uint32_t ip_net) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ip_net;
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

// ---- Stream I/O ----

bool WriteAll(int fd, const void* a, size_t alen, const void* b, size_t blen) {
  iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
  int n = blen > 0 ? 2 : 1;
  iovec* v = iov;
  while (n > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = n;
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool ReadAll(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t r = read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFrame(Link* l, const FrameHead& h, const void* payload) {
  std::lock_guard<std::mutex> w(l->wmu);
  return l->fd >= 0 && WriteAll(l->fd, &h, sizeof(h), payload, h.len);
}

bool ReadFrame(int fd, Frame* f) {
  if (!ReadAll(fd, &f->head, sizeof(f->head))) return false;
  if (f->head.len > kMaxFramePayload) return false;
  f->payload.resize(f->head.len);
  return f->head.len == 0 || ReadAll(fd, f->payload.data(), f->head.len);
}

// ---- Regions ----

// The region behind a key that covers [addr, addr + len) with `access`, on
// `pd`; null otherwise. The caller holds mr_mu.
LbMr* CheckedRegionUnlocked(const std::unordered_map<uint32_t, LbMr*>& table, uint32_t key, uint64_t addr,
                            uint64_t len, int access, const LbPd* pd) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  LbMr* mr = it->second;
  if (mr->pd != pd) return nullptr;
  if ((mr->access & access) != access) return nullptr;
  uint64_t start = reinterpret_cast<uintptr_t>(mr->addr);
  if (addr < start || addr - start > mr->length || len > mr->length - (addr - start)) return nullptr;
  return mr;
}

uint64_t SgeTotal(const std::vector<ibv_sge>& sges) {
  uint64_t t = 0;
  for (const auto& s : sges) t += s.length;
  return t;
}

// Gathers local scatter-gather entries into `out`; false on a key or bounds
// fault.
bool GatherLocal(const LbPd* pd, const std::vector<ibv_sge>& sges, std::vector<uint8_t>* out) {
  std::shared_lock<std::shared_mutex> l(G().mr_mu);
  out->clear();
  out->reserve(SgeTotal(sges));
  for (const auto& s : sges) {
    if (s.length == 0) continue;
    if (CheckedRegionUnlocked(G().by_lkey, s.lkey, s.addr, s.length, 0, pd) == nullptr) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(s.addr));
    out->insert(out->end(), p, p + s.length);
  }
  return true;
}

// Scatters `data` into local entries that need local write access.
ibv_wc_status ScatterLocal(const LbPd* pd, const std::vector<ibv_sge>& sges, const uint8_t* data, size_t len) {
  if (len > SgeTotal(sges)) return IBV_WC_LOC_LEN_ERR;
  std::shared_lock<std::shared_mutex> l(G().mr_mu);
  size_t off = 0;
  for (const auto& s : sges) {
    if (off == len) break;
    size_t n = std::min<size_t>(s.length, len - off);
    if (n == 0) continue;
    if (CheckedRegionUnlocked(G().by_lkey, s.lkey, s.addr, n, IBV_ACCESS_LOCAL_WRITE, pd) == nullptr) {
      return IBV_WC_LOC_PROT_ERR;
    }
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(s.addr)), data + off, n);
    off += n;
  }
  return IBV_WC_SUCCESS;
}

// ---- Completion queues ----

void PushWc(LbCq* cq, const ibv_wc& wc) {
  LbCompChannel* ch = nullptr;
  {
    std::lock_guard<std::mutex> l(cq->mu);
    if (cq->wcs.size() >= static_cast<size_t>(cq->cqe)) {
      // Hardware loses the completion and the queue is broken for good.
      cq->overrun = true;
      return;
    }
    cq->wcs.push_back(wc);
    if (cq->armed && cq->ch != nullptr) {
      cq->armed = false;
      ch = cq->ch;
    }
    if (ch != nullptr) {
      std::lock_guard<std::mutex> c(ch->mu);
      ch->events.push_back(cq);
      uint64_t one = 1;
      ssize_t w = write(ch->fd, &one, sizeof(one));
      (void)w;
    }
  }
}

ibv_wc MakeWc(const LbQp* qp, uint64_t wr_id, ibv_wc_status st, ibv_wc_opcode op, uint32_t len) {
  ibv_wc wc{};
  wc.wr_id = wr_id;
  wc.status = st;
  wc.opcode = op;
  wc.byte_len = len;
  wc.qp_num = qp->qp_num;
  return wc;
}

// Moves the queue pair to error and flushes everything posted. The caller
// holds the link's mutex.
void ToErrorUnlocked(LbQp* qp) {
  qp->state = IBV_QPS_ERR;
  for (const auto& r : qp->recvs) PushWc(qp->rcq, MakeWc(qp, r.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0));
  qp->recvs.clear();
  for (const auto& s : qp->inflight) PushWc(qp->scq, MakeWc(qp, s.wr_id, IBV_WC_WR_FLUSH_ERR, s.opcode, 0));
  qp->inflight.clear();
  qp->link->cv.notify_all();
}

// ---- Events ----

void PushEventUnlocked(LbId* id, rdma_cm_event_type type, int status, LbId* listen_id, const void* data,
                       size_t len, const ConnInfo* info) {
  LbEventChannel* ch = id->ch;
  // An identifier on its way out gets no more events.
  if (ch == nullptr || id->magic != kMagicId) return;
  auto* ev = new LbEvent;
  ev->id = id;
  ev->listen_id = listen_id;
  ev->event = type;
  ev->status = status;
  if (len > 0) ev->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
  ev->param.conn.private_data = ev->data.empty() ? nullptr : ev->data.data();
  ev->param.conn.private_data_len = static_cast<uint8_t>(len);
  if (info != nullptr) {
    ev->param.conn.responder_resources = info->responder_resources;
    ev->param.conn.initiator_depth = info->initiator_depth;
    ev->param.conn.retry_count = info->retry_count;
    ev->param.conn.rnr_retry_count = info->rnr_retry_count;
    ev->param.conn.qp_num = info->qp_num;
  }
  ch->queue.push_back(ev);
  const char token = 1;
  if (ch->wfd >= 0) {
    ssize_t w = write(ch->wfd, &token, 1);
    (void)w;
  }
}

void TombstoneEventsUnlocked(LbId* id) {
  if (id->ch == nullptr) return;
  for (LbEvent* ev : id->ch->queue) {
    if (ev->id == id || ev->listen_id == id) ev->tomb = true;
  }
}

// ---- Links ----

void ResponderLoop(Link* l);
void ReaderLoop(LbId* id);

// Starts the link's threads over a connected stream; the caller holds the
// global mutex.
void StartLinkUnlocked(LbId* id, int fd, const std::string& peer_text) {
  Link* l = id->link.get();
  l->fd = fd;
  l->peer_text = peer_text;
  G().links.push_back(l);
  l->responder = verbs_loopback::env::ServiceThread("vlb-respond", [l] { ResponderLoop(l); });
  l->reader = verbs_loopback::env::ServiceThread("vlb-read", [id] { ReaderLoop(id); });
}

// Stops the link's threads and closes its stream. No lock held.
void StopLink(Link* l) {
  {
    std::lock_guard<std::mutex> g(G().mu);
    auto& v = G().links;
    v.erase(std::remove(v.begin(), v.end(), l), v.end());
  }
  {
    std::lock_guard<std::mutex> m(l->mu);
    l->closing = true;
    l->cv.notify_all();
  }
  if (l->fd >= 0) shutdown(l->fd, SHUT_RDWR);
  if (l->reader.joinable()) l->reader.join();
  if (l->responder.joinable()) l->responder.join();
  std::lock_guard<std::mutex> w(l->wmu);
  if (l->fd >= 0) close(l->fd);
  l->fd = -1;
}

// Serves the requests of the peer in their order: places sends, checks keys
// and bounds, serves reads and writes against this process's regions.
void ResponderLoop(Link* l) {
  std::unique_lock<std::mutex> m(l->mu);
  for (;;) {
    l->cv.wait(m, [&] { return l->closing || !l->incoming.empty() || l->peer_gone; });
    if (l->closing) return;
    if (l->incoming.empty()) {
      // The peer went away and everything it sent was served.
      if (l->qp != nullptr && l->qp->state != IBV_QPS_ERR) ToErrorUnlocked(l->qp);
      l->cv.wait(m, [&] { return l->closing || !l->incoming.empty(); });
      continue;
    }
    Frame f = std::move(l->incoming.front());
    l->incoming.pop_front();
    FrameHead reply{};
    reply.type = kAck;
    reply.seq = f.head.seq;
    std::vector<uint8_t> data;
    LbQp* qp = l->qp;
    bool usable = qp != nullptr && (qp->state == IBV_QPS_RTR || qp->state == IBV_QPS_RTS);
    if (!usable) {
      reply.type = kNak;
      reply.status = IBV_WC_RETRY_EXC_ERR;
    } else if (f.head.type == kSend) {
      auto limit = std::chrono::milliseconds(10 * (l->peer_rnr_retry + 1));
      auto ready = [&] {
        return l->closing || l->peer_gone || l->qp != qp || qp->state == IBV_QPS_ERR || !qp->recvs.empty();
      };
      bool got = l->peer_rnr_retry >= 7 ? (l->cv.wait(m, ready), true) : l->cv.wait_for(m, limit, ready);
      if (l->closing) return;
      if (l->qp != qp || l->peer_gone) continue;
      if (qp->state == IBV_QPS_ERR) {
        reply.type = kNak;
        reply.status = IBV_WC_RETRY_EXC_ERR;
      } else if (!got || qp->recvs.empty()) {
        reply.type = kNak;
        reply.status = IBV_WC_RNR_RETRY_EXC_ERR;
      } else {
        RecvWr r = std::move(qp->recvs.front());
        qp->recvs.pop_front();
        int delay = Hooks().completion_delay_ms.load();
        if (delay > 0) {
          m.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          m.lock();
          if (l->closing) return;
          if (l->qp != qp) continue;
        }
        ibv_wc_status st = ScatterLocal(qp->lpd, r.sges, f.payload.data(), f.payload.size());
        ibv_wc wc = MakeWc(qp, r.wr_id, st, IBV_WC_RECV, static_cast<uint32_t>(f.payload.size()));
        if (f.head.flags & 1) {
          wc.wc_flags = IBV_WC_WITH_IMM;
          wc.imm_data = f.head.imm;
        }
        PushWc(qp->rcq, wc);
        if (st != IBV_WC_SUCCESS) {
          reply.type = kNak;
          reply.status = st == IBV_WC_LOC_LEN_ERR ? IBV_WC_REM_INV_REQ_ERR : IBV_WC_REM_OP_ERR;
          ToErrorUnlocked(qp);
        }
      }
    } else if (f.head.type == kWrite || f.head.type == kReadReq) {
      bool write = f.head.type == kWrite;
      if (!write && Hooks().hold_reads.load()) {
        // The hook is an atomic that nobody signals: look again now and then.
        while (Hooks().hold_reads.load() && !l->closing && !l->peer_gone && l->qp == qp)
          l->cv.wait_for(m, std::chrono::milliseconds(5));
        if (l->closing) return;
        if (l->qp != qp || l->peer_gone) continue;
      }
      uint64_t len = write ? f.payload.size() : f.head.rlen;
      bool ok = true;
      if (len > 0) {  // a zero-length transfer checks no key
        std::shared_lock<std::shared_mutex> r(G().mr_mu);
        int need = write ? IBV_ACCESS_REMOTE_WRITE : IBV_ACCESS_REMOTE_READ;
        ok = CheckedRegionUnlocked(G().by_rkey, f.head.rkey, f.head.raddr, len, need, qp->lpd) != nullptr;
        void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(f.head.raddr));
        if (ok && write) std::memcpy(at, f.payload.data(), len);
        if (ok && !write) data.assign(static_cast<uint8_t*>(at), static_cast<uint8_t*>(at) + len);
      }
      if (!ok) {
        reply.type = kNak;
        reply.status = IBV_WC_REM_ACCESS_ERR;
        ToErrorUnlocked(qp);
      } else if (!write) {
        reply.type = kReadResp;
        reply.len = static_cast<uint32_t>(data.size());
      }
    } else if (f.head.type != kNop) {
      reply.type = kNak;
      reply.status = IBV_WC_REM_INV_REQ_ERR;
    }
    m.unlock();
    WriteFrame(l, reply, data.data());
    m.lock();
  }
}

// An answer to one of this side's requests, in the order they were posted.
void HandleResponse(Link* l, const Frame& f) {
  int delay = Hooks().completion_delay_ms.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> m(l->mu);
  LbQp* qp = l->qp;
  if (qp == nullptr || qp->state == IBV_QPS_ERR || qp->inflight.empty()) return;
  if (qp->inflight.front().seq != f.head.seq) return;
  SendWr w = std::move(qp->inflight.front());
  qp->inflight.pop_front();
  ibv_wc_status st = w.local_err;
  if (st == IBV_WC_SUCCESS && f.head.type == kNak) st = static_cast<ibv_wc_status>(f.head.status);
  if (st == IBV_WC_SUCCESS && f.head.type == kReadResp) {
    st = ScatterLocal(qp->lpd, w.local, f.payload.data(), f.payload.size());
    if (st == IBV_WC_LOC_LEN_ERR) st = IBV_WC_LOC_PROT_ERR;
  }
  if (st != IBV_WC_SUCCESS) {
    PushWc(qp->scq, MakeWc(qp, w.wr_id, st, w.opcode, 0));
    ToErrorUnlocked(qp);
  } else if (w.signaled) {
    PushWc(qp->scq, MakeWc(qp, w.wr_id, IBV_WC_SUCCESS, w.opcode, w.len));
  }
}

LbContext* CmContextUnlocked(const std::string& dev_name);

sockaddr_in Sin(uint32_t ip_net, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_net;
  a.sin_port = htons(port);
  return a;
}

bool ParseConn(const Frame& f, ConnInfo* info, const uint8_t** data, size_t* len) {
  if (f.payload.size() < sizeof(ConnInfo)) return false;
  std::memcpy(info, f.payload.data(), sizeof(ConnInfo));
  *data = f.payload.data() + sizeof(ConnInfo);
  *len = f.payload.size() - sizeof(ConnInfo);
  return true;
}

FrameHead ConnHead(FrameType type, size_t data_len) {
  FrameHead h{};
  h.type = type;
  h.len = static_cast<uint32_t>(sizeof(ConnInfo) + data_len);
  return h;
}

std::vector<uint8_t> ConnPayload(const ConnInfo& info, const void* data, size_t len) {
  std::vector<uint8_t> p(sizeof(ConnInfo) + len);
  std::memcpy(p.data(), &info, sizeof(info));
  if (len > 0) std::memcpy(p.data() + sizeof(info), data, len);
  return p;
}

void HandleCm(LbId* id, const Frame& f) {
  Link* l = id->link.get();
  ConnInfo info{};
  const uint8_t* data = nullptr;
  size_t len = 0;
  switch (f.head.type) {
    case kConnect: {
      if (!ParseConn(f, &info, &data, &len)) return;
      std::lock_guard<std::mutex> g(G().mu);
      LbId* lis = id->listener;
      if (lis == nullptr || lis->state != IdState::kListening) return;
      std::string dev;
      if (lis->bound_ip != 0) {
        dev = lis->verbs != nullptr ? static_cast<LbContext*>(lis->verbs)->dev_name : "";
      } else if (auto d = verbs_loopback::env::DeviceOfAddress(info.dst_ip)) {
        dev = d->name;
      }
      if (dev.empty()) return;
      id->verbs = CmContextUnlocked(dev);
      id->port_num = 1;
      id->route.addr.src_sin = Sin(info.dst_ip, info.dst_port);
      id->route.addr.dst_sin = Sin(info.src_ip, info.src_port);
      id->route.num_paths = 1;
      id->state = IdState::kConnectRequest;
      l->peer_text = IpText(info.src_ip) + ":" + std::to_string(info.src_port);
      {
        std::lock_guard<std::mutex> m(l->mu);
        l->peer_rnr_retry = info.rnr_retry_count;
      }
      PushEventUnlocked(id, RDMA_CM_EVENT_CONNECT_REQUEST, 0, lis, data, len, &info);
      return;
    }
    case kAccept: {
      if (!ParseConn(f, &info, &data, &len)) return;
      int delay = Hooks().connect_delay_ms.load();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      {
        std::lock_guard<std::mutex> m(l->mu);
        l->peer_rnr_retry = info.rnr_retry_count;
        if (l->qp != nullptr && l->qp->state != IBV_QPS_ERR) l->qp->state = IBV_QPS_RTS;
      }
      FrameHead rtu{};
      rtu.type = kReadyToUse;
      WriteFrame(l, rtu, nullptr);
      std::lock_guard<std::mutex> g(G().mu);
      if (id->state != IdState::kConnecting) return;
      id->state = IdState::kConnected;
      PushEventUnlocked(id, RDMA_CM_EVENT_ESTABLISHED, 0, nullptr, data, len, &info);
      return;
    }
    case kReject: {
      if (!ParseConn(f, &info, &data, &len)) return;
      std::lock_guard<std::mutex> g(G().mu);
      if (id->state != IdState::kConnecting) return;
      id->state = IdState::kRejected;
      PushEventUnlocked(id, RDMA_CM_EVENT_REJECTED, 8, nullptr, data, len, nullptr);
      return;
    }
    case kReadyToUse: {
      std::lock_guard<std::mutex> g(G().mu);
      if (id->state != IdState::kAccepting) return;
      id->state = IdState::kConnected;
      PushEventUnlocked(id, RDMA_CM_EVENT_ESTABLISHED, 0, nullptr, nullptr, 0, nullptr);
      return;
    }
    case kDisconnect: {
      std::lock_guard<std::mutex> g(G().mu);
      if (id->state != IdState::kConnected) return;
      id->state = IdState::kDisconnected;
      id->disconnect_delivered = true;
      PushEventUnlocked(id, RDMA_CM_EVENT_DISCONNECTED, 0, nullptr, nullptr, 0, nullptr);
      return;
    }
    default: return;
  }
}

// The stream broke: the peer went away (or a drop hook broke it).
void PeerGone(LbId* id) {
  Link* l = id->link.get();
  std::lock_guard<std::mutex> g(G().mu);
  {
    std::lock_guard<std::mutex> m(l->mu);
    if (l->closing) return;
    l->peer_gone = true;
    l->cv.notify_all();
  }
  switch (id->state) {
    case IdState::kConnected:
      id->state = IdState::kDisconnected;
      if (!id->disconnect_delivered) {
        id->disconnect_delivered = true;
        PushEventUnlocked(id, RDMA_CM_EVENT_DISCONNECTED, 0, nullptr, nullptr, 0, nullptr);
      }
      break;
    case IdState::kConnecting:
      id->state = IdState::kError;
      PushEventUnlocked(id, RDMA_CM_EVENT_UNREACHABLE, -ETIMEDOUT, nullptr, nullptr, 0, nullptr);
      break;
    case IdState::kAccepting:
      id->state = IdState::kError;
      PushEventUnlocked(id, RDMA_CM_EVENT_CONNECT_ERROR, -ECONNRESET, nullptr, nullptr, 0, nullptr);
      break;
    default: break;
  }
}

void ReaderLoop(LbId* id) {
  Link* l = id->link.get();
  for (;;) {
    Frame f;
    if (!ReadFrame(l->fd, &f)) break;
    switch (f.head.type) {
      case kSend:
      case kWrite:
      case kReadReq:
      case kNop: {
        std::lock_guard<std::mutex> m(l->mu);
        if (l->closing) return;
        l->incoming.push_back(std::move(f));
        l->cv.notify_all();
        break;
      }
      case kAck:
      case kNak:
      case kReadResp: HandleResponse(l, f); break;
      default: HandleCm(id, f); break;
    }
  }
  PeerGone(id);
}

// ---- Objects ----

template <typename T, typename P>
T* As(P* p, uint32_t magic) {
  if (p == nullptr) return nullptr;
  T* t = static_cast<T*>(p);
  return t->magic == magic ? t : nullptr;
}

LbContext* AsCtx(ibv_context* c) { return As<LbContext>(c, kMagicCtx); }
LbPd* AsPd(ibv_pd* p) { return As<LbPd>(p, kMagicPd); }
LbMr* AsMr(ibv_mr* m) { return As<LbMr>(m, kMagicMr); }
LbCompChannel* AsCompCh(ibv_comp_channel* c) { return As<LbCompChannel>(c, kMagicCompCh); }
LbCq* AsCq(ibv_cq* c) { return As<LbCq>(c, kMagicCq); }
LbQp* AsQp(ibv_qp* q) { return As<LbQp>(q, kMagicQp); }
LbEventChannel* AsEvCh(rdma_event_channel* c) { return As<LbEventChannel>(c, kMagicEvCh); }
LbId* AsId(rdma_cm_id* i) { return As<LbId>(i, kMagicId); }
LbEvent* AsEvent(rdma_cm_event* e) { return As<LbEvent>(e, kMagicEvent); }

LbDevice* DeviceUnlocked(const std::string& name) {
  auto& d = G().devices[name];
  if (d == nullptr) {
    d = new LbDevice();
    d->node_type = IBV_NODE_CA;
    d->transport_type = IBV_TRANSPORT_IB;
    std::snprintf(d->name, sizeof(d->name), "%s", name.c_str());
    std::snprintf(d->dev_name, sizeof(d->dev_name), "uverbs-%s", name.c_str());
  }
  return d;
}

LbContext* NewContext(LbDevice* dev, const std::string& name, bool opened) {
  auto* c = new LbContext();
  c->device = dev;
  c->cmd_fd = -1;
  c->async_fd = -1;
  c->num_comp_vectors = kCompVectors;
  c->opened = opened;
  c->dev_name = name;
  return c;
}

LbContext* CmContextUnlocked(const std::string& dev_name) {
  auto& c = G().cm_contexts[dev_name];
  if (c == nullptr) c = NewContext(DeviceUnlocked(dev_name), dev_name, false);
  return c;
}

int NewEventFd() { return eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC); }

int LbForkInit() {
  verbs_loopback::env::PollHooks();
  return Hooks().fail_fork_init.load() ? EINVAL : 0;
}

ibv_device** LbGetDeviceList(int* num) {
  if (FailCall("ibv_get_device_list")) return FailPtr();

  verbs_loopback::env::PollHooks();
  std::vector<std::string> names = verbs_loopback::env::DeviceNames();
  auto** list = static_cast<ibv_device**>(std::calloc(names.size() + 1, sizeof(ibv_device*)));
  if (list == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(G().mu);
  for (size_t i = 0; i < names.size(); ++i) list[i] = DeviceUnlocked(names[i]);
  if (num != nullptr) *num = static_cast<int>(names.size());
  return list;
}

void LbFreeDeviceList(ibv_device** list) { std::free(list); }

const char* LbGetDeviceName(ibv_device* dev) { return dev == nullptr ? nullptr : dev->name; }

ibv_context* LbOpenDevice(ibv_device* dev) {
  if (FailCall("ibv_open_device")) return FailPtr();

  if (dev == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  LbContext* c = NewContext(static_cast<LbDevice*>(dev), dev->name, true);
  Count(verbs_loopback::env::Kind::kContext, 1);
  return c;
}

int LbCloseDevice(ibv_context* ctx) {
  if (FailCall("ibv_close_device")) return Fail(EIO);

  LbContext* c = AsCtx(ctx);
  if (c == nullptr || !c->opened) return Fail(EINVAL);
  if (c->users.load() > 0) return Fail(EBUSY);
  c->magic = 0;
  delete c;
  Count(verbs_loopback::env::Kind::kContext, -1);
  return 0;
}

int LbQueryPort(ibv_context* ctx, uint8_t port, ibv_port_attr* attr) {
  if (FailCall("ibv_query_port")) return EIO;

  LbContext* c = AsCtx(ctx);
  if (c == nullptr || attr == nullptr || port != 1) return EINVAL;
  auto d = verbs_loopback::env::DeviceByName(c->dev_name);
  if (!d) return ENODEV;
  std::memset(attr, 0, sizeof(*attr));
  attr->state = d->state;
  attr->max_mtu = IBV_MTU_4096;
  attr->active_mtu = IBV_MTU_1024;
  attr->gid_tbl_len = 16;
  attr->max_msg_sz = 1u << 31;
  attr->pkey_tbl_len = 1;
  attr->active_width = 2;
  attr->active_speed = 32;
  attr->phys_state = d->state == IBV_PORT_ACTIVE ? 5 : 3;
  attr->link_layer = d->link_layer;
  return 0;
}

ibv_pd* LbAllocPd(ibv_context* ctx) {
  if (FailCall("ibv_alloc_pd")) return FailPtr();

  if (AsCtx(ctx) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* pd = new LbPd();
  pd->context = ctx;
  AsCtx(ctx)->users++;
  Count(verbs_loopback::env::Kind::kPd, 1);
  return pd;
}

int LbDeallocPd(ibv_pd* p) {
  if (FailCall("ibv_dealloc_pd")) return EIO;

  LbPd* pd = AsPd(p);
  if (pd == nullptr) return EINVAL;
  if (pd->users.load() > 0) return EBUSY;
  static_cast<LbContext*>(pd->context)->users--;
  pd->magic = 0;
  delete pd;
  Count(verbs_loopback::env::Kind::kPd, -1);
  return 0;
}

ibv_mr* LbRegMr(ibv_pd* p, void* addr, size_t len, int access) {
  if (FailCall("ibv_reg_mr")) return FailPtr();

  LbPd* pd = AsPd(p);
  bool remote_write = (access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) != 0;
  if (pd == nullptr || addr == nullptr || len == 0 || (remote_write && !(access & IBV_ACCESS_LOCAL_WRITE))) {
    errno = EINVAL;
    return nullptr;
  }
  auto* mr = new LbMr();
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = len;
  mr->access = access;
  {
    std::unique_lock<std::shared_mutex> l(G().mr_mu);
    if (G().next_key == 0) G().next_key = (static_cast<uint32_t>(getpid()) * 2654435761u) & 0x7ffff000u;
    do {
      G().next_key += 2;
    } while (G().by_lkey.count(G().next_key) != 0 || G().by_rkey.count(G().next_key + 1) != 0 ||
             G().next_key == 0);
    mr->lkey = G().next_key;
    mr->rkey = G().next_key + 1;
    mr->handle = G().next_key / 2;
    G().by_lkey[mr->lkey] = mr;
    G().by_rkey[mr->rkey] = mr;
  }
  pd->users++;
  Count(verbs_loopback::env::Kind::kMr, 1);
  Count(verbs_loopback::env::Kind::kRegMr, 1);
  return mr;
}

int LbDeregMr(ibv_mr* m) {
  if (FailCall("ibv_dereg_mr")) return EIO;

  LbMr* mr = AsMr(m);
  if (mr == nullptr) return EINVAL;
  {
    std::unique_lock<std::shared_mutex> l(G().mr_mu);
    G().by_lkey.erase(mr->lkey);
    G().by_rkey.erase(mr->rkey);
    mr->magic = 0;
  }
  static_cast<LbPd*>(mr->pd)->users--;
  delete mr;
  Count(verbs_loopback::env::Kind::kMr, -1);
  return 0;
}

ibv_comp_channel* LbCreateCompChannel(ibv_context* ctx) {
  if (FailCall("ibv_create_comp_channel")) return FailPtr();

  if (AsCtx(ctx) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = NewEventFd();
  if (fd < 0) return nullptr;
  auto* ch = new LbCompChannel();
  ch->context = ctx;
  AsCtx(ctx)->users++;
  ch->fd = fd;
  Count(verbs_loopback::env::Kind::kCompChannel, 1);
  return ch;
}

int LbDestroyCompChannel(ibv_comp_channel* c) {
  if (FailCall("ibv_destroy_comp_channel")) return EIO;

  LbCompChannel* ch = AsCompCh(c);
  if (ch == nullptr) return EINVAL;
  if (ch->cqs.load() > 0) return EBUSY;
  static_cast<LbContext*>(ch->context)->users--;
  ch->magic = 0;
  close(ch->fd);
  delete ch;
  Count(verbs_loopback::env::Kind::kCompChannel, -1);
  return 0;
}

ibv_cq* LbCreateCq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* c, int comp_vector) {
  if (FailCall("ibv_create_cq")) return FailPtr();

  LbCompChannel* ch = c == nullptr ? nullptr : AsCompCh(c);
  if (AsCtx(ctx) == nullptr || cqe < 1 || cqe > kMaxCqe || comp_vector < 0 || comp_vector >= kCompVectors ||
      (c != nullptr && ch == nullptr)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* cq = new LbCq();
  cq->context = ctx;
  AsCtx(ctx)->users++;
  cq->channel = c;
  cq->cq_context = cq_context;
  cq->cqe = cqe;
  cq->ch = ch;
  if (ch != nullptr) ch->cqs++;
  Count(verbs_loopback::env::Kind::kCq, 1);
  return cq;
}

int LbDestroyCq(ibv_cq* c) {
  if (FailCall("ibv_destroy_cq")) return EIO;

  LbCq* cq = AsCq(c);
  if (cq == nullptr) return EINVAL;
  if (cq->qps.load() > 0 || cq->events_got.load() != cq->events_acked.load()) return EBUSY;
  if (cq->ch != nullptr) {
    std::lock_guard<std::mutex> l(cq->ch->mu);
    for (auto& e : cq->ch->events) {
      if (e == cq) e = nullptr;
    }
    cq->ch->cqs--;
  }
  static_cast<LbContext*>(cq->context)->users--;
  cq->magic = 0;
  delete cq;
  Count(verbs_loopback::env::Kind::kCq, -1);
  return 0;
}

int LbReqNotifyCq(ibv_cq* c, int) {
  if (FailCall("ibv_req_notify_cq")) return EIO;

  LbCq* cq = AsCq(c);
  if (cq == nullptr) return EINVAL;
  std::lock_guard<std::mutex> l(cq->mu);
  cq->armed = true;
  return 0;
}

int LbPollCq(ibv_cq* c, int n, ibv_wc* wc) {
  if (FailCall("ibv_poll_cq")) return -1;

  LbCq* cq = AsCq(c);
  if (cq == nullptr || n < 0) return -1;
  std::lock_guard<std::mutex> l(cq->mu);
  if (cq->overrun) return -1;
  int got = 0;
  while (got < n && !cq->wcs.empty()) {
    wc[got++] = cq->wcs.front();
    cq->wcs.pop_front();
  }
  return got;
}

int LbGetCqEvent(ibv_comp_channel* c, ibv_cq** cq_out, void** cq_context) {
  if (FailCall("ibv_get_cq_event")) return Fail(EIO);

  LbCompChannel* ch = AsCompCh(c);
  if (ch == nullptr) return Fail(EINVAL);
  for (;;) {
    uint64_t v = 0;
    if (read(ch->fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) {
      if (errno == EINTR) continue;
      return -1;
    }
    std::lock_guard<std::mutex> l(ch->mu);
    if (ch->events.empty()) continue;
    LbCq* cq = ch->events.front();
    ch->events.pop_front();
    if (cq == nullptr) continue;
    cq->events_got++;
    *cq_out = cq;
    if (cq_context != nullptr) *cq_context = cq->cq_context;
    return 0;
  }
}

void LbAckCqEvents(ibv_cq* c, unsigned int n) {
  LbCq* cq = AsCq(c);
  if (cq != nullptr) cq->events_acked += n;
}

// ---- Queue pairs ----

int LbModifyQp(ibv_qp* q, ibv_qp_attr* attr, int mask) {
  if (FailCall("ibv_modify_qp")) return EIO;

  LbQp* qp = AsQp(q);
  if (qp == nullptr || attr == nullptr) return EINVAL;
  std::lock_guard<std::mutex> m(qp->link->mu);
  if (mask & IBV_QP_TIMEOUT) qp->timeout = attr->timeout;
  if (mask & IBV_QP_RETRY_CNT) qp->retry_cnt = attr->retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) qp->rnr_retry = attr->rnr_retry;
  if (!(mask & IBV_QP_STATE)) return 0;
  switch (attr->qp_state) {
    case IBV_QPS_ERR:
      if (qp->state != IBV_QPS_ERR) ToErrorUnlocked(qp);
      return 0;
    case IBV_QPS_RESET:
      qp->recvs.clear();
      qp->inflight.clear();
      qp->state = IBV_QPS_RESET;
      return 0;
    case IBV_QPS_INIT:
    case IBV_QPS_RTR:
    case IBV_QPS_RTS:
      if (qp->state == IBV_QPS_ERR) return EINVAL;
      qp->state = attr->qp_state;
      return 0;
    default: return EINVAL;
  }
}

int LbQueryQp(ibv_qp* q, ibv_qp_attr* attr, int, ibv_qp_init_attr* init) {
  if (FailCall("ibv_query_qp")) return EIO;

  LbQp* qp = AsQp(q);
  if (qp == nullptr || attr == nullptr) return EINVAL;
  std::lock_guard<std::mutex> m(qp->link->mu);
  std::memset(attr, 0, sizeof(*attr));
  attr->qp_state = qp->state;
  attr->cur_qp_state = qp->state;
  attr->cap = qp->cap;
  attr->timeout = qp->timeout;
  attr->retry_cnt = qp->retry_cnt;
  attr->rnr_retry = qp->rnr_retry;
  attr->max_rd_atomic = 16;
  attr->max_dest_rd_atomic = 16;
  attr->path_mtu = IBV_MTU_1024;
  attr->port_num = 1;
  if (init != nullptr) {
    std::memset(init, 0, sizeof(*init));
    init->qp_context = qp->qp_context;
    init->send_cq = qp->send_cq;
    init->recv_cq = qp->recv_cq;
    init->cap = qp->cap;
    init->qp_type = IBV_QPT_RC;
    init->sq_sig_all = qp->sq_sig_all ? 1 : 0;
  }
  return 0;
}

int LbPostRecv(ibv_qp* q, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  verbs_loopback::env::PollHooks();
  LbQp* qp = AsQp(q);
  if (qp == nullptr) return EINVAL;
  if (verbs_loopback::env::TakeOne(Hooks().fail_post_recv)) {
    if (bad != nullptr) *bad = wr;
    return ENOMEM;
  }
  std::lock_guard<std::mutex> m(qp->link->mu);
  for (ibv_recv_wr* w = wr; w != nullptr; w = w->next) {
    int err = 0;
    if (qp->state == IBV_QPS_RESET || w->num_sge < 0 ||
        static_cast<uint32_t>(w->num_sge) > qp->cap.max_recv_sge) {
      err = EINVAL;
    } else if (qp->recvs.size() >= qp->cap.max_recv_wr) {
      err = ENOMEM;
    }
    if (err != 0) {
      if (bad != nullptr) *bad = w;
      return err;
    }
    RecvWr r;
    r.wr_id = w->wr_id;
    r.sges.assign(w->sg_list, w->sg_list + w->num_sge);
    if (qp->state == IBV_QPS_ERR) {
      PushWc(qp->rcq, MakeWc(qp, r.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0));
    } else {
      qp->recvs.push_back(std::move(r));
    }
  }
  qp->link->cv.notify_all();
  return 0;
}

ibv_wc_opcode WcOpcode(ibv_wr_opcode op) {
  switch (op) {
    case IBV_WR_RDMA_WRITE: return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ: return IBV_WC_RDMA_READ;
    default: return IBV_WC_SEND;
  }
}

int LbPostSend(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad) {
  verbs_loopback::env::PollHooks();
  LbQp* qp = AsQp(q);
  if (qp == nullptr) return EINVAL;
  if (verbs_loopback::env::TakeOne(Hooks().fail_post_send)) {
    if (bad != nullptr) *bad = wr;
    return ENOMEM;
  }
  Link* l = qp->link;
  std::lock_guard<std::mutex> w_lock(l->wmu);
  std::vector<Frame> frames;
  int err = 0;
  {
    std::lock_guard<std::mutex> m(l->mu);
    for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
      bool known = w->opcode == IBV_WR_SEND || w->opcode == IBV_WR_SEND_WITH_IMM ||
                   w->opcode == IBV_WR_RDMA_WRITE || w->opcode == IBV_WR_RDMA_READ;
      std::vector<ibv_sge> sges;
      if (w->num_sge > 0) sges.assign(w->sg_list, w->sg_list + w->num_sge);
      uint64_t total = SgeTotal(sges);
      bool inl = (w->send_flags & IBV_SEND_INLINE) != 0 && w->opcode != IBV_WR_RDMA_READ;
      if (qp->state != IBV_QPS_RTS && qp->state != IBV_QPS_ERR) {
        err = EINVAL;
      } else if (!known || w->num_sge < 0 || static_cast<uint32_t>(w->num_sge) > qp->cap.max_send_sge ||
                 total > kMaxFramePayload || (inl && total > qp->cap.max_inline_data)) {
        err = EINVAL;
      } else if (qp->state == IBV_QPS_RTS && qp->inflight.size() >= qp->cap.max_send_wr) {
        err = ENOMEM;
      }
      if (err != 0) {
        if (bad != nullptr) *bad = w;
        break;
      }
      if (qp->state == IBV_QPS_ERR) {
        PushWc(qp->scq, MakeWc(qp, w->wr_id, IBV_WC_WR_FLUSH_ERR, WcOpcode(w->opcode), 0));
        continue;
      }
      SendWr s;
      s.seq = qp->next_seq++;
      s.wr_id = w->wr_id;
      s.opcode = WcOpcode(w->opcode);
      s.signaled = qp->sq_sig_all || (w->send_flags & IBV_SEND_SIGNALED) != 0;
      s.len = static_cast<uint32_t>(total);
      Frame f;
      f.head.seq = s.seq;
      f.head.raddr = w->wr.rdma.remote_addr;
      f.head.rkey = w->wr.rdma.rkey;
      if (w->opcode == IBV_WR_RDMA_READ) {
        f.head.type = kReadReq;
        f.head.rlen = s.len;
        s.local = sges;
      } else {
        f.head.type = w->opcode == IBV_WR_RDMA_WRITE ? kWrite : kSend;
        if (w->opcode == IBV_WR_SEND_WITH_IMM) {
          f.head.flags = 1;
          f.head.imm = w->imm_data;
        }
        if (inl) {
          for (const auto& sg : sges) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(sg.addr));
            f.payload.insert(f.payload.end(), p, p + sg.length);
          }
        } else if (!GatherLocal(qp->lpd, sges, &f.payload)) {
          // Reported in order, when the peer has answered what came before.
          s.local_err = IBV_WC_LOC_PROT_ERR;
          f.head.type = kNop;
          f.payload.clear();
        }
      }
      f.head.len = static_cast<uint32_t>(f.payload.size());
      qp->inflight.push_back(std::move(s));
      frames.push_back(std::move(f));
    }
  }
  for (const auto& f : frames) {
    if (l->fd < 0 || !WriteAll(l->fd, &f.head, sizeof(f.head), f.payload.data(), f.head.len)) break;
  }
  return err;
}

// ---- The connection manager ----

rdma_event_channel* LbCreateEventChannel() {
  if (FailCall("rdma_create_event_channel")) return FailPtr();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Tokens are written under the global mutex: never block there (a pipe
  // holds tens of thousands of them, more than any test leaves unfetched).
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto* ch = new LbEventChannel();
  ch->fd = fds[0];
  ch->wfd = fds[1];
  Count(verbs_loopback::env::Kind::kEventChannel, 1);
  return ch;
}

void FreeEventChannelUnlocked(LbEventChannel* ch) {
  ch->magic = 0;
  for (LbEvent* e : ch->queue) delete e;
  close(ch->fd);
  if (ch->wfd >= 0) close(ch->wfd);
  delete ch;
  Count(verbs_loopback::env::Kind::kEventChannel, -1);
}

// The last identifier of a channel destroyed before it frees the channel.
void DropIdOfChannelUnlocked(LbEventChannel* ch) {
  if (--ch->ids == 0 && ch->destroy_pending) FreeEventChannelUnlocked(ch);
}

void LbDestroyEventChannel(rdma_event_channel* c) {
  std::lock_guard<std::mutex> g(G().mu);
  LbEventChannel* ch = AsEvCh(c);
  if (ch == nullptr || ch->destroy_pending) return;
  // Accepted identifiers share their listener's channel and may outlive it:
  // the channel goes with the last of them.
  if (ch->ids > 0) {
    ch->destroy_pending = true;
    return;
  }
  FreeEventChannelUnlocked(ch);
}

int LbCreateId(rdma_event_channel* c, rdma_cm_id** out, void* context, rdma_port_space ps) {
  if (FailCall("rdma_create_id")) return Fail(EIO);

  LbEventChannel* ch = AsEvCh(c);
  if (ch == nullptr || out == nullptr || (ps != RDMA_PS_TCP && ps != RDMA_PS_IB)) return Fail(EINVAL);
  auto* id = new LbId();
  id->channel = ch;
  id->ch = ch;
  id->context = context;
  id->ps = ps;
  id->qp_type = IBV_QPT_RC;
  {
    std::lock_guard<std::mutex> g(G().mu);
    ch->ids++;
  }
  *out = id;
  Count(verbs_loopback::env::Kind::kId, 1);
  return 0;
}

std::string PortPath(const std::string& dir, uint32_t ip_net, uint16_t port) {
  return dir + "/port." + IpText(ip_net) + "." + std::to_string(port);
}

// Holds address:port for this process; picks a free port for 0.
int ReservePort(uint32_t ip_net, uint16_t* port) {
  std::string dir = verbs_loopback::RendezvousDir();
  if (dir.empty()) return Fail(ENODEV);
  static std::atomic<uint32_t> spread{static_cast<uint32_t>(getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t p = *port != 0 ? *port : static_cast<uint16_t>(32768 + (spread++ % 28000));
    int fd = open(PortPath(dir, ip_net, p).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
      }
      *port = p;
      return fd;
    }
    close(fd);
    if (*port != 0) break;
  }
  return Fail(EADDRINUSE);
}

int BindUnlocked(LbId* id, const sockaddr* addr) {
  if (id->state != IdState::kIdle) return Fail(EINVAL);
  if (addr == nullptr || addr->sa_family != AF_INET) return Fail(EAFNOSUPPORT);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
  uint32_t ip = sin->sin_addr.s_addr;
  std::string dev;
  if (ip != htonl(INADDR_ANY)) {
    auto d = verbs_loopback::env::DeviceOfAddress(ip);
    if (!d) return Fail(EADDRNOTAVAIL);
    dev = d->name;
  }
  uint16_t port = ntohs(sin->sin_port);
  int fd = ReservePort(ip, &port);
  if (fd < 0) return -1;
  id->port_lock_fd = fd;
  id->bound_ip = ip;
  id->bound_port = port;
  id->bound = true;
  id->state = IdState::kBound;
  id->route.addr.src_sin = Sin(ip, port);
  if (!dev.empty()) {
    id->verbs = CmContextUnlocked(dev);
    id->port_num = 1;
  }
  return 0;
}

int LbBindAddr(rdma_cm_id* i, sockaddr* addr) {
  if (FailCall("rdma_bind_addr")) return Fail(EIO);

  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  if (id == nullptr) return Fail(EINVAL);
  return BindUnlocked(id, addr);
}

void AcceptorLoop(LbId* lis) {
  for (;;) {
    pollfd p[2] = {{lis->listen_fd, POLLIN, 0}, {lis->stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    int fd = accept4(lis->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(G().mu);
    if (lis->magic != kMagicId || lis->state != IdState::kListening) {
      close(fd);
      continue;
    }
    auto* child = new LbId();
    child->channel = lis->ch;
    child->ch = lis->ch;
    child->context = lis->context;
    child->ps = lis->ps;
    child->qp_type = IBV_QPT_RC;
    child->user_owned = false;
    child->listener = lis;
    lis->ch->ids++;
    lis->children.push_back(child);
    Count(verbs_loopback::env::Kind::kId, 1);
    StartLinkUnlocked(child, fd, "");
  }
}

int LbListen(rdma_cm_id* i, int backlog) {
  verbs_loopback::env::PollHooks();
  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  if (id == nullptr) return Fail(EINVAL);
  if (verbs_loopback::env::TakeOne(Hooks().fail_listen)) return Fail(EADDRINUSE);
  if (id->state == IdState::kIdle) {
    sockaddr_in any = Sin(htonl(INADDR_ANY), 0);
    if (BindUnlocked(id, reinterpret_cast<sockaddr*>(&any)) != 0) return -1;
  }
  if (id->state != IdState::kBound) return Fail(EINVAL);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string name = "zarn-vlb-" + std::to_string(getpid()) + "-" + std::to_string(++G().next_listen_name);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&un), len) != 0 || listen(fd, backlog > 0 ? backlog : 128) != 0 ||
      pwrite(id->port_lock_fd, name.data(), name.size(), 0) != static_cast<ssize_t>(name.size())) {
    int e = errno;
    close(fd);
    return Fail(e);
  }
  int stop = NewEventFd();
  if (stop < 0) {
    int e = errno;
    close(fd);
    return Fail(e);
  }
  id->listen_fd = fd;
  id->stop_fd = stop;
  id->state = IdState::kListening;
  G().listening.push_back(id);
  id->acceptor = verbs_loopback::env::ServiceThread("vlb-accept", [id] { AcceptorLoop(id); });
  return 0;
}

int LbResolveAddr(rdma_cm_id* i, sockaddr* src, sockaddr* dst, int) {
  if (FailCall("rdma_resolve_addr")) return Fail(EIO);

  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  if (id == nullptr || dst == nullptr) return Fail(EINVAL);
  if (dst->sa_family != AF_INET) return Fail(EAFNOSUPPORT);
  if (id->state == IdState::kIdle && src != nullptr && BindUnlocked(id, src) != 0) return -1;
  if (id->state != IdState::kIdle && id->state != IdState::kBound) return Fail(EINVAL);
  uint32_t dst_ip = reinterpret_cast<const sockaddr_in*>(dst)->sin_addr.s_addr;
  auto dst_dev = verbs_loopback::env::DeviceOfAddress(dst_ip);
  uint32_t src_ip = id->bound && id->bound_ip != 0 ? id->bound_ip : dst_ip;
  auto src_dev = verbs_loopback::env::DeviceOfAddress(src_ip);
  if (!dst_dev || !src_dev) {
    PushEventUnlocked(id, RDMA_CM_EVENT_ADDR_ERROR, -EHOSTUNREACH, nullptr, nullptr, 0, nullptr);
    return 0;
  }
  if (src_dev->state != IBV_PORT_ACTIVE) {
    PushEventUnlocked(id, RDMA_CM_EVENT_ADDR_ERROR, -ENETUNREACH, nullptr, nullptr, 0, nullptr);
    return 0;
  }
  if (!id->bound || id->bound_ip == 0) {
    uint16_t port = 0;
    int fd = ReservePort(src_ip, &port);
    if (fd < 0) return -1;
    if (id->port_lock_fd >= 0) close(id->port_lock_fd);
    id->port_lock_fd = fd;
    id->bound_port = port;
    id->route.addr.src_sin = Sin(src_ip, port);
  }
  id->verbs = CmContextUnlocked(src_dev->name);
  id->port_num = 1;
  id->route.addr.dst_sin = *reinterpret_cast<const sockaddr_in*>(dst);
  id->state = IdState::kAddrResolved;
  PushEventUnlocked(id, RDMA_CM_EVENT_ADDR_RESOLVED, 0, nullptr, nullptr, 0, nullptr);
  return 0;
}

int LbResolveRoute(rdma_cm_id* i, int) {
  if (FailCall("rdma_resolve_route")) return Fail(EIO);

  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  if (id == nullptr || id->state != IdState::kAddrResolved) return Fail(EINVAL);
  id->route.num_paths = 1;
  id->state = IdState::kRouteResolved;
  PushEventUnlocked(id, RDMA_CM_EVENT_ROUTE_RESOLVED, 0, nullptr, nullptr, 0, nullptr);
  return 0;
}

int LbSetOption(rdma_cm_id* i, int level, int optname, void* optval, size_t optlen) {
  if (FailCall("rdma_set_option")) return Fail(EIO);

  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  if (id == nullptr || optval == nullptr || level != RDMA_OPTION_ID) return Fail(EINVAL);
  if (optname == RDMA_OPTION_ID_TOS) {
    if (optlen != 1) return Fail(EINVAL);
    id->tos = *static_cast<const uint8_t*>(optval);
  }
  return 0;
}

// The stream socket of whoever listens on the address and port; -1 when
// nobody does.
int ConnectToListener(const std::string& dir, uint32_t ip_net, uint16_t port) {
  for (uint32_t ip : {ip_net, htonl(INADDR_ANY)}) {
    int pf = open(PortPath(dir, ip, port).c_str(), O_RDONLY | O_CLOEXEC);
    if (pf < 0) continue;
    char name[108] = {};
    ssize_t n = pread(pf, name, sizeof(name) - 2, 0);
    close(pf);
    if (n <= 0) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path + 1, name, static_cast<size_t>(n));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), len) == 0) return fd;
    close(fd);
  }
  return -1;
}

int LbConnect(rdma_cm_id* i, rdma_conn_param* param) {
  if (FailCall("rdma_connect")) return Fail(EIO);

  verbs_loopback::env::PollHooks();
  ConnInfo info{};
  std::vector<uint8_t> payload;
  LbId* id = nullptr;
  {
    std::lock_guard<std::mutex> g(G().mu);
    id = AsId(i);
    if (id == nullptr || id->state != IdState::kRouteResolved || id->qp == nullptr) return Fail(EINVAL);
    size_t len = param != nullptr ? param->private_data_len : 0;
    if (len > kMaxConnectData || (len > 0 && param->private_data == nullptr)) return Fail(EINVAL);
    auto outcome = static_cast<verbs_loopback::ConnectOutcome>(Hooks().next_connect.exchange(0));
    switch (outcome) {
      case verbs_loopback::ConnectOutcome::kRejected:
        id->state = IdState::kRejected;
        PushEventUnlocked(id, RDMA_CM_EVENT_REJECTED, 8, nullptr, nullptr, 0, nullptr);
        return 0;
      case verbs_loopback::ConnectOutcome::kUnreachable:
        id->state = IdState::kError;
        PushEventUnlocked(id, RDMA_CM_EVENT_UNREACHABLE, -ETIMEDOUT, nullptr, nullptr, 0, nullptr);
        return 0;
      case verbs_loopback::ConnectOutcome::kDisconnected:
        id->state = IdState::kError;
        PushEventUnlocked(id, RDMA_CM_EVENT_DISCONNECTED, 0, nullptr, nullptr, 0, nullptr);
        return 0;
      case verbs_loopback::ConnectOutcome::kSilent: id->state = IdState::kConnecting; return 0;
      case verbs_loopback::ConnectOutcome::kNormal: break;
    }
    const sockaddr_in& dst = id->route.addr.dst_sin;
    info.src_ip = id->route.addr.src_sin.sin_addr.s_addr;
    info.src_port = ntohs(id->route.addr.src_sin.sin_port);
    info.dst_ip = dst.sin_addr.s_addr;
    info.dst_port = ntohs(dst.sin_port);
    info.qp_num = id->qp->qp_num;
    if (param != nullptr) {
      info.responder_resources = param->responder_resources;
      info.initiator_depth = param->initiator_depth;
      info.retry_count = param->retry_count;
      info.rnr_retry_count = param->rnr_retry_count;
    }
    payload = ConnPayload(info, len > 0 ? param->private_data : nullptr, len);
    // Taken, so that a second connect is refused while this one runs.
    id->state = IdState::kConnecting;
    G().last_connect_tos = id->tos;
  }
  // The listener may live in this process, and its accepting thread takes the
  // global mutex: connect with no lock held.
  int fd = ConnectToListener(verbs_loopback::RendezvousDir(), info.dst_ip, info.dst_port);
  FrameHead h = ConnHead(kConnect, payload.size() - sizeof(ConnInfo));
  bool sent = fd >= 0 && WriteAll(fd, &h, sizeof(h), payload.data(), payload.size());
  std::lock_guard<std::mutex> g(G().mu);
  if (fd < 0) {
    // Nobody listens there: the peer's side answers with a reject.
    id->state = IdState::kRejected;
    PushEventUnlocked(id, RDMA_CM_EVENT_REJECTED, 28, nullptr, nullptr, 0, nullptr);
  } else if (!sent) {
    close(fd);
    id->state = IdState::kError;
    PushEventUnlocked(id, RDMA_CM_EVENT_UNREACHABLE, -ECONNRESET, nullptr, nullptr, 0, nullptr);
  } else {
    StartLinkUnlocked(id, fd, IpText(info.dst_ip) + ":" + std::to_string(info.dst_port));
  }
  return 0;
}

int LbAccept(rdma_cm_id* i, rdma_conn_param* param) {
  if (FailCall("rdma_accept")) return Fail(EIO);

  ConnInfo info{};
  std::vector<uint8_t> payload;
  Link* l = nullptr;
  {
    std::lock_guard<std::mutex> g(G().mu);
    LbId* id = AsId(i);
    if (id == nullptr || id->state != IdState::kConnectRequest || id->qp == nullptr) return Fail(EINVAL);
    size_t len = param != nullptr ? param->private_data_len : 0;
    if (len > kMaxAcceptData || (len > 0 && param->private_data == nullptr)) return Fail(EINVAL);
    info.src_ip = id->route.addr.src_sin.sin_addr.s_addr;
    info.src_port = ntohs(id->route.addr.src_sin.sin_port);
    info.dst_ip = id->route.addr.dst_sin.sin_addr.s_addr;
    info.dst_port = ntohs(id->route.addr.dst_sin.sin_port);
    info.qp_num = id->qp->qp_num;
    if (param != nullptr) {
      info.responder_resources = param->responder_resources;
      info.initiator_depth = param->initiator_depth;
      info.rnr_retry_count = param->rnr_retry_count;
    }
    payload = ConnPayload(info, len > 0 ? param->private_data : nullptr, len);
    id->state = IdState::kAccepting;
    l = id->link.get();
    std::lock_guard<std::mutex> m(l->mu);
    if (l->qp->state != IBV_QPS_ERR) l->qp->state = IBV_QPS_RTS;
  }
  FrameHead h = ConnHead(kAccept, payload.size() - sizeof(ConnInfo));
  if (!WriteFrame(l, h, payload.data())) {
    std::lock_guard<std::mutex> g(G().mu);
    static_cast<LbId*>(i)->state = IdState::kError;
    return Fail(ECONNRESET);
  }
  return 0;
}

int LbReject(rdma_cm_id* i, const void* data, uint8_t len) {
  if (FailCall("rdma_reject")) return Fail(EIO);

  Link* l = nullptr;
  {
    std::lock_guard<std::mutex> g(G().mu);
    LbId* id = AsId(i);
    if (id == nullptr || id->state != IdState::kConnectRequest) return Fail(EINVAL);
    if (len > kMaxRejectData || (len > 0 && data == nullptr)) return Fail(EINVAL);
    id->state = IdState::kRejected;
    l = id->link.get();
  }
  ConnInfo info{};
  std::vector<uint8_t> payload = ConnPayload(info, data, len);
  WriteFrame(l, ConnHead(kReject, len), payload.data());
  return 0;
}

int LbDisconnect(rdma_cm_id* i) {
  if (FailCall("rdma_disconnect")) return Fail(EIO);

  Link* l = nullptr;
  bool send = false;
  {
    std::lock_guard<std::mutex> g(G().mu);
    LbId* id = AsId(i);
    if (id == nullptr) return Fail(EINVAL);
    if (id->state != IdState::kConnected && id->state != IdState::kDisconnected) return Fail(EINVAL);
    send = id->state == IdState::kConnected;
    id->state = IdState::kDisconnected;
    if (!id->disconnect_delivered) {
      id->disconnect_delivered = true;
      PushEventUnlocked(id, RDMA_CM_EVENT_DISCONNECTED, 0, nullptr, nullptr, 0, nullptr);
    }
    l = id->link.get();
    std::lock_guard<std::mutex> m(l->mu);
    if (l->qp != nullptr && l->qp->state != IBV_QPS_ERR) ToErrorUnlocked(l->qp);
  }
  if (send) {
    FrameHead h{};
    h.type = kDisconnect;
    WriteFrame(l, h, nullptr);
  }
  return 0;
}

int LbCreateQp(rdma_cm_id* i, ibv_pd* p, ibv_qp_init_attr* attr) {
  if (FailCall("rdma_create_qp")) return Fail(EIO);

  std::lock_guard<std::mutex> g(G().mu);
  LbId* id = AsId(i);
  LbPd* pd = AsPd(p);
  if (id == nullptr || pd == nullptr || attr == nullptr || id->verbs == nullptr || id->qp != nullptr) {
    return Fail(EINVAL);
  }
  LbContext* pc = AsCtx(pd->context);
  if (pc == nullptr || pc->dev_name != static_cast<LbContext*>(id->verbs)->dev_name) return Fail(EINVAL);
  if (attr->qp_type != IBV_QPT_RC || attr->srq != nullptr) return Fail(EOPNOTSUPP);
  LbCq* scq = AsCq(attr->send_cq);
  LbCq* rcq = AsCq(attr->recv_cq);
  const ibv_qp_cap& c = attr->cap;
  if (scq == nullptr || rcq == nullptr || c.max_send_wr > kMaxWr || c.max_recv_wr > kMaxWr ||
      c.max_send_sge > kMaxSge || c.max_recv_sge > kMaxSge || c.max_inline_data > kMaxInline) {
    return Fail(EINVAL);
  }
  auto* qp = new LbQp();
  qp->context = id->verbs;
  qp->qp_context = attr->qp_context;
  qp->pd = pd;
  qp->send_cq = scq;
  qp->recv_cq = rcq;
  qp->qp_num = (++G().next_qpn) & 0xffffff;
  qp->state = IBV_QPS_INIT;
  qp->qp_type = IBV_QPT_RC;
  qp->link = id->link.get();
  qp->scq = scq;
  qp->rcq = rcq;
  qp->lpd = pd;
  qp->cap = c;
  qp->sq_sig_all = attr->sq_sig_all != 0;
  scq->qps++;
  rcq->qps++;
  pd->users++;
  {
    std::lock_guard<std::mutex> m(qp->link->mu);
    qp->link->qp = qp;
  }
  id->qp = qp;
  Count(verbs_loopback::env::Kind::kQp, 1);
  return 0;
}

void LbDestroyQp(rdma_cm_id* i) {
  LbQp* qp = nullptr;
  {
    std::lock_guard<std::mutex> g(G().mu);
    LbId* id = AsId(i);
    if (id == nullptr || (qp = AsQp(id->qp)) == nullptr) return;
    id->qp = nullptr;
    std::lock_guard<std::mutex> w(qp->link->wmu);
    std::lock_guard<std::mutex> m(qp->link->mu);
    qp->link->qp = nullptr;
    qp->link->cv.notify_all();
    qp->magic = 0;
  }
  qp->scq->qps--;
  qp->rcq->qps--;
  qp->lpd->users--;
  delete qp;
  Count(verbs_loopback::env::Kind::kQp, -1);
}

// Frees an identifier nobody else can reach any more.
void FreeId(LbId* id) {
  if (id->stop_fd >= 0) {
    uint64_t one = 1;
    ssize_t w = write(id->stop_fd, &one, sizeof(one));
    (void)w;
  }
  if (id->acceptor.joinable()) id->acceptor.join();
  if (id->listen_fd >= 0) close(id->listen_fd);
  if (id->stop_fd >= 0) close(id->stop_fd);
  StopLink(id->link.get());
  if (id->port_lock_fd >= 0) {
    // Nobody listens here any more: a connect finds no stream to try.
    if (id->listen_fd >= 0) {
      int rc = ftruncate(id->port_lock_fd, 0);
      (void)rc;
    }
    close(id->port_lock_fd);
  }
  delete id;
  Count(verbs_loopback::env::Kind::kId, -1);
}

int LbDestroyId(rdma_cm_id* i) {
  if (FailCall("rdma_destroy_id")) return Fail(EIO);

  std::vector<LbId*> doomed;
  LbId* id = nullptr;
  {
    std::unique_lock<std::mutex> g(G().mu);
    id = AsId(i);
    if (id == nullptr) return Fail(EINVAL);
    // The queue pair goes first. An event of this identifier that another
    // thread fetched (accepted identifiers share their listener's channel)
    // is waited for, as the real library waits for its acknowledgement.
    if (id->qp != nullptr) return Fail(EBUSY);
    G().acked.wait(g, [id] { return id->unacked == 0; });
    TombstoneEventsUnlocked(id);
    for (LbId* c : id->children) {
      c->listener = nullptr;
      if (!c->user_owned) {
        TombstoneEventsUnlocked(c);
        c->magic = 0;
        DropIdOfChannelUnlocked(c->ch);
        doomed.push_back(c);
      }
    }
    id->children.clear();
    if (id->listener != nullptr) {
      auto& v = id->listener->children;
      v.erase(std::remove(v.begin(), v.end(), id), v.end());
    }
    if (id->state == IdState::kListening) id->state = IdState::kIdle;
    auto& lv = G().listening;
    lv.erase(std::remove(lv.begin(), lv.end(), id), lv.end());
    id->magic = 0;
    DropIdOfChannelUnlocked(id->ch);
  }
  FreeId(id);
  for (LbId* c : doomed) FreeId(c);
  return 0;
}

int LbGetCmEvent(rdma_event_channel* c, rdma_cm_event** out) {
  if (FailCall("rdma_get_cm_event")) return Fail(EIO);

  LbEventChannel* ch = AsEvCh(c);
  if (ch == nullptr || out == nullptr) return Fail(EINVAL);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(G().mu);
      if (ch->stalled) return Fail(EAGAIN);  // the token stays: readable again at once
    }
    char token = 0;
    const ssize_t got = read(ch->fd, &token, 1);
    if (got != 1) {
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) errno = ENODEV;  // hung up
      return -1;
    }
    std::lock_guard<std::mutex> g(G().mu);
    if (ch->queue.empty()) continue;
    LbEvent* ev = ch->queue.front();
    ch->queue.pop_front();
    if (ev->tomb) {
      delete ev;
      continue;
    }
    auto* id = static_cast<LbId*>(ev->id);
    if (ev->event == RDMA_CM_EVENT_CONNECT_REQUEST && !id->user_owned) {
      id->user_owned = true;
      if (id->listener != nullptr) {
        auto& kids = id->listener->children;
        kids.erase(std::remove(kids.begin(), kids.end(), id), kids.end());
        // Handed out: it no longer hangs on the listener, which may go first.
        id->listener = nullptr;
      }
    }
    id->unacked++;
    id->event = ev;
    *out = ev;
    Count(verbs_loopback::env::Kind::kEvent, 1);
    return 0;
  }
}

int LbAckCmEvent(rdma_cm_event* e) {
  {
    std::lock_guard<std::mutex> g(G().mu);
    LbEvent* ev = AsEvent(e);
    if (ev == nullptr) return Fail(EINVAL);
    auto* id = static_cast<LbId*>(ev->id);
    id->unacked--;
    if (id->event == ev) id->event = nullptr;
    ev->magic = 0;
    delete ev;
  }
  G().acked.notify_all();
  Count(verbs_loopback::env::Kind::kEvent, -1);
  return 0;
}

VerbsApi MakeLoopback() {
  VerbsApi v{};
  v.name = "loopback";
  v.ibv_fork_init = LbForkInit;
  v.ibv_get_device_list = LbGetDeviceList;
  v.ibv_free_device_list = LbFreeDeviceList;
  v.ibv_get_device_name = LbGetDeviceName;
  v.ibv_open_device = LbOpenDevice;
  v.ibv_close_device = LbCloseDevice;
  v.ibv_query_port = LbQueryPort;
  v.ibv_alloc_pd = LbAllocPd;
  v.ibv_dealloc_pd = LbDeallocPd;
  v.ibv_reg_mr = LbRegMr;
  v.ibv_dereg_mr = LbDeregMr;
  v.ibv_create_comp_channel = LbCreateCompChannel;
  v.ibv_destroy_comp_channel = LbDestroyCompChannel;
  v.ibv_create_cq = LbCreateCq;
  v.ibv_destroy_cq = LbDestroyCq;
  v.ibv_req_notify_cq = LbReqNotifyCq;
  v.ibv_poll_cq = LbPollCq;
  v.ibv_get_cq_event = LbGetCqEvent;
  v.ibv_ack_cq_events = LbAckCqEvents;
  v.ibv_modify_qp = LbModifyQp;
  v.ibv_query_qp = LbQueryQp;
  v.ibv_post_recv = LbPostRecv;
  v.ibv_post_send = LbPostSend;
  v.rdma_create_event_channel = LbCreateEventChannel;
  v.rdma_destroy_event_channel = LbDestroyEventChannel;
  v.rdma_create_id = LbCreateId;
  v.rdma_destroy_id = LbDestroyId;
  v.rdma_bind_addr = LbBindAddr;
  v.rdma_listen = LbListen;
  v.rdma_resolve_addr = LbResolveAddr;
  v.rdma_resolve_route = LbResolveRoute;
  v.rdma_set_option = LbSetOption;
  v.rdma_connect = LbConnect;
  v.rdma_accept = LbAccept;
  v.rdma_reject = LbReject;
  v.rdma_disconnect = LbDisconnect;
  v.rdma_create_qp = LbCreateQp;
  v.rdma_destroy_qp = LbDestroyQp;
  v.rdma_get_cm_event = LbGetCmEvent;
  v.rdma_ack_cm_event = LbAckCmEvent;
  // The library's own texts: a plain table lookup that touches no device.
  v.rdma_event_str = ::rdma_event_str;
  return v;
}

}  // namespace

namespace verbs_loopback {

int LastConnectTypeOfService() {
  std::lock_guard<std::mutex> g(G().mu);
  return G().last_connect_tos;
}

}  // namespace verbs_loopback

namespace verbs_loopback::env {

int BreakListenChannels(bool hang_up) {
  std::lock_guard<std::mutex> g(G().mu);
  int n = 0;
  for (LbId* id : G().listening) {
    LbEventChannel* ch = id->ch;
    if (ch == nullptr || ch->wfd < 0) continue;
    if (hang_up) {
      close(ch->wfd);
      ch->wfd = -1;
    } else if (!ch->stalled) {
      ch->stalled = true;
      const char token = 1;
      ssize_t w = write(ch->wfd, &token, 1);
      (void)w;
    }
    ++n;
  }
  return n;
}

int DropPeerLinks(const std::string& peer) {
  std::lock_guard<std::mutex> g(G().mu);
  int n = 0;
  for (Link* l : G().links) {
    const std::string& t = l->peer_text;
    bool match = peer == "all" || t == peer ||
                 (t.size() > peer.size() && t.compare(0, peer.size(), peer) == 0 && t[peer.size()] == ':');
    if (match && l->fd >= 0) {
      shutdown(l->fd, SHUT_RDWR);
      ++n;
    }
  }
  return n;
}

}  // namespace verbs_loopback::env

const VerbsApi& LoopbackVerbs() {
  static const VerbsApi table = MakeLoopback();
  return table;
}
