// Connection set-up of the ibvsock_ layer: construction, bind, listen, the
// accept state machine, connect, the communication context and its clean-up,
// shutdown, close and the device queries, with the process-wide device
// registry whose protection domains all connections of a device share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <unordered_map>

#include "common/err_text.h"
#include "common/logger.h"
#include "net/sock/ibvsock.h"
#include "net/sock/ibvsock_internal.h"

namespace {

constexpr char kTag[8] = {'q', 'u', 'e', 'l', 'v', 'i', 't', '\0'};
constexpr uint64_t kVersion = 1;
constexpr uint32_t kMaxBufNum = 256;
constexpr uint32_t kMinBufSize = 4096;
constexpr uint64_t kMaxBufferSpace = 134217728;  // 128 MiB
constexpr int kResolveTimeoutMs = 3000;

std::mutex& DevMutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<ibv_context*, RdmaDev*>& DevMap() {
  static auto* map = new std::unordered_map<ibv_context*, RdmaDev*>();
  return *map;
}

// Guards the user context of accepted identifiers between the accept thread
// (which breaks a connection on its disconnect event) and the owner closing
// that connection.
std::mutex& AcceptedCtxMutex() {
  static std::mutex mu;
  return mu;
}

RdmaDev* get_rdma_dev(ibv_context* verbs) {
  std::lock_guard<std::mutex> lk(DevMutex());
  auto it = DevMap().find(verbs);
  if (it != DevMap().end()) {
    it->second->ref_count++;
    return it->second;
  }
  ibv_pd* pd = V().ibv_alloc_pd(verbs);
  if (pd == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to create pd err={}", ErrText());
    return nullptr;
  }
  auto* dev = new RdmaDev{verbs, pd, 1};
  DevMap()[verbs] = dev;
  return dev;
}

void put_rdma_dev(RdmaDev* dev, int epoll_fd) {
  ibv_pd* dead = nullptr;
  ibv_context* verbs = nullptr;
  {
    std::lock_guard<std::mutex> lk(DevMutex());
    if (dev->ref_count == 0) {
      ZLOG_WARN(LogTopic::General, "Dev ref_count=0 is unexpected!");
      return;
    }
    if (--dev->ref_count == 0) {
      verbs = dev->verbs;
      if (V().ibv_dealloc_pd(dev->pd) != 0) dead = dev->pd;
      DevMap().erase(dev->verbs);
      delete dev;
    }
  }
  if (dead != nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to destroy pd. sys_err={}, epoll_fd={}, context={}", ErrText(), epoll_fd,
              static_cast<void*>(verbs));
  }
}

void* AllocAligned(size_t len) {
  void* p = nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, len) != 0) return nullptr;
  memset(p, 0, len);
  return p;
}

ibv_mr* __ibvsock_reg_buf(IBVCommContext* ctx, void* buf, size_t len, int access) {
  ibv_mr* mr = (V().ibv_reg_mr)(ctx->pd, buf, len, access);
  if (mr == nullptr) ZLOG_WARN(LogTopic::General, "Failed to allocate MR");
  return mr;
}

// The buffer regions carry only local traffic (their keys never travel), so
// they are registered for local access alone.
char* __ibvsock_alloc_and_reg_buf(IBVCommContext* ctx, size_t len, ibv_mr** mr) {
  void* buf = AllocAligned(len);
  if (buf == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to allocate work buf");
    return nullptr;
  }
  *mr = __ibvsock_reg_buf(ctx, buf, len, IBV_ACCESS_LOCAL_WRITE);
  if (*mr == nullptr) {
    free(buf);
    return nullptr;
  }
  return static_cast<char*>(buf);
}

bool SetNonBlocking(int fd, int* old_flags) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if (old_flags != nullptr) *old_flags = flags;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string EventName(rdma_cm_event_type t) {
  const char* n = V().rdma_event_str != nullptr ? V().rdma_event_str(t) : nullptr;
  return n != nullptr ? n : std::to_string(static_cast<int>(t));
}

void FillConnParam(rdma_conn_param* p, IBVCommDest* dest) {
  memset(p, 0, sizeof(*p));
  p->private_data = dest;
  p->private_data_len = sizeof(IBVCommDest);
  p->responder_resources = 255;
  p->initiator_depth = 255;
  p->flow_control = 0;
  p->retry_count = 7;
  p->rnr_retry_count = 7;
}

void DestroyHalfAccepted(IBVSocket* s) {
  if (s == nullptr) return;
  if (s->epoll_fd >= 0) close(s->epoll_fd);
  s->epoll_fd = -1;
  __ibvsock_close(s);
  delete s;
}

}  // namespace

