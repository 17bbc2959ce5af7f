// RDMA sockets: `RDMASocket` is the abstract RDMA member of the socket family
// with the device queries; `RDMASocketImpl` wraps one IBVSocket of the
// ibvsock_ layer, turns its result codes into socket exceptions and counts the
// bytes moved. One holder at a time, as every socket; nothing here locks.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

#include "net/sock/socket.h"

struct IBVSocket;

class RDMASocket : public PooledSocket {
 public:
  using Socket::BindToAddr;
  // Binds to one local IPv4 address (network byte order) and port.
  virtual void BindToAddr(uint32_t ipv4, uint16_t port) = 0;
  // Probes the connection; throws SocketDisconnectException when broken.
  virtual void CheckConnection() = 0;
  // 1 a message is ready, 0 nothing yet; throws when broken.
  virtual int NonblockingRecvCheck() = 0;
  // Listening sockets: whether a connection-manager event waits.
  virtual bool CheckDelayedEvents() = 0;
  // The geometry used by the next connect.
  virtual void SetBuffers(uint32_t num, uint32_t size) = 0;
  virtual void SetTypeOfService(uint8_t tos) = 0;
  // The identifier's device verbs context (ibv_context*), null when unbound.
  virtual void* GetIbvDevice() = 0;
  // The local (source) address of the identifier's route.
  virtual struct sockaddr* GetLocalAddr() = 0;

  static bool RDMADevicesExist();
  // Prepares the verbs library for fork; false when that failed.
  static bool RDMAForkInitOnce();
  // 0 when port 1 of the device is active; 1 otherwise and for null.
  static int QueryHcaState(void* device);
  // 2 when port 1's link layer is Ethernet, 1 otherwise; 0 for null.
  static int QueryHcaLinkLayer(void* device);
  // The owner of a buffer that it passed to the one-sided operations with
  // local key 0 calls this before it frees the buffer: every registration
  // that covers memory of [start, start + len) is dropped, so memory later
  // allocated at the same address is registered afresh.
  static void ForgetLocalBuffer(const void* start, uint64_t len);
};

class RDMASocketImpl : public RDMASocket {
 public:
  // A new, unconnected socket; throws SocketException when the layer cannot
  // make one (no device, no connection manager).
  explicit RDMASocketImpl(const std::list<NicAddress>& nics);
  // Wraps a connection accepted by a listening socket.
  RDMASocketImpl(IBVSocket* accepted, in_addr peer, std::string peer_name, const std::list<NicAddress>& nics);
  ~RDMASocketImpl() override;

  int GetFD() const override { return fd_; }
  void Connect(const char* host, uint16_t port) override;
  void Connect(const struct sockaddr* addr, uint32_t addrlen) override;
  using Socket::Connect;
  void BindToAddr(uint16_t port) override;
  void Listen() override;
  // Null while the listener only handled an internal event.
  Socket* Accept(struct sockaddr* addr, uint32_t* addrlen) override;
  void Shutdown() override;
  void ShutdownAndRecvDisconnect(int timeout_ms) override;
  void SetSendNotifyMode(bool on) override;
  void SetTimeOutLog(bool on) override;
  int64_t read(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
               uint32_t rkey) override;
  int64_t write(const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                uint32_t rkey) override;
  int readv(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens, uint32_t lkey,
            const uint64_t* remote_addrs, uint64_t rkey) override;
  int writev(const char* region, uint32_t count, const uint64_t* local_addrs, const uint64_t* lens, uint32_t lkey,
             const uint64_t* remote_addrs, uint64_t rkey) override;
  int64_t Send(const void* buf, uint64_t len, int flags) override;
  int64_t Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr* to, uint32_t tolen) override;
  int64_t Recv(void* buf, uint64_t len, int flags) override;
  int64_t RecvT(void* buf, uint64_t len, int flags, int timeout_ms) override;
  int64_t ZcopyRecvT(struct iovec** out, uint64_t len, int flags, int timeout_ms) override;
  int64_t ZcopySend(const void* buf, uint64_t len, int flags, void* ctx) override;
  void ZcopyBufferInfo(uint32_t* buf_num, uint32_t* buf_size) override;
  int PostRecvs() override;
  void* GetMemCtx() override;
  void GetParityBufferInfo(char** buf, uint32_t* size) override;

  void BindToAddr(uint32_t ipv4, uint16_t port) override;
  void CheckConnection() override;
  int NonblockingRecvCheck() override;
  bool CheckDelayedEvents() override;
  void SetBuffers(uint32_t num, uint32_t size) override;
  void SetTypeOfService(uint8_t tos) override;
  void* GetIbvDevice() override;
  struct sockaddr* GetLocalAddr() override;

  // The layer's record, for tests that look below the socket.
  IBVSocket* ibv() const { return sock_; }

 private:
  // The per-step wait from the settings, at least 1 ms.
  void RefreshTimeout();

  IBVSocket* sock_ = nullptr;
  int fd_ = -1;
  uint32_t buf_num_ = 128;
  uint32_t buf_size_ = 4096;
};
