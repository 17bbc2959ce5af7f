// The outgoing connections from this daemon to one other node: acquire,
// reuse, cap and wait, connect over the peer's NICs with fallback, channel
// set-up, release and invalidation, unreachable NIC pairs and their probes,
// the peer NIC list and the error-stream sweeps. Owned by its node (one
// `conn_pool` and one `sync_pool` each). Any thread may call any operation;
// `mutex_` guards the lists, counters and the sockets' available flags and is
// never held while connecting, sending set-up messages or closing a socket.
// Lock order: the owner's mutex, `mutex_`, the error-state lock, a peer list's
// mark lock, the NIC detector's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/server/conn_pool_owner.h"
#include "net/server/peer_nic_list.h"
#include "net/server/simple_nic_address.h"
#include "net/sock/socket.h"

class NetMessage;
class StandardSocket;

// The last connection that worked and the all-routes-failed mark, which
// together throttle the connection log lines.
struct NodeConnPoolErrorState {
  std::string peer;
  NicAddrType type = NICADDRTYPE_STANDARD;
  bool in_error = false;
  mutable std::shared_mutex lock;

  bool ShouldPrintConnectedLogMsg(const std::string& peer_text, NicAddrType kind) const;
};

class NodeConnPool {
 public:
  // A pool of a remote node over a copy of `nics`, bound to `local_nics`.
  NodeConnPool(ConnPoolOwner& owner, uint16_t port, const std::list<NicAddress>& nics,
               std::shared_ptr<std::list<NicAddress>> local_nics);
  // The named local pool (in-process connections).
  NodeConnPool(ConnPoolOwner& owner, std::string local_name);
  virtual ~NodeConnPool();
  NodeConnPool(const NodeConnPool&) = delete;
  NodeConnPool& operator=(const NodeConnPool&) = delete;

  // A connected socket for the caller; null at the cap when `wait` is false.
  // Throws SocketConnectException when no route connects.
  virtual Socket* AcquireSocket(const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                                bool wait);
  virtual void ReleaseSocket(Socket* sock);
  // Drops a failed socket and every idle one.
  virtual void InvalidateSock(Socket* sock);
  virtual void InvalidateThisSock(Socket* sock);
  // A connection reserved for one client network (`stream_name`, as the
  // client-network lookup names it): an idle one of that name, or a new one
  // over a peer NIC of that network. Kept apart from the ordinary sockets,
  // neither counted nor capped. Null when no such NIC connects; never waits
  // and never throws for a failed connect.
  virtual Socket* AcquireSpecialSocket(const std::string& stream_name);
  virtual std::shared_ptr<PeerNicList> nic_list_ptr();
  virtual std::list<NicAddress> nic_list();

  uint32_t InvalidateAllAvailSocks(bool only_unused);

  // Special streams: give one back after a complete exchange (closed
  // instead when marked for expiry or older than conn_fallback_secs); drop
  // one after a failure, with every idle special stream of the pool; remove
  // one from its list and close it; close the idle ones of every name
  // (`only_unmarked`: only those not used since the last sweep).
  void ReleaseSpecialStreamSocket(const std::string& name, Socket* sock);
  void InvalidateSpecialStreamSocket(const std::string& name, Socket* sock);
  void InvalidateSpecificSpecialStreamSocket(const std::string& name, Socket* sock);
  uint32_t InvalidateAllAvailableSpecialStreams(bool only_unmarked);
  size_t num_special_streams(const std::string& name);

  // The idle sweep: closes the idle sockets not handed out since the last
  // sweep and clears the used mark of the other idle ones; the number
  // closed. Sockets handed out are never touched.
  uint32_t DisconnAndResetIdleStreams();
  void ResetStreamsIdleFlag();

  // One preferred route: a peer NIC of the pool and the local NICs to use
  // with it.
  using PreferredRoutes = std::vector<std::pair<NicAddress*, std::unordered_set<NicAddress*>>>;
  // Works out the preferred routes and applies them.
  uint32_t ExpireLowPriorityStreams();
  // Marks every ordinary socket over a route outside `routes` for expiry
  // (closed when it comes back) and clears the mark of the others; the
  // number marked.
  uint32_t ExpireLowPriorityStreams(PreferredRoutes& routes);
  // For the daemon's stop: from now on no socket is handed out (acquiring
  // throws SocketConnectException), and every socket of the pool, idle or in
  // use, is shut down for both directions, so an exchange blocked on an
  // answer wakes at once with a socket error instead of waiting for its
  // receive time-out. The sockets themselves go by the usual paths. The
  // number of sockets shut down.
  uint32_t CloseForStop();
  bool closed_for_stop();
  void InvalidateConnStreamSocket(Socket* sock);
  std::string SocketConn(bool per_pair, bool with_ages);
  std::string OwnerNodeToStr() const { return owner_.OwnerToStr(); }
  bool IsSyncPool() const { return owner_.conn_pool.get() != this; }
  bool IsEnableMultiChannelNode() const;