const VerbsApi& V() { return Verbs(); }

std::string IbvPeerText(rdma_cm_id* id) {
  if (id == nullptr) return "";
  const sockaddr* sa = &id->route.addr.dst_addr;
  if (sa->sa_family != AF_INET) return "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// ---- construction, bind, listen ----

IBVSocket* ibvsock_construct() {
  auto* s = new (std::nothrow) IBVSocket();
  if (s == nullptr) return nullptr;
  s->epoll_fd = -1;
  s->timeout_log = true;
  s->timeout_ms = 1000;
  s->submit_size_kb = 64;
  s->cm_channel = V().rdma_create_event_channel != nullptr ? V().rdma_create_event_channel() : nullptr;
  if (s->cm_channel == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to create rdma event channel");
    return s;
  }
  if (V().rdma_create_id(s->cm_channel, &s->cm_id, nullptr, RDMA_PS_TCP) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to create rdma id");
    s->cm_id = nullptr;
    return s;
  }
  s->sock_valid = true;
  return s;
}

bool ibvsock_get_sock_valid(IBVSocket* s) { return s != nullptr && s->sock_valid; }

void ibvsock_destruct(IBVSocket* s) {
  if (s == nullptr) return;
  if (s->epoll_fd >= 0) close(s->epoll_fd);
  s->epoll_fd = -1;
  __ibvsock_close(s);
  delete s;
}

bool ibvsock_bind_to_addr(IBVSocket* s, in_addr_t ipv4, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = ipv4;
  if (s->cm_id == nullptr || V().rdma_bind_addr(s->cm_id, reinterpret_cast<sockaddr*>(&sin)) != 0) {
    ZLOG_DBG(LogTopic::General, "Failed to bind rdma addr. port={}", port);
    s->err_state = -1;
    return false;
  }
  return true;
}

bool ibvsock_bind(IBVSocket* s, uint16_t port) { return ibvsock_bind_to_addr(s, htonl(INADDR_ANY), port); }

bool ibvsock_listen(IBVSocket* s) {
  if (s->cm_id == nullptr || V().rdma_listen(s->cm_id, 1024) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to listen rdma");
    s->err_state = -1;
    return false;
  }
  if (s->delayed_events == nullptr) s->delayed_events = new std::deque<rdma_cm_event*>();
  return true;
}

bool ibvsock_chk_delayed_events(IBVSocket* s) {
  if (s->delayed_events == nullptr || s->cm_channel == nullptr) return false;
  if (!s->delayed_events->empty()) return true;
  const int fd = s->cm_channel->fd;
  int old = 0;
  if (!SetNonBlocking(fd, &old)) {
    ZLOG_WARN(LogTopic::General, "Failed to set conn manager channel non-blocking. sys_err={}", ErrText());
    return false;
  }
  rdma_cm_event* ev = nullptr;
  if (V().rdma_get_cm_event(s->cm_channel, &ev) == 0 && ev != nullptr) s->delayed_events->push_back(ev);
  if (fcntl(fd, F_SETFL, old) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to set conn manager channel blocking. sys_err={}", ErrText());
    return false;
  }
  return !s->delayed_events->empty();
}

// ---- accept ----

int ibvsock_accept(IBVSocket* s, IBVSocket** out, struct sockaddr* peer, uint32_t* peer_len) {
  *out = nullptr;
  rdma_cm_event* ev = nullptr;
  if (s->delayed_events != nullptr && !s->delayed_events->empty()) {
    ev = s->delayed_events->front();
    s->delayed_events->pop_front();
  } else if (s->cm_channel == nullptr || V().rdma_get_cm_event(s->cm_channel, &ev) != 0 || ev == nullptr) {
    ZLOG_INFO(LogTopic::General, "Failed to get event cm={} err={}", static_cast<void*>(s->cm_id), ErrText());
    s->err_state = -1;
    return 0;
  }

  int result = 1;
  // What to release once the event is acknowledged (an identifier with an
  // unacknowledged event cannot be destroyed).
  IBVSocket* doomed = nullptr;
  rdma_cm_id* doomed_id = nullptr;
  rdma_cm_id* id = ev->id;
  switch (ev->event) {
    case RDMA_CM_EVENT_CONNECT_REQUEST: {
      const void* data = ev->param.conn.private_data;
      const uint32_t len = ev->param.conn.private_data_len;
      IBVCommDest* remote = __ibvsock_parse_comm_dest(data, len);
      if (remote == nullptr) {
        ZLOG_WARN(LogTopic::General, "Received a bad private data len={}", len);
        if (V().rdma_reject(id, nullptr, 0) != 0) ZLOG_WARN(LogTopic::General, "Failed to reject rdma");
        doomed_id = id;
        break;
      }
      auto* ns = new IBVSocket();
      ns->cm_id = id;
      ns->epoll_fd = -1;
      ns->sock_valid = true;
      ns->remote_dest = remote;
      // An accepted connection waits in steps of 1 s until its owner sets the
      // configured step: a zero step would never run down.
      ns->timeout_ms = 1000;
      IBVCommConfig cfg{remote->buf_num, remote->buf_size};
      if (!__ibvsock_create_comm_ctx(ns, id, &cfg)) {
        ZLOG_WARN(LogTopic::General, "Failed to create comm context");
        if (V().rdma_reject(id, nullptr, 0) != 0) ZLOG_WARN(LogTopic::General, "Failed to reject rdma");
        ns->cm_id = nullptr;
        doomed = ns;
        doomed_id = id;
        break;
      }
      __ibvsock_init_comm_dest(ns->comm_ctx, &ns->local_dest);
      rdma_conn_param param;
      FillConnParam(&param, &ns->local_dest);
      if (V().rdma_accept(id, &param) != 0) {
        ZLOG_WARN(LogTopic::General, "Failed to accept rdma");
        doomed = ns;
        break;
      }
      if (!__ibvsock_init_epollfd(ns)) {
        doomed = ns;
        break;
      }
      std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
      id->context = ns;
      break;
    }
    case RDMA_CM_EVENT_ESTABLISHED: {
      std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
      auto* ns = static_cast<IBVSocket*>(id->context);
      if (ns == nullptr || ns->handed_out) break;
      memcpy(peer, &id->route.addr.dst_addr, sizeof(sockaddr_in));
      *peer_len = sizeof(sockaddr_in);
      ns->handed_out = true;
      *out = ns;
      result = 2;
      break;
    }
    case RDMA_CM_EVENT_DISCONNECTED: {
      ZLOG_DBG(LogTopic::General, "Disconnect event={} cm={} peer={}", EventName(ev->event),
               static_cast<void*>(id), IbvPeerText(id));
      std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
      auto* ns = static_cast<IBVSocket*>(id->context);
      if (ns == nullptr) break;
      ns->err_state = -1;
      if (ns->comm_ctx != nullptr && ns->comm_ctx->qp != nullptr) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_ERR;
        if (V().ibv_modify_qp(ns->comm_ctx->qp, &attr, IBV_QP_STATE) != 0) {
          ZLOG_WARN(LogTopic::General, "Failed to modify qp IBV_QP_STATE cm={} err={}", static_cast<void*>(id),
                    ErrText());
        }
      }
      break;
    }
    case RDMA_CM_EVENT_CONNECT_ERROR:
    case RDMA_CM_EVENT_UNREACHABLE:
    case RDMA_CM_EVENT_REJECTED: {
      std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
      auto* ns = static_cast<IBVSocket*>(id->context);
      ZLOG_WARN(LogTopic::General, "Ignoring cm event={} sock={}", EventName(ev->event), static_cast<void*>(ns));
      if (ns == nullptr) break;
      if (ns->handed_out) {
        // Its owner holds it now: break it, the owner closes it.
        ns->err_state = -1;
        break;
      }
      id->context = nullptr;
      doomed = ns;
      break;
    }
    default: {
      if (static_cast<int>(ev->event) > 15) {
        std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
        auto* ns = static_cast<IBVSocket*>(id != nullptr ? id->context : nullptr);
        ZLOG_WARN(LogTopic::General, "Ignoring cm event={} sock={}", EventName(ev->event),
                  static_cast<void*>(ns));
        if (ns != nullptr && !ns->handed_out) {
          id->context = nullptr;
          doomed = ns;
        } else if (ns != nullptr) {
          ns->err_state = -1;
        }
        break;
      }
      ZLOG_WARN(LogTopic::General, "Ignoring cm event={}", EventName(ev->event));
      break;
    }
  }
  V().rdma_ack_cm_event(ev);
  DestroyHalfAccepted(doomed);
  if (doomed_id != nullptr) V().rdma_destroy_id(doomed_id);
  return result;
}

