// Abstract connection: the per-connection state that pools, acceptor,
// listeners, request work and channel set-up handlers share, and the virtual
// operations every transport implements. A socket has exactly one holder at a
// time and takes no locks; only the idle sweeps touch `is_active` besides it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/ip_addr.h"
#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"
#include "net/sock/pollable.h"
#include "net/sock/socket_exception.h"
#include "net/sock/traffic_stats.h"

class Socket : public Channel {
 public:
  Socket();
  ~Socket() override = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int GetFD() const override = 0;
  virtual void Connect(const char* host, uint16_t port) = 0;
  virtual void Connect(const struct sockaddr* addr, uint32_t addrlen) = 0;
  virtual void BindToAddr(uint16_t port) = 0;
  virtual void Listen() = 0;
  // Returns a new connected socket that the caller owns.
  virtual Socket* Accept(struct sockaddr* addr, uint32_t* addrlen) = 0;
  virtual void Shutdown() = 0;
  // Ends sending, then discards incoming bytes until the peer closes; the
  // drain is bounded in bytes and time so a streaming peer cannot hold the
  // closing thread.
  virtual void ShutdownAndRecvDisconnect(int timeout_ms) = 0;
  virtual bool first_used() = 0;
  virtual void set_conn_timeout_ms(int) {}
  virtual void SetSendNotifyMode(bool on) = 0;
  virtual void SetTimeOutLog(bool on) = 0;
  // One-sided transfers between a local buffer and a peer's registered
  // buffer (RDMA only; kernel sockets throw). `region` is the start of the
  // caller's local buffer, `local` the address inside it, `lkey` the local
  // key of that buffer (0: the transport registers the region itself),
  // `raddr`/`rkey` the peer's address and key. read/write answer `len` or -1;
  // readv/writev move `count` entries (local_addrs[i], lens[i],
  // remote_addrs[i]) and answer 0 or -1. A failure is reported, not thrown.
  virtual int64_t read(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                       uint32_t rkey) = 0;
  virtual int64_t write(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                        uint32_t rkey) = 0;
  virtual int readv(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens,
                    uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) = 0;
  virtual int writev(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens,
                     uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) = 0;
  virtual int64_t Send(const void* buf, uint64_t len, int flags) = 0;
  virtual int64_t Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr* to, uint32_t tolen) = 0;
  virtual int64_t Recv(void* buf, uint64_t len, int flags) = 0;
  virtual int64_t RecvT(void* buf, uint64_t len, int flags, int timeout_ms) = 0;
  virtual int64_t ZcopyRecvT(struct iovec** out, uint64_t len, int flags, int timeout_ms) = 0;
  virtual int64_t ZcopySend(const void* buf, uint64_t len, int flags, void* ctx) = 0;
  virtual void ZcopyBufferInfo(uint32_t* buf_num, uint32_t* buf_size) = 0;
  virtual int PostRecvs() = 0;
  virtual void* GetMemCtx() = 0;
  virtual void GetParityBufferInfo(char** buf, uint32_t* size) = 0;

  // Resolves `host` and connects to the first result only.
  void Connect(const char* host, uint16_t port, int family, int socktype);
  void Connect(const IpAddr& addr, uint16_t port);
  void Bind(uint16_t port) { BindToAddr(port); }

  // Receives exactly `len` (>= 1) bytes; `timeout_ms` bounds each single wait.
  uint64_t RecvExactT(void* buf, uint64_t len, int flags, int timeout_ms);
  // As RecvExactT, and the whole receive must also finish within
  // `deadline_ms` (negative: no overall limit), so a peer that trickles bytes
  // cannot hold the reader for many single waits.
  uint64_t RecvExactDeadline(void* buf, uint64_t len, int flags, int timeout_ms, int deadline_ms);

  // "<node type>.<node id>.<peer name>.<fd>", e.g. client.12.10.0.0.5:40012.37
  std::string ToStr() const;
  // What ToStr prints, taken without formatting it: for a request's lines,
  // which are mostly not written but must name the connection as it was.
  struct Desc {
    NodeType node_type;
    uint32_t node_id;
    std::string name;
    int fd;
    std::string ToStr() const;
  };
  Desc desc() const { return Desc{peer_node_type, peer_node_id, peer_name, GetFD()}; }

  // Adds to the traffic record; never to the shared dummy record, which many
  // threads would otherwise write at once and nothing reads.
  void CountSent(uint64_t n);
  void CountRecv(uint64_t n);

  static HighResolutionStats fake_stats_;

 private:
  [[noreturn]] void ThrowDeadline(int deadline_ms, uint64_t got, uint64_t len) const;

 public:
  bool is_direct = true;
  bool is_active = true;
  bool is_authenticated = false;
  // Set by the listener that holds the connection while it is armed
  // level-triggered in that listener's epoll set (it answered the last
  // request itself); clear whenever anyone else holds it.
  bool level_armed = false;
  NodeType peer_node_type = NODETYPE_Invalid;
  uint32_t peer_node_id = 0;
  HighResolutionStats* stats = &fake_stats_;
  NicAddrType nic_type = NICADDRTYPE_STANDARD;
  IpAddr peer_addr;
  std::string peer_name;
  std::list<NicAddress> local_nics;
  std::string cidr;
  int32_t cidr_id = -1;
  IpAddr local_addr;
  std::string local_endpoint;
  NicAddress cidr_peer_nic;
  NicAddress* cidr_local_nic = nullptr;
  std::shared_ptr<std::list<NicAddress>> nic_list_ref;
  NicAddress peer_nic;
  NicAddress* local_nic = nullptr;
};

// Pool bookkeeping of a socket.
class PooledSocket : public Socket {
 public:
  bool first_used() override { return first_used_; }

  bool available = false;
  // When the connection was made, in signed milliseconds of the monotonic
  // clock (0: never set), so ages never wrap.
  int64_t create_time_ms = 0;
  bool expire_force = false;
  bool first_used_ = true;
};

// An all-zero IPv4 address with no scope id: the start value of socket
// addresses.
inline IpAddr ZeroIpv4Addr() {
  IpAddr a;
  a.type = IpAddrType_V4;
  a.scope_id = -1;
  return a;
}