  // Unreachable pairs.
  void AddUnreachable(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer,
                      const NicAddress* local, bool tcp_too, bool lookup);
  void AddUnreachable(Socket* sock);
  void DeleteUnreachable(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer,
                         const NicAddress* local);
  // Clears the mark of the NIC pair a socket was connected over.
  void ClearPairMark(Socket* sock);
  bool CheckPair(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer, const NicAddress* local,
                 char* req_buf, uint32_t req_len, char* resp_buf, uint32_t resp_len);

  // NIC lists and states.
  void UpdateNics(uint16_t new_port, const std::list<NicAddress>& nics, std::set<const NicAddress*>& changed);
  void UpdateNicsStatus(const NicAddress& nic, uint32_t state);
  // With several channels, the local addresses marked unreachable towards
  // `peer` are left out and, when `marked` is given, put there.
  std::list<const NicAddress*> FindGoodLocalNics(const NicAddress& peer, bool multi_channel,
                                                 std::list<const NicAddress*>* marked = nullptr);
  std::set<std::string> GetUpRdmaCidr();
  uint32_t DetectPeerNicStatus(const NicAddress& peer);
  bool GetFirstPeerName(NicAddrType kind, std::string* out_name, bool* has_time);
  uint32_t InvalidateAllNicsErrStreams(const SimpleNicAddressSet& local_err, const SimpleNicAddressSet& peer_err);
  uint32_t DisconnAndResetNicsErrStreams(const SimpleNicAddressSet& local_err,
                                         const SimpleNicAddressSet& peer_err) {
    return InvalidateAllNicsErrStreams(local_err, peer_err);
  }
  uint32_t InvalidateSameAddrSocketStreams(IpAddr local, IpAddr peer, NicAddrType kind);

  uint16_t port();
  void set_rdma_allowed(bool on) { rdma_allowed_.store(on); }
  bool rdma_allowed() const { return rdma_allowed_.load(); }
  void set_direct(bool on) { direct_.store(on); }
  bool direct() const { return direct_.load(); }
  const std::string& local_name() const { return local_name_; }
  ConnPoolOwner& owner() const { return owner_; }
  uint32_t estab_conns();
  uint32_t avail_conns();
  size_t num_socks();
  const NodeConnPoolErrorState& error_state() const { return error_state_; }

  static void BindToLocalNic(Socket* sock, const NicAddress* local);
  // One request on a socket the caller holds and up to 3 s for any answer;
  // true when one came (its opcode in *answer_op when given). Without both
  // buffers, or when the request does not fit `bufin`, the request and the
  // answer go through buffers of their own. Socket failures are logged and
  // answer false; the socket stays with the caller.
  static bool SendReqSpecifySock(const NetMessage& msg, Socket* sock, char* bufin, uint32_t lenin, char* bufout,
                                 uint32_t lenout, uint16_t* answer_op = nullptr);

 protected:
  // Opens one connection over `peer` (from `local`, null for any) and runs
  // the channel set-up; null on failure (already handled and logged).
  PooledSocket* DoConnect(const NicAddress& peer, const NicAddress* local, int port, bool first,
                          const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                          const std::shared_ptr<PeerNicList>& snapshot);
  void ApplySocketOptionsPreConnect(StandardSocket* sock);
  void ApplySocketOptionsConnected(StandardSocket* sock);
  void AuthChannel(Socket* sock);
  void MakeChannelIndirect(Socket* sock);
  void SetPeerInfo(Socket* sock, const ConnPoolOwner* local_node);
  void HandleConnException(const NicAddress& peer, const NicAddress* local, int port,
                           const std::shared_ptr<PeerNicList>& snapshot, Socket* sock, const SocketException& e,
                           bool tcp_too);
  // The probe's request and answer over a connected socket (3000 ms).
  bool ProbeExchange(Socket* sock, char* req_buf, uint32_t req_len, char* resp_buf, uint32_t resp_len);
  bool ProbeSupported() const;
  // Marks the TCP twin of an RDMA pair in `list` (rule for tcp_too).
  void MarkTcpTwin(PeerNicList& list, const NicAddress& peer, const NicAddress* local);
  const NicAddress* FindLocalTcpTwin(const NicAddress* local) const;
  int64_t AgeMs(const PooledSocket* s) const;
  // The destructor's end of the special streams.
  void CloseAllSpecialStreams();
  // Closes one special stream that has left its list.
  void CloseSpecialStream(Socket* sock);

  ConnPoolOwner& owner_;
  std::shared_ptr<PeerNicList> peer_nics_;
  std::atomic<PeerNicList*> cur_peer_nics_{nullptr};
  std::list<PooledSocket*> socks_;
  std::map<std::string, std::list<Socket*>> special_streams_;
  uint16_t port_ = 0;
  std::atomic<bool> rdma_allowed_{false};
  std::string local_name_;
  uint32_t avail_conns_ = 0;
  uint32_t estab_conns_ = 0;
  uint32_t max_conn_ = 0;
  std::atomic<bool> direct_{true};
  // Set once by CloseForStop, under `mutex_`.
  bool closed_ = false;
  NodeConnPoolErrorState error_state_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::shared_ptr<std::list<NicAddress>> local_nics_;
};