// ---- connect ----

namespace {

// Fetches the next event of the socket's own channel; 0 and the event, or -1.
int NextEvent(IBVSocket* s, rdma_cm_event** ev) {
  if (V().rdma_get_cm_event(s->cm_channel, ev) != 0 || *ev == nullptr) {
    ZLOG_INFO(LogTopic::General, "Failed to get event cm={} err={}", static_cast<void*>(s->cm_id), ErrText());
    return -1;
  }
  return 0;
}

int ConnFail(IBVSocket* s, int code) {
  s->err_state = -1;
  return code;
}

}  // namespace

int ibvsock_conn_by_ip(IBVSocket* s, const in_addr* ipv4, uint16_t port, IBVCommConfig* cfg, int timeout_ms) {
  if (!ibvsock_get_sock_valid(s)) return ConnFail(s, 99);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr = *ipv4;
  if (V().rdma_resolve_addr(s->cm_id, nullptr, reinterpret_cast<sockaddr*>(&dst), kResolveTimeoutMs) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to resolve rdma addr cm={} err={}", static_cast<void*>(s->cm_id),
              ErrText());
    return ConnFail(s, 99);
  }
  rdma_cm_event* ev = nullptr;
  if (NextEvent(s, &ev) != 0) return ConnFail(s, 99);
  if (ev->event != RDMA_CM_EVENT_ADDR_RESOLVED) {
    ZLOG_WARN(LogTopic::General, "Unexpected event={} cm={}", EventName(ev->event), static_cast<void*>(s->cm_id));
    V().rdma_ack_cm_event(ev);
    return ConnFail(s, 99);
  }
  V().rdma_ack_cm_event(ev);

  if (s->type_of_service != 0) {
    uint8_t tos = s->type_of_service;
    if (V().rdma_set_option(s->cm_id, RDMA_OPTION_ID, RDMA_OPTION_ID_TOS, &tos, sizeof(tos)) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to set type of service type={}", tos);
      return ConnFail(s, 99);
    }
  }

  if (V().rdma_resolve_route(s->cm_id, kResolveTimeoutMs) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to resolve rdma route");
    return ConnFail(s, 99);
  }
  if (NextEvent(s, &ev) != 0) return ConnFail(s, 99);
  if (ev->event != RDMA_CM_EVENT_ROUTE_RESOLVED) {
    ZLOG_WARN(LogTopic::General, "Unexpected cm event={}", EventName(ev->event));
    V().rdma_ack_cm_event(ev);
    return ConnFail(s, 99);
  }
  V().rdma_ack_cm_event(ev);

  if (!__ibvsock_create_comm_ctx(s, s->cm_id, cfg)) {
    ZLOG_WARN(LogTopic::General, "Failed to create comm ctx");
    return ConnFail(s, 99);
  }
  __ibvsock_init_comm_dest(s->comm_ctx, &s->local_dest);
  rdma_conn_param param;
  FillConnParam(&param, &s->local_dest);
  if (V().rdma_connect(s->cm_id, &param) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to connect rdma");
    return ConnFail(s, 99);
  }

  const int fd = s->cm_channel->fd;
  int old = 0;
  if (!SetNonBlocking(fd, &old)) {
    ZLOG_WARN(LogTopic::General, "Failed to set channel with O_NONBLOCK");
    return ConnFail(s, 99);
  }
  pollfd pfd{fd, POLLIN, 0};
  int ret = poll(&pfd, 1, timeout_ms);
  while (ret < 0 && errno == EINTR) ret = poll(&pfd, 1, timeout_ms);
  if (ret <= 0) {
    ZLOG_WARN(LogTopic::General, "Poll error or timeout ret={} conn_timeout={}", ret, timeout_ms);
    fcntl(fd, F_SETFL, old);
    return ConnFail(s, 99);
  }
  if (NextEvent(s, &ev) != 0) {
    fcntl(fd, F_SETFL, old);
    return ConnFail(s, 99);
  }
  if (fcntl(fd, F_SETFL, old) != 0) {
    V().rdma_ack_cm_event(ev);
    return ConnFail(s, 99);
  }
  int result = 99;
  if (ev->event == RDMA_CM_EVENT_ESTABLISHED) {
    s->remote_dest = __ibvsock_parse_comm_dest(ev->param.conn.private_data, ev->param.conn.private_data_len);
    if (s->remote_dest == nullptr) {
      ZLOG_WARN(LogTopic::General, "Received a bad private data. length={}", ev->param.conn.private_data_len);
    } else if (__ibvsock_init_epollfd(s)) {
      result = 0;
    }
  } else if (ev->event == RDMA_CM_EVENT_REJECTED) {
    ZLOG_WARN(LogTopic::General, "Connection rejected");
    result = 9;
  } else {
    ZLOG_WARN(LogTopic::General, "Unexpected conn manager event. event={}", EventName(ev->event));
  }
  V().rdma_ack_cm_event(ev);
  return result == 0 ? 0 : ConnFail(s, result);
}

