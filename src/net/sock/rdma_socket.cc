#include "net/sock/rdma_socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fault_inject.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/time.h"
#include "net/sock/ibvsock.h"
#include "net/sock/sock_settings.h"

// ---- device queries ----

bool RDMASocket::RDMADevicesExist() { return ibvsock_rdma_devs_exist(); }
bool RDMASocket::RDMAForkInitOnce() { return ibvsock_fork_init_once(); }

int RDMASocket::QueryHcaState(void* device) {
  if (device == nullptr) return 1;
  return is_hca_state_up(static_cast<ibv_context*>(device)) ? 0 : 1;
}

int RDMASocket::QueryHcaLinkLayer(void* device) {
  if (device == nullptr) return 0;
  return is_hca_link_layer_eth(static_cast<ibv_context*>(device)) ? 2 : 1;
}

void RDMASocket::ForgetLocalBuffer(const void* start, uint64_t len) { ibvsock_forget_buffer(start, len); }

// ---- construction ----

RDMASocketImpl::RDMASocketImpl(const std::list<NicAddress>& nics) {
  nic_type = NICADDRTYPE_RDMA;
  local_nics = nics;
  sock_ = ibvsock_construct();
  if (sock_ == nullptr) throw SocketException("ibvsock_construct err=" + std::to_string(errno));
  if (!ibvsock_get_sock_valid(sock_)) {
    const int err = errno;
    ibvsock_destruct(sock_);
    sock_ = nullptr;
    throw SocketException("ibvsock_get_sock_valid err=" + std::to_string(err));
  }
}

RDMASocketImpl::RDMASocketImpl(IBVSocket* accepted, in_addr peer, std::string name,
                               const std::list<NicAddress>& nics)
    : sock_(accepted) {
  nic_type = NICADDRTYPE_RDMA;
  local_nics = nics;
  peer_name = std::move(name);
  peer_addr = ZeroIpv4Addr();
  memcpy(peer_addr.addr, &peer, sizeof(peer));
  fd_ = ibvsock_get_recv_completion_fd(sock_);
}

RDMASocketImpl::~RDMASocketImpl() {
  if (sock_ != nullptr) ibvsock_destruct(sock_);
}

void RDMASocketImpl::RefreshTimeout() {
  sock_->timeout_ms = std::max<uint32_t>(SockSettings::Get().rdma_timeout_ms.load(), 1);
}

// ---- connect, bind, listen, accept ----

void RDMASocketImpl::Connect(const char* host, uint16_t port) {
  Socket::Connect(host, port, AF_INET, SOCK_STREAM);
}

void RDMASocketImpl::Connect(const struct sockaddr* addr, uint32_t) {
  const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
  peer_addr = ZeroIpv4Addr();
  memcpy(peer_addr.addr, &sin->sin_addr, sizeof(sin->sin_addr));
  const uint16_t port = ntohs(sin->sin_port);
  if (peer_name.empty()) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    peer_name = std::string(text) + ":" + std::to_string(port);
  }
  Time start;
  IBVCommConfig cfg{buf_num_, buf_size_};
  const int rc = ibvsock_conn_by_ip(sock_, &sin->sin_addr, port, &cfg,
                                    static_cast<int>(SockSettings::Get().rdma_conn_timeout_ms.load()));
  const uint32_t elapsed = start.ElapsedMS();
  if (elapsed > 999) ZLOG_INFO(LogTopic::General, "elapsed_ms={}", elapsed);
  if (rc == 0) {
    fd_ = ibvsock_get_recv_completion_fd(sock_);
    return;
  }
  ZLOG_WARN(LogTopic::General, "Failed to connect RDMASocket. peername={}", peer_name);
  if (rc == 9) throw SocketConnectRejectException(peer_name + " rejected connection");
  throw SocketConnectException("RDMASocket unable to connect to: " + peer_name);
}

void RDMASocketImpl::BindToAddr(uint16_t port) {
  if (!ibvsock_bind_to_addr(sock_, htonl(INADDR_ANY), port)) {
    throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
  }
}

