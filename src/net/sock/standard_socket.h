// Socket over one kernel socket: TCP stream, UDP datagram or local stream,
// IPv4 or IPv6. Each owns a one-entry epoll set on which its timed receives
// wait, so many threads can wait on different sockets without sharing state.
// One holder at a time (see Socket); no locks.
#pragma once

#include <netinet/in.h>

#include <list>
#include <string>

#include "net/sock/socket.h"

class StandardSocket : public PooledSocket {
 public:
  StandardSocket(int domain, int type, int protocol, const std::list<NicAddress>& nics);
  // Wraps a descriptor from accept() or socketpair(); never closes `fd` when
  // it throws (the caller does).
  StandardSocket(int fd, uint16_t domain, const IpAddr& peer, std::string peer_name,
                 const std::list<NicAddress>& nics);
  ~StandardSocket() override;

  // Two connected ends; on failure neither end survives.
  static void CreateSocketPair(int domain, int type, int protocol, const std::list<NicAddress>& nics,
                               StandardSocket** first, StandardSocket** second);

  int GetFD() const override { return fd_; }
  void Connect(const char* host, uint16_t port) override;
  void Connect(const struct sockaddr* addr, uint32_t addrlen) override;
  using Socket::Connect;
  void BindToAddr(uint16_t port) override;
  void Listen() override;
  Socket* Accept(struct sockaddr* addr, uint32_t* addrlen) override;
  void Shutdown() override;
  void ShutdownAndRecvDisconnect(int timeout_ms) override;
  void set_conn_timeout_ms(int ms) override { conn_timeout_ms_ = ms; }
  void SetSendNotifyMode(bool) override {}
  void SetTimeOutLog(bool) override {}
  int64_t read(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) override;
  int64_t write(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) override;
  int readv(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
            uint64_t) override;
  int writev(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
             uint64_t) override;
  int64_t Send(const void* buf, uint64_t len, int flags) override;
  int64_t Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr* to, uint32_t tolen) override;
  using Socket::Sendto;
  int64_t Recv(void* buf, uint64_t len, int flags) override;
  int64_t RecvT(void* buf, uint64_t len, int flags, int timeout_ms) override;
  int64_t ZcopyRecvT(struct iovec** out, uint64_t len, int flags, int timeout_ms) override;
  int64_t ZcopySend(const void* buf, uint64_t len, int flags, void*) override { return Send(buf, len, flags); }
  void ZcopyBufferInfo(uint32_t* buf_num, uint32_t* buf_size) override {
    *buf_num = 0;
    *buf_size = 0;
  }
  int PostRecvs() override { return 0; }
  void* GetMemCtx() override { return nullptr; }
  void GetParityBufferInfo(char** buf, uint32_t* size) override;

  void Bind(uint16_t port) { Socket::Bind(port); }
  void Bind(const IpAddr& addr, uint16_t port);
  // Binds to the first free port of base_port .. base_port + port_shift.
  void Bind(const IpAddr& addr, uint16_t base_port, uint16_t port_shift);
  // One datagram to an address; -1 when a link-local IPv6 target has no
  // usable scope id.
  int64_t Sendto(const void* buf, uint64_t len, int flags, const IpAddr& to, uint16_t port, int scope_id);
  int64_t Broadcast(const void* buf, uint64_t len, int flags, const in_addr* to, uint16_t port);
  int64_t Recvfrom(void* buf, uint64_t len, int flags, struct sockaddr* from, uint32_t* fromlen);
  int64_t RecvfromT(void* buf, uint64_t len, int flags, struct sockaddr* from, uint32_t* fromlen, int timeout_ms);
  // True when input is waiting (also with a hang-up); false on time-out.
  bool WaitForIncomingData(int timeout_ms);

  void SetSendTimeo(uint32_t seconds);
  void SetRecvTimeo(uint32_t seconds);
  void SetSoKeepAlive(bool on);
  void SetSoBroadcast(bool on);
  void SetSoReuseAddr(bool on);
  int GetSoRcvBuf();
  // Only grows the buffer; answers the result of the set (0 when unchanged).
  int SetSoRcvBuf(int size);
  void SetTcpNoDelay(bool on);
  void SetTcpCork(bool on);
  void SetSoBindToDevice(const char* ip);

  uint16_t domain() const { return domain_; }
  bool is_datagram() const { return is_datagram_; }
  int conn_timeout_ms() const { return conn_timeout_ms_; }
  int epoll_fd() const { return epoll_fd_; }

  // Upper bounds of the drain in ShutdownAndRecvDisconnect.
  static constexpr uint64_t kMaxDrainBytes = 64 * 1024;
  static constexpr int kMaxDrainMs = 1000;

 protected:
  // Connects `fd_` to `addr` waiting at most `timeout_ms`; `target` names the
  // peer in the messages.
  void ConnectWithTimeout(const struct sockaddr* addr, uint32_t addrlen, int timeout_ms,
                          const std::string& target, bool named);
  void SetIntOpt(int level, int opt, int value, const char* prefix);

  int fd_ = -1;
  uint16_t domain_;
  bool is_datagram_ = false;
  int epoll_fd_ = -1;
  // Taken from SockSettings at construction: the running App's value, or the
  // default 5000 when no App lives, whichever thread makes the socket.
  int conn_timeout_ms_ = 5000;

 public:
  // The answer of one recv(2) (`n`, and `err` when it failed) as Recv gives
  // it: counts the bytes, or throws for the end of the stream or an error.
  // Public for a caller that made the call itself and answers it later.
  int64_t RecvOutcome(ssize_t n, int err);

 private:
  void InitEpoll(bool close_fd_on_failure);
};