bool ibvsock_conn_by_name(IBVSocket* s, const char* host, uint16_t port, IBVCommConfig* cfg, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    ZLOG_WARN(LogTopic::General, "Name resolution error. hostname={}, port={}, err={}", host, port,
              gai_strerror(rc));
    if (res != nullptr) freeaddrinfo(res);
    return false;
  }
  const in_addr addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return ibvsock_conn_by_ip(s, &addr, port, cfg, timeout_ms) == 0;
}

// ---- private data ----

void __ibvsock_init_comm_dest(IBVCommContext* ctx, IBVCommDest* out) {
  memset(out, 0, sizeof(*out));
  memcpy(out->tag, kTag, sizeof(kTag));
  out->version = kVersion;
  out->control_addr = reinterpret_cast<uint64_t>(&ctx->control_word);
  out->rkey = ctx->controlMR != nullptr ? ctx->controlMR->rkey : 0;
  out->buf_num = ctx->buf_num;
  out->buf_size = ctx->buf_size;
}

IBVCommDest* __ibvsock_parse_comm_dest(const void* data, uint32_t len) {
  if (data == nullptr || len < sizeof(IBVCommDest)) {
    ZLOG_WARN(LogTopic::General, "Bad private data size. length={}", data == nullptr ? 0 : len);
    return nullptr;
  }
  auto* d = new IBVCommDest;
  memcpy(d, data, sizeof(IBVCommDest));
  if (memcmp(d->tag, kTag, sizeof(kTag)) != 0 || d->version != kVersion) {
    delete d;
    return nullptr;
  }
  return d;
}