void RDMASocketImpl::BindToAddr(uint32_t ipv4, uint16_t port) {
  if (!ibvsock_bind_to_addr(sock_, ipv4, port)) {
    throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
  }
}

void RDMASocketImpl::Listen() {
  if (!ibvsock_listen(sock_)) throw SocketException("RDMASocket unable to listen.");
  fd_ = ibvsock_get_conn_manager_fd(sock_);
}

Socket* RDMASocketImpl::Accept(struct sockaddr* addr, uint32_t* addrlen) {
  IBVSocket* accepted = nullptr;
  sockaddr_in peer{};
  uint32_t peer_len = sizeof(peer);
  const int rc = ibvsock_accept(sock_, &accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (rc == 1) return nullptr;
  if (rc == 0 || accepted == nullptr) throw SocketException("RDMASocket unable to accept.");
  const SockSettings& set = SockSettings::Get();
  const IBVCommConfig local{set.rdma_buf_num.load(), set.rdma_buf_size.load()};
  ibvsock_set_zcopy_flag(accepted, &local);
  if (addr != nullptr && addrlen != nullptr) {
    memcpy(addr, &peer, std::min<uint32_t>(*addrlen, sizeof(peer)));
    *addrlen = sizeof(peer);
  }
  IpAddr from = ZeroIpv4Addr();
  memcpy(from.addr, &peer.sin_addr, sizeof(peer.sin_addr));
  const std::string name = SocketTk::EndpointAddrToStr(from, ntohs(peer.sin_port));
  return new RDMASocketImpl(accepted, peer.sin_addr, name, local_nics);
}

bool RDMASocketImpl::CheckDelayedEvents() { return ibvsock_chk_delayed_events(sock_); }

// ---- shutdown and settings ----

void RDMASocketImpl::Shutdown() {
  if (!ibvsock_shutdown(sock_)) ZLOG_WARN(LogTopic::General, "RDMASocket shutdown failed.");
}

void RDMASocketImpl::ShutdownAndRecvDisconnect(int) { Shutdown(); }
void RDMASocketImpl::SetSendNotifyMode(bool on) { ibvsock_set_send_notify_mode(sock_, on); }
void RDMASocketImpl::SetTimeOutLog(bool on) { ibvsock_set_timeout_log(sock_, on); }

void RDMASocketImpl::SetBuffers(uint32_t num, uint32_t size) {
  buf_num_ = num;
  buf_size_ = size;
}

void RDMASocketImpl::SetTypeOfService(uint8_t tos) { ibvsock_set_type_of_service(sock_, tos); }

void* RDMASocketImpl::GetIbvDevice() {
  return sock_ != nullptr && sock_->cm_id != nullptr ? static_cast<void*>(sock_->cm_id->verbs) : nullptr;
}

struct sockaddr* RDMASocketImpl::GetLocalAddr() {
  return sock_ != nullptr && sock_->cm_id != nullptr ? &sock_->cm_id->route.addr.src_addr : nullptr;
}

// ---- one-sided transfers ----

int64_t RDMASocketImpl::read(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                             uint32_t rkey) {
  return ibvsock_read(sock_, region, local, len, lkey, raddr, rkey) == 0 ? static_cast<int64_t>(len) : -1;
}

int64_t RDMASocketImpl::write(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                              uint32_t rkey) {
  return ibvsock_write(sock_, region, local, len, lkey, raddr, rkey) == 0 ? static_cast<int64_t>(len) : -1;
}

int RDMASocketImpl::readv(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens,
                          uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) {
  sock_->submit_size_kb = SockSettings::Get().rdma_submit_size_kb.load();
  return ibvsock_readv(sock_, region, count, local_addrs, lens, lkey, remote_addrs, rkey) == 0 ? 0 : -1;
}

int RDMASocketImpl::writev(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens,
                           uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) {
  sock_->submit_size_kb = SockSettings::Get().rdma_submit_size_kb.load();
  return ibvsock_writev(sock_, region, count, local_addrs, lens, lkey, remote_addrs, rkey) == 0 ? 0 : -1;
}

// ---- two-sided transfers ----

int64_t RDMASocketImpl::Send(const void* buf, uint64_t len, int flags) {
  if (FaultInject::SendFault(peer_name, len) != 0)
    throw SocketDisconnectException("Disconnect during send() to: " + peer_name);
  RefreshTimeout();
  const int64_t sent = ibvsock_send(sock_, buf, len, flags);
  if (sent == static_cast<int64_t>(len) && sent > 0) {
    CountSent(len);
    return sent;
  }
  if (sent < 1) throw SocketDisconnectException("Disconnect during send() to: " + peer_name);
  throw SocketException("send(): Sent only " + std::to_string(sent) + " bytes of the requested " +
                        std::to_string(len) + " bytes of data");
}

int64_t RDMASocketImpl::Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr*, uint32_t) {
  return Send(buf, len, flags);
}

