// A UDP server thread: its sockets on the node's UDP port, the epoll loop
// that reads, validates and dispatches each datagram to the subclass, and
// the datagram senders (plain and acknowledged) that other modules call on
// their own threads. Owned by the application. The receive path runs only on
// the server thread; senders may run concurrently from any thread. Lock
// order: a node's own locks (taken and released first), `send_mutex_`, then
// `socks_mutex_`.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ip_addr.h"
#include "common/thread.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/net_message.h"
#include "net/server/ack_cache.h"
#include "net/server/datagram_peer.h"
#include "net/server/net_filter.h"
#include "net/server/udp_server_host.h"
#include "net/server/udp_server_settings.h"
#include "net/server/udp_socket.h"
#include "net/sock/nic_address.h"
#include "net/sock/poll_list.h"

class AbstractUDPServer : public Thread {
 public:
  // Builds every socket; throws ModuleInitException when none could be made
  // or `local_ip` is not an address of a local NIC.
  AbstractUDPServer(const std::string& name, UdpServerHost* host, const UdpServerSettings& settings,
                    NetFilter* net_filter, const std::list<NicAddress>& nics, AckCache* ack_cache, uint16_t port,
                    bool exclusive_bind, uint16_t port_shift, std::string local_ip);
  ~AbstractUDPServer() override;
  // Sets the stop flag and wakes the loop out of its wait.
  void TerminateSelf() override;

  // Runs one valid datagram message on the server thread; `msg` stays the
  // caller's.
  virtual void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) = 0;

  // --- sending (any thread) ---
  // The socket towards client network `cidr`; null when the server has none
  // left. Only valid while the caller holds send_mutex().
  UdpSocket* GetUdpSock(const std::string& cidr);
  // After a failure, makes the next socket current (for `cidr`, or for all
  // when `cidr` is empty).
  void UdpSockIdxInc(const std::string& cidr);
  uint32_t IncAckCounter() { return ack_counter_.fetch_add(1); }
  // One encoded datagram to every usable address of `node`.
  void SendBufToNode(const DatagramPeer& node, const char* buf, size_t len);
  // One encoded datagram to one address, on the socket of the address's
  // client network. On a socket failure that network moves on to its next
  // socket and the failure's text is returned; empty when it went out.
  std::string SendBufToAddr(const IpAddr& ip, uint16_t port, const char* buf, size_t len);
  // Adapts `msg` to the node, encodes it and sends it with SendBufToNode.
  void SendMsgToNode(const DatagramPeer& node, NetMessage* msg);
  // `retries` + 1 passes over `nodes`, `interval_ms` apart (0: 750 ms).
  void SendToNodes(const DatagramPeers& nodes, NetMessage* msg, int retries, int interval_ms);
  // Sends until every node acknowledged or `attempts` passes are used, each
  // pass waiting `timeout_ms` and going only to the nodes still silent. True
  // when every node acknowledged. `msg` must not be sent by another thread
  // meanwhile; its ack id is empty again when this returns.
  bool SendToNodesWithAck(const DatagramPeers& nodes, AcknowledgeableMsg* msg, bool log_failures, int timeout_ms,
                          int attempts);
  bool SendToNodeWithAck(const std::shared_ptr<DatagramPeer>& node, AcknowledgeableMsg* msg, bool log_failures,
                         int timeout_ms, int attempts);

  // The owner sets it after construction (per-network socket choice).
  void set_multi_channel(bool on);
  std::mutex& send_mutex() { return send_mutex_; }
  // The bound port in host order.
  uint16_t port() const;
  size_t NumSockets();
  AckCache* ack_cache() const { return ack_cache_; }
  AbstractNetMessageFactory* net_msg_factory() const { return host_->net_msg_factory(); }
  // The ack id prefix of one send: realtime seconds and counter in hex.
  static std::string AckIdPrefix(uint32_t counter);
  // A datagram's sender as "<address>:<port>".
  static std::string SenderText(const sockaddr* from);

  static constexpr int kRecvTimeoutMs = 4000;
  static constexpr int kMaxEvents = 512;

 protected:
  void Run() override;
  // Test seam: the socket the next datagram of `sock` arrives on is re-armed
  // with this op; tests force a failure to show a freed socket leaves the set.
  virtual int EpollCtl(int op, int fd, struct epoll_event* ev);

 private:
  UdpSocket* InitSock(uint16_t port, bool exclusive_bind, uint16_t port_shift, const std::string& ip,
                      IpAddrType type);
  bool InitBuffers(UdpSocket* sock);
  IpAddr StrToIPAddr(const std::string& ip, IpAddrType type);
  int GetScopeIdByIP(const std::string& ip);
  bool IsDGramFromSelf(const sockaddr* from);
  // Arms `sock` (EPOLL_CTL_ADD or EPOLL_CTL_MOD); a failure other than
  // ENOENT closes and frees it. Returns false when the socket is gone.
  bool HandleEpollEvents(UdpSocket* sock, int op);
  void HandleNewData(UdpSocket* sock);
  void ListenLoop();
  // Takes a failed socket out of every set, then frees it.
  void DropSocket(UdpSocket* sock);
  void DeleteAllConns();

  UdpServerHost* host_;
  NetFilter* net_filter_;
  AckCache* ack_cache_;
  std::list<NicAddress> local_nics_;
  std::vector<UdpSocket*> udp_socks_;
  uint32_t sock_idx_ = 0;
  uint16_t port_ = 0;  // network byte order
  IpAddr loopback_addr_;
  std::mutex socks_mutex_;
  std::mutex send_mutex_;
  std::map<std::string, std::pair<int32_t, int32_t>> cidr_sock_idx_;
  bool multi_channel_ = false;
  uint32_t recv_timeout_ms_ = kRecvTimeoutMs;
  std::string local_ip_;
  int32_t local_scope_id_ = -1;
  PollList poll_list_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd in the epoll set, written by TerminateSelf
  std::atomic<uint32_t> ack_counter_;
  uint32_t tcp_buf_size_;
};