// ---- the communication context ----

bool __ibvsock_create_comm_ctx(IBVSocket* s, rdma_cm_id* id, IBVCommConfig* cfg) {
  const uint32_t asked = cfg->buf_num;
  if (cfg->buf_num > kMaxBufNum) cfg->buf_num = kMaxBufNum;
  if (asked == 0) {
    ZLOG_WARN(LogTopic::General, "BufNum is too small. buf_num={}, min_buf_num={}", asked, 1);
    return false;
  }
  if (cfg->buf_size < kMinBufSize) {
    ZLOG_WARN(LogTopic::General, "BufSize is too small. buf_size={}, min_buf_size={}", cfg->buf_size,
              kMinBufSize);
    return false;
  }
  const uint64_t space = static_cast<uint64_t>(cfg->buf_num) * cfg->buf_size;
  if (space > kMaxBufferSpace) {
    ZLOG_WARN(LogTopic::General, "BufSize * bufNum is too large. buffer_space={}, max_buffer_space={}", space,
              kMaxBufferSpace);
    return false;
  }

  auto* ctx = new IBVCommContext();
  auto fail = [&] {
    __ibvsock_cleanup_comm_ctx(id, ctx, s->epoll_fd);
    return false;
  };
  if (id == nullptr || id->verbs == nullptr) {
    ZLOG_WARN(LogTopic::General, "Unbound cm_id!!");
    return fail();
  }
  ctx->verbs = id->verbs;
  ctx->dev = get_rdma_dev(id->verbs);
  if (ctx->dev == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to get a rdma device");
    return fail();
  }
  ctx->pd = ctx->dev->pd;
  ctx->buf_num = cfg->buf_num;
  ctx->buf_size = cfg->buf_size;
  ctx->parity_buf_size = ctx->buf_num * ctx->buf_size;
  const size_t one = static_cast<size_t>(ctx->buf_num) * ctx->buf_size;

  ctx->recv_buf = __ibvsock_alloc_and_reg_buf(ctx, 2 * one, &ctx->recvMR);
  if (ctx->recv_buf == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to prepare recvbuf");
    return fail();
  }
  ctx->recv_bufs = new char*[ctx->buf_num];
  for (uint32_t i = 0; i < ctx->buf_num; ++i)
    ctx->recv_bufs[i] = ctx->recv_buf + static_cast<size_t>(i) * ctx->buf_size;
  ctx->parity_buf = ctx->recv_buf + one;
  ctx->zcopy_iovs = new (std::nothrow) iovec[ctx->buf_num]();
  if (ctx->zcopy_iovs == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to calloc iov err={}", ErrText(ENOMEM));
    return fail();
  }
  ctx->zcopy_indices = new (std::nothrow) uint32_t[ctx->buf_num]();
  if (ctx->zcopy_indices == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to calloc index list err={}", ErrText(ENOMEM));
    return fail();
  }

  ctx->send_buf = __ibvsock_alloc_and_reg_buf(ctx, one, &ctx->sendMR);
  if (ctx->send_buf == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to prepare sendbuf");
    return fail();
  }
  ctx->send_bufs = new char*[ctx->buf_num];
  for (uint32_t i = 0; i < ctx->buf_num; ++i)
    ctx->send_bufs[i] = ctx->send_buf + static_cast<size_t>(i) * ctx->buf_size;
  ZLOG_DBG(LogTopic::General, "Alloc ibv. buf_num={}, buf_size={}", ctx->buf_num, ctx->buf_size);

  const int remote = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  ctx->controlMR = (V().ibv_reg_mr)(ctx->pd, &ctx->control_word, sizeof(ctx->control_word), remote);
  if (ctx->controlMR == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to register control memory region");
    return fail();
  }
  ctx->controlResetMR =
      (V().ibv_reg_mr)(ctx->pd, &ctx->control_reset_word, sizeof(ctx->control_reset_word), remote);
  if (ctx->controlResetMR == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to register control memory reset region");
    return fail();
  }

  ctx->recv_bufs_left = static_cast<int32_t>(ctx->buf_num) - 1;
  ctx->send_bufs_left = static_cast<int32_t>(ctx->buf_num) - 1;

  ctx->compChannel = V().ibv_create_comp_channel(id->verbs);
  if (ctx->compChannel == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to create comp channel");
    return fail();
  }
  ctx->send_comp_channel = V().ibv_create_comp_channel(id->verbs);
  if (ctx->send_comp_channel == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to create send_comp_channel sys_err={}", ErrText());
    return fail();
  }
  {
    int flags = fcntl(ctx->send_comp_channel->fd, F_GETFL);
    int ret = flags < 0 ? flags : fcntl(ctx->send_comp_channel->fd, F_SETFL, flags | O_NONBLOCK);
    if (ret != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to set fd to non-blocking ret={} sys_err={}", ret, ErrText());
      return fail();
    }
  }

  thread_local std::minstd_rand rng(std::random_device{}());
  auto vector = [&]() -> int {
    const int n = id->verbs->num_comp_vectors;
    return n > 0 ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0;
  };
  ctx->recvCQ = V().ibv_create_cq(id->verbs, static_cast<int>(ctx->buf_num), ctx, ctx->compChannel, vector());
  if (ctx->recvCQ == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to create recv CQ");
    return fail();
  }
  ctx->sendCQ = V().ibv_create_cq(id->verbs, static_cast<int>(ctx->buf_num + kIbvSendQueueExtra), ctx,
                                  ctx->send_comp_channel, vector());
  if (ctx->sendCQ == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to create send CQ");
    return fail();
  }
  if (int ret = V().ibv_req_notify_cq(ctx->sendCQ, 0); ret != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to notify cq ret={} sys_err={}", ret, ErrText());
    return fail();
  }

  ibv_qp_init_attr init{};
  init.send_cq = ctx->sendCQ;
  init.recv_cq = ctx->recvCQ;
  init.qp_type = IBV_QPT_RC;
  init.sq_sig_all = 1;
  init.cap.max_send_wr = ctx->buf_num + kIbvSendQueueExtra;
  init.cap.max_recv_wr = ctx->buf_num;
  init.cap.max_send_sge = 1;
  init.cap.max_recv_sge = 1;
  if (V().rdma_create_qp(id, ctx->pd, &init) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to create QP. peer={} sys_err={}", IbvPeerText(id), ErrText());
    return fail();
  }
  ctx->qp = id->qp;
  {
    ibv_qp_attr attr{};
    ibv_qp_init_attr got{};
    if (V().ibv_query_qp(ctx->qp, &attr, IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_CAP, &got) == 0) {
      ZLOG_CTX(LogTopic::General, "Dump qp attr timeout={} retry_cnt={}", attr.timeout, attr.retry_cnt);
      ZLOG_DBG(LogTopic::General, "QP info qp_num={} send queue size(config={} actual={})", ctx->qp->qp_num,
               ctx->buf_num + kIbvSendQueueExtra, attr.cap.max_send_wr);
    } else {
      ZLOG_WARN(LogTopic::General, "Failed to query send queue size of qp_num={} sys_err={}", ctx->qp->qp_num,
                ErrText());
    }
  }

  for (uint32_t i = 0; i < ctx->buf_num; ++i) {
    if (__ibvsock_post_recv(ctx, i) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to post recv buffer. index={}", i);
      return fail();
    }
  }
  if (V().ibv_req_notify_cq(ctx->recvCQ, 0) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to request CQ notification. sys_err={}", ErrText());
    return fail();
  }

  ctx->workerMR = new IBVWorkerMrMap();
  ctx->rdma_lock = new std::shared_mutex();
  ctx->completion_map = new std::unordered_map<uint64_t, int>();
  ctx->rdma_wr_id = 1024;
  __ibvsock_register_live_ctx(ctx);
  s->comm_ctx = ctx;
  return true;
}