int64_t RDMASocketImpl::Recv(void* buf, uint64_t len, int flags) {
  RefreshTimeout();
  const int64_t got = ibvsock_recv(sock_, buf, len, flags);
  if (got > 0) {
    CountRecv(static_cast<uint64_t>(got));
    return got;
  }
  if (got == 0) throw SocketDisconnectException("Soft disconnect from " + peer_name);
  throw SocketDisconnectException("Recv(): Hard disconnect from " + peer_name);
}

int64_t RDMASocketImpl::RecvT(void* buf, uint64_t len, int flags, int timeout_ms) {
  RefreshTimeout();
  const int64_t got = ibvsock_recvT(sock_, buf, len, flags, timeout_ms);
  if (got > 0) {
    CountRecv(static_cast<uint64_t>(got));
    return got;
  }
  if (got == -110) throw SocketTimeoutException("Receive timed out from: " + peer_name);
  throw SocketDisconnectException("Received disconnect from " + peer_name);
}

int64_t RDMASocketImpl::ZcopyRecvT(struct iovec** out, uint64_t len, int flags, int timeout_ms) {
  const int64_t got = ibvsock_zcopy_recvT(sock_, out, len, flags, timeout_ms);
  if (got > 0) {
    CountRecv(static_cast<uint64_t>(got));
    return got;
  }
  if (got == -110) throw SocketTimeoutException("Receive timed out from: " + peer_name);
  throw SocketDisconnectException("Received disconnect from " + peer_name);
}

int64_t RDMASocketImpl::ZcopySend(const void* buf, uint64_t len, int flags, void* ctx) {
  const int64_t sent = ibvsock_zcopy_send(sock_, buf, len, flags, ctx);
  if (sent == static_cast<int64_t>(len) && sent > 0) {
    CountSent(len);
    return sent;
  }
  if (sent <= 0) throw SocketDisconnectException("Disconnect during ZcopySend() to: " + peer_name);
  throw SocketException("ZcopySend(): sent only " + std::to_string(sent) + " bytes of the requested " +
                        std::to_string(len) + " bytes of data");
}

void RDMASocketImpl::ZcopyBufferInfo(uint32_t* buf_num, uint32_t* buf_size) {
  ibvsock_recv_buf_info(sock_, buf_num, buf_size);
}

int RDMASocketImpl::PostRecvs() { return ibvsock_zcopy_post_recvs(sock_); }
void* RDMASocketImpl::GetMemCtx() { return ibvsock_get_mem_ctx(sock_); }
void RDMASocketImpl::GetParityBufferInfo(char** buf, uint32_t* size) {
  ibvssock_get_parity_buf_info(sock_, buf, size);
}

// ---- checks ----

void RDMASocketImpl::CheckConnection() {
  if (ibvsock_check_conn(sock_) != 0) throw SocketDisconnectException("Disconnect from: " + peer_name);
}

int RDMASocketImpl::NonblockingRecvCheck() {
  const int r = ibvsock_nonblock_recv_check(sock_);
  if (r < 0) throw SocketDisconnectException("Disconnect from " + peer_name);
  return r;
}
