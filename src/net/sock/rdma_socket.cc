#include "net/sock/rdma_socket.h"

#include <cerrno>

// Bodies follow with the ibvsock_ layer; until then no RDMA socket can be made.

bool RDMASocket::RDMADevicesExist() { return false; }
bool RDMASocket::RDMAForkInitOnce() { return true; }
int RDMASocket::QueryHcaState(void*) { return 1; }
int RDMASocket::QueryHcaLinkLayer(void*) { return 0; }
void RDMASocket::ForgetLocalBuffer(const void*, uint64_t) {}

RDMASocketImpl::RDMASocketImpl(const std::list<NicAddress>& nics) {
  nic_type = NICADDRTYPE_RDMA;
  local_nics = nics;
  throw SocketException("ibvsock_construct err=" + std::to_string(ENODEV));
}

RDMASocketImpl::RDMASocketImpl(IBVSocket* accepted, in_addr, std::string name, const std::list<NicAddress>& nics)
    : sock_(accepted) {
  nic_type = NICADDRTYPE_RDMA;
  peer_name = std::move(name);
  local_nics = nics;
}

RDMASocketImpl::~RDMASocketImpl() = default;

void RDMASocketImpl::Connect(const char* host, uint16_t port) { Socket::Connect(host, port, AF_INET, SOCK_STREAM); }
void RDMASocketImpl::Connect(const struct sockaddr*, uint32_t) {
  throw SocketConnectException("RDMASocket unable to connect to: " + peer_name);
}
void RDMASocketImpl::BindToAddr(uint16_t port) {
  throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
}
void RDMASocketImpl::Listen() { throw SocketException("RDMASocket unable to listen."); }
Socket* RDMASocketImpl::Accept(struct sockaddr*, uint32_t*) { throw SocketException("RDMASocket unable to accept."); }
void RDMASocketImpl::Shutdown() {}
void RDMASocketImpl::ShutdownAndRecvDisconnect(int) { Shutdown(); }
void RDMASocketImpl::SetSendNotifyMode(bool) {}
void RDMASocketImpl::SetTimeOutLog(bool) {}
int64_t RDMASocketImpl::read(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) { return -1; }
int64_t RDMASocketImpl::write(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) { return -1; }
int RDMASocketImpl::readv(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                          uint64_t) {
  return -1;
}
int RDMASocketImpl::writev(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                           uint64_t) {
  return -1;
}
int64_t RDMASocketImpl::Send(const void*, uint64_t, int) {
  throw SocketDisconnectException("Disconnect during send() to: " + peer_name);
}
int64_t RDMASocketImpl::Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr*, uint32_t) {
  return Send(buf, len, flags);
}
int64_t RDMASocketImpl::Recv(void*, uint64_t, int) {
  throw SocketDisconnectException("Recv(): Hard disconnect from " + peer_name);
}
int64_t RDMASocketImpl::RecvT(void*, uint64_t, int, int) {
  throw SocketDisconnectException("Received disconnect from " + peer_name);
}
int64_t RDMASocketImpl::ZcopyRecvT(struct iovec**, uint64_t, int, int) {
  throw SocketDisconnectException("Received disconnect from " + peer_name);
}
int64_t RDMASocketImpl::ZcopySend(const void*, uint64_t, int, void*) {
  throw SocketDisconnectException("Disconnect during ZcopySend() to: " + peer_name);
}
void RDMASocketImpl::ZcopyBufferInfo(uint32_t* buf_num, uint32_t* buf_size) {
  *buf_num = 0;
  *buf_size = 0;
}
int RDMASocketImpl::PostRecvs() { return -1; }
void* RDMASocketImpl::GetMemCtx() { return nullptr; }
void RDMASocketImpl::GetParityBufferInfo(char** buf, uint32_t* size) {
  *buf = nullptr;
  *size = 0;
}
void RDMASocketImpl::BindToAddr(uint32_t, uint16_t port) {
  throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
}
void RDMASocketImpl::CheckConnection() { throw SocketDisconnectException("Disconnect from: " + peer_name); }
int RDMASocketImpl::NonblockingRecvCheck() { throw SocketDisconnectException("Disconnect from " + peer_name); }
bool RDMASocketImpl::CheckDelayedEvents() { return false; }
void RDMASocketImpl::SetBuffers(uint32_t num, uint32_t size) {
  buf_num_ = num;
  buf_size_ = size;
}
void RDMASocketImpl::SetTypeOfService(uint8_t) {}
void* RDMASocketImpl::GetIbvDevice() { return nullptr; }
struct sockaddr* RDMASocketImpl::GetLocalAddr() { return nullptr; }
void RDMASocketImpl::RefreshTimeout() {}