void __ibvsock_cleanup_comm_ctx(rdma_cm_id* id, IBVCommContext* ctx, int epoll_fd) {
  if (ctx == nullptr) return;
  __ibvsock_unregister_live_ctx(ctx);
  void* vctx = static_cast<void*>(ctx->verbs);
  if (ctx->qp != nullptr) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_ERR;
    if (V().ibv_modify_qp(ctx->qp, &attr, IBV_QP_STATE) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to modify qp IBV_QP_STATE. sys_err={}", ErrText());
    }
  }
  if (ctx->recvCQ != nullptr && ctx->recv_events_unacked > 0) {
    V().ibv_ack_cq_events(ctx->recvCQ, ctx->recv_events_unacked);
    ctx->recv_events_unacked = 0;
  }
  if (ctx->sendCQ != nullptr && ctx->send_events_unacked > 0) {
    V().ibv_ack_cq_events(ctx->sendCQ, ctx->send_events_unacked);
    ctx->send_events_unacked = 0;
  }
  if (ctx->qp != nullptr) {
    std::unique_lock<std::shared_mutex> lk(ctx->qp_lock);
    if (id != nullptr) V().rdma_destroy_qp(id);
    ctx->qp = nullptr;
  }
  if (ctx->sendCQ != nullptr && V().ibv_destroy_cq(ctx->sendCQ) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to destroy sendCQ. sys_err={}, epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  if (ctx->recvCQ != nullptr && V().ibv_destroy_cq(ctx->recvCQ) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to destroy recvCQ. sys_err={}, epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  if (ctx->compChannel != nullptr && V().ibv_destroy_comp_channel(ctx->compChannel) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to destroy compChannel. sys_err={}, epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  if (ctx->send_comp_channel != nullptr && V().ibv_destroy_comp_channel(ctx->send_comp_channel) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to destroy send_comp_channel sys_err={} context={}", ErrText(), vctx);
  }
  if (ctx->controlMR != nullptr && V().ibv_dereg_mr(ctx->controlMR) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to deregister controlMR. sys_err={}, epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  if (ctx->controlResetMR != nullptr && V().ibv_dereg_mr(ctx->controlResetMR) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to deregister controlResetMR. sys_err={}, epoll_fd={}, context={}",
              ErrText(), epoll_fd, vctx);
  }
  if (ctx->recvMR != nullptr && V().ibv_dereg_mr(ctx->recvMR) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to deregister recvMR. sys_err={}, epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  if (ctx->sendMR != nullptr && V().ibv_dereg_mr(ctx->sendMR) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to deregister sendMR. sys_err={},  epoll_fd={}, context={}", ErrText(),
              epoll_fd, vctx);
  }
  __ibvsock_drop_worker_mrs(ctx);
  delete ctx->workerMR;
  delete ctx->completion_map;
  delete ctx->rdma_lock;
  if (ctx->dev != nullptr) put_rdma_dev(ctx->dev, epoll_fd);
  free(ctx->recv_buf);
  free(ctx->send_buf);
  delete[] ctx->recv_bufs;
  delete[] ctx->send_bufs;
  delete[] ctx->zcopy_iovs;
  delete[] ctx->zcopy_indices;
  delete ctx;
}

bool __ibvsock_init_epollfd(IBVSocket* s) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    ZLOG_WARN(LogTopic::General, "Epoll initialization error");
    return false;
  }
  auto add = [&](int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
  };
  if (!add(s->comm_ctx->compChannel->fd) || (s->cm_channel != nullptr && !add(s->cm_channel->fd))) {
    ZLOG_WARN(LogTopic::General, "Failed to add sock to epoll set");
    close(ep);
    s->epoll_fd = -1;
    return false;
  }
  s->epoll_fd = ep;
  return true;
}

// ---- shutdown and close ----

bool __ibvsock_disconnect(IBVSocket* s) {
  if (s->cm_id == nullptr || V().rdma_disconnect(s->cm_id) != 0) {
    ZLOG_WARN(LogTopic::General, "Rdma disconnect error");
    return false;
  }
  return true;
}

bool ibvsock_shutdown(IBVSocket* s) {
  if (s == nullptr || s->comm_ctx == nullptr) return true;
  if (s->err_state == 0 && s->comm_ctx->pending_sends != 0) {
    if (__ibvsock_wait4total_send_complete(s, s->comm_ctx->pending_sends, 0, 0) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to wait for incomplete send requests");
      return false;
    }
    s->comm_ctx->pending_sends = 0;
  }
  // An accepted connection is left to the peer (and to its listener's
  // disconnect event); only the side that connected disconnects.
  if (s->cm_channel != nullptr) (void)__ibvsock_disconnect(s);  // logged; closed anyway
  return true;
}

void __ibvsock_close(IBVSocket* s) {
  if (s->delayed_events != nullptr) {
    for (rdma_cm_event* ev : *s->delayed_events) V().rdma_ack_cm_event(ev);
    delete s->delayed_events;
    s->delayed_events = nullptr;
  }
  if (s->cm_id != nullptr && s->cm_channel == nullptr) {
    // An accepted connection: its listener must not find it any more.
    std::lock_guard<std::mutex> lk(AcceptedCtxMutex());
    if (s->cm_id->context == s) s->cm_id->context = nullptr;
  }
  __ibvsock_cleanup_comm_ctx(s->cm_id, s->comm_ctx, s->epoll_fd);
  s->comm_ctx = nullptr;
  delete s->remote_dest;
  s->remote_dest = nullptr;
  if (s->cm_id != nullptr) {
    ZLOG_DBG(LogTopic::General, "destroy id: {}", static_cast<void*>(s->cm_id));
    V().rdma_destroy_id(s->cm_id);
    s->cm_id = nullptr;
  }
  if (s->cm_channel != nullptr) {
    V().rdma_destroy_event_channel(s->cm_channel);
    s->cm_channel = nullptr;
  }
}

// ---- small setters and device queries ----

void ibvsock_set_zcopy_flag(IBVSocket* s, const IBVCommConfig* local) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr) return;
  if (local->buf_num < ctx->buf_num || local->buf_size < ctx->buf_size) {
    ZLOG_WARN(LogTopic::General,
              "Disable zcopy as local buf num={} or size={} is less then remote buf num={} size={}",
              local->buf_num, ctx->buf_num, local->buf_size, ctx->buf_size);
    ctx->zcopy_enabled = false;
  } else {
    ctx->zcopy_enabled = true;
  }
}

int ibvsock_get_recv_completion_fd(IBVSocket* s) {
  return s != nullptr && s->comm_ctx != nullptr && s->comm_ctx->compChannel != nullptr
             ? s->comm_ctx->compChannel->fd
             : -1;
}
int ibvsock_get_conn_manager_fd(IBVSocket* s) {
  return s != nullptr && s->cm_channel != nullptr ? s->cm_channel->fd : -1;
}
void ibvsock_set_type_of_service(IBVSocket* s, uint8_t tos) { s->type_of_service = tos; }
void ibvsock_set_send_notify_mode(IBVSocket* s, bool on) { s->send_notify_mode = on; }
void ibvsock_set_timeout_log(IBVSocket* s, bool on) { s->timeout_log = on; }

bool ibvsock_rdma_devs_exist() {
  if (V().ibv_get_device_list == nullptr) return false;
  int n = 0;
  ibv_device** list = V().ibv_get_device_list(&n);
  if (list == nullptr) return false;
  V().ibv_free_device_list(list);
  return n > 0;
}

bool ibvsock_fork_init_once() {
  static const bool ok = V().ibv_fork_init == nullptr || V().ibv_fork_init() == 0;
  return ok;
}

namespace {
bool QueryPort1(ibv_context* verbs, ibv_port_attr* attr) {
  if (verbs == nullptr || (V().ibv_query_port)(verbs, 1, attr) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to query port for device with ib verbs");
    return false;
  }
  return true;
}
}  // namespace

bool is_hca_state_up(ibv_context* verbs) {
  ibv_port_attr attr{};
  return QueryPort1(verbs, &attr) && attr.state == IBV_PORT_ACTIVE;
}

bool is_hca_link_layer_eth(ibv_context* verbs) {
  ibv_port_attr attr{};
  return QueryPort1(verbs, &attr) && attr.link_layer == IBV_LINK_LAYER_ETHERNET;
}

size_t ibvsock_dev_map_size() {
  std::lock_guard<std::mutex> lk(DevMutex());
  return DevMap().size();
}

uint32_t ibvsock_dev_ref_count(ibv_context* verbs) {
  std::lock_guard<std::mutex> lk(DevMutex());
  auto it = DevMap().find(verbs);
  return it == DevMap().end() ? 0 : it->second->ref_count;
}
