// The ibvsock_ layer: RDMA connections as plain functions over one IBVSocket
// record per connection or listening endpoint. Connection set-up and the
// device registry live in ibvsock_conn.cc, two-sided transfers and credits in
// ibvsock_data.cc, one-sided transfers in ibvsock_rdma.cc. Nothing here
// throws: results are codes (byte counts, -1, -70 broken, -110 time-out) and
// log lines. A connection is used by its one owner thread; the accept thread
// may only break it (err_state, queue pair to error) while the owner waits.
// Every verbs and connection-manager call goes through Verbs().
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "net/sock/verbs_api.h"

// The buffer geometry of one connection.
struct IBVCommConfig {
  uint32_t buf_num = 0;
  uint32_t buf_size = 0;
};

// The connection private data, exactly 36 bytes in host byte order:
// tag "quelvit\0", version 1, the sender's control word address and key,
// and its geometry.
#pragma pack(push, 1)
struct IBVCommDest {
  char tag[8];
  uint64_t version;
  uint64_t control_addr;
  uint32_t rkey;
  uint32_t buf_num;
  uint32_t buf_size;
};
#pragma pack(pop)
static_assert(sizeof(IBVCommDest) == 36, "the private data is 36 bytes on the wire");

// One device of the process-wide registry: its shared protection domain.
struct RdmaDev {
  ibv_context* verbs = nullptr;
  ibv_pd* pd = nullptr;
  uint32_t ref_count = 0;
};

// A received message that the caller consumes piecewise.
struct IBVIncompleteRecv {
  bool available = false;
  uint32_t consumed = 0;
  ibv_wc wc{};
};

// Local buffers registered for the one-sided operations, keyed by start; an
// entry covers [start, start + len). Registered with local access only: the
// peer never learns these keys.
struct IBVWorkerMr {
  uint64_t len = 0;
  ibv_mr* mr = nullptr;
};
using IBVWorkerMrMap = std::map<uintptr_t, IBVWorkerMr>;

struct IBVCommContext {
  RdmaDev* dev = nullptr;
  ibv_context* verbs = nullptr;
  ibv_pd* pd = nullptr;
  ibv_mr* recvMR = nullptr;
  ibv_mr* sendMR = nullptr;
  ibv_mr* controlMR = nullptr;
  ibv_mr* controlResetMR = nullptr;
  ibv_comp_channel* compChannel = nullptr;
  uint32_t recv_events_unacked = 0;
  ibv_comp_channel* send_comp_channel = nullptr;
  uint32_t send_events_unacked = 0;
  ibv_cq* recvCQ = nullptr;
  ibv_cq* sendCQ = nullptr;
  ibv_qp* qp = nullptr;
  std::shared_mutex qp_lock;
  uint32_t buf_num = 0;
  uint32_t buf_size = 0;
  uint32_t parity_buf_size = 0;
  char* recv_buf = nullptr;
  char** recv_bufs = nullptr;
  char* parity_buf = nullptr;
  char* send_buf = nullptr;
  char** send_bufs = nullptr;
  alignas(8) uint64_t control_word = 0;
  alignas(8) uint64_t control_reset_word = 0;
  int32_t recv_bufs_left = 0;
  int32_t send_bufs_left = 0;
  IBVIncompleteRecv incomplete_recv;
  // Bytes a zero-copy receive took past the wanted ones (the next request's
  // header behind the last data), copied out of the buffer it handed out,
  // which its holder may use whole: the next receive delivers them before
  // any new message. Two stores, so that a hand-out from one stays intact
  // while the same receive fills the other.
  std::vector<char> carry[2];
  uint32_t carry_len = 0;
  uint32_t carry_at = 0;
  uint32_t carry_cur = 0;
  uint32_t pending_sends = 0;
  iovec* zcopy_iovs = nullptr;
  uint32_t* zcopy_indices = nullptr;
  uint32_t zcopy_count = 0;
  bool zcopy_enabled = false;
  std::atomic<uint64_t> rdma_wr_id{1024};
  std::shared_mutex* rdma_lock = nullptr;
  std::unordered_map<uint64_t, int>* completion_map = nullptr;
  // Guarded by workerMR_lock: the owner uses it, and a buffer's owner on
  // another thread may drop entries before it frees the buffer.
  IBVWorkerMrMap* workerMR = nullptr;
  std::mutex workerMR_lock;
};

struct IBVSocket {
  rdma_event_channel* cm_channel = nullptr;
  rdma_cm_id* cm_id = nullptr;
  IBVCommDest local_dest{};
  IBVCommDest* remote_dest = nullptr;
  IBVCommContext* comm_ctx = nullptr;
  int epoll_fd = -1;
  bool send_notify_mode = false;
  bool timeout_log = false;
  uint64_t submit_size_kb = 0;
  uint32_t timeout_ms = 0;
  bool sock_valid = false;
  // Set by the owner, and by the accept thread on a disconnect event.
  std::atomic<int32_t> err_state{0};
  std::deque<rdma_cm_event*>* delayed_events = nullptr;
  uint8_t type_of_service = 0;
  // Accepted connections: handed to an owner by ibvsock_accept, so the
  // listener no longer destroys it on a late event.
  bool handed_out = false;
  // Connection probes, and one-sided chains and requests posted on this
  // socket (tests count them).
  uint64_t probe_count = 0;
  uint64_t rdma_chains = 0;
  uint64_t rdma_requests = 0;
};

// Set-up.
IBVSocket* ibvsock_construct();
bool ibvsock_get_sock_valid(IBVSocket* s);
void ibvsock_destruct(IBVSocket* s);
bool ibvsock_bind_to_addr(IBVSocket* s, in_addr_t ipv4, uint16_t port);
bool ibvsock_bind(IBVSocket* s, uint16_t port);
bool ibvsock_listen(IBVSocket* s);
// 0 failure, 1 nothing to hand out this time, 2 a connection was handed out.
int ibvsock_accept(IBVSocket* s, IBVSocket** out, struct sockaddr* peer, uint32_t* peer_len);
bool ibvsock_chk_delayed_events(IBVSocket* s);
// 0 connected, 9 rejected by the peer, 99 any other failure.
int ibvsock_conn_by_ip(IBVSocket* s, const in_addr* ipv4, uint16_t port, IBVCommConfig* cfg, int timeout_ms);
bool ibvsock_conn_by_name(IBVSocket* s, const char* host, uint16_t port, IBVCommConfig* cfg, int timeout_ms);
void ibvsock_set_zcopy_flag(IBVSocket* s, const IBVCommConfig* local);
bool ibvsock_shutdown(IBVSocket* s);
int ibvsock_get_recv_completion_fd(IBVSocket* s);
int ibvsock_get_conn_manager_fd(IBVSocket* s);
void ibvsock_set_type_of_service(IBVSocket* s, uint8_t tos);
void ibvsock_set_send_notify_mode(IBVSocket* s, bool on);
void ibvsock_set_timeout_log(IBVSocket* s, bool on);
bool ibvsock_rdma_devs_exist();
bool ibvsock_fork_init_once();
bool is_hca_state_up(ibv_context* verbs);
bool is_hca_link_layer_eth(ibv_context* verbs);

// Two-sided transfers.
int64_t ibvsock_send(IBVSocket* s, const void* buf, uint64_t len, int flags);
int64_t ibvsock_zcopy_send(IBVSocket* s, const void* buf, uint64_t len, int flags, void* mem_ctx);
int64_t ibvsock_recvT(IBVSocket* s, void* buf, uint64_t len, int flags, int timeout_ms);
int64_t ibvsock_recv(IBVSocket* s, void* buf, uint64_t len, int flags);
int64_t ibvsock_zcopy_recvT(IBVSocket* s, iovec** out, uint64_t len, int flags, int timeout_ms);
int ibvsock_zcopy_post_recvs(IBVSocket* s);
void ibvsock_recv_buf_info(IBVSocket* s, uint32_t* buf_num, uint32_t* buf_size);
void* ibvsock_get_mem_ctx(IBVSocket* s);
void ibvssock_get_parity_buf_info(IBVSocket* s, char** buf, uint32_t* size);
int ibvsock_nonblock_recv_check(IBVSocket* s);
int ibvsock_check_conn(IBVSocket* s);

// One-sided transfers (0 or -1; err_state is neither read nor set).
// Entry counts above kIbvMaxEntries are refused before anything is posted.
constexpr uint32_t kIbvMaxEntries = 257;
int ibvsock_read(IBVSocket* s, const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                 uint64_t rkey);
int ibvsock_write(IBVSocket* s, const void* region, const void* local, uint64_t len, uint32_t lkey,
                  uint64_t raddr, uint64_t rkey);
int ibvsock_readv(IBVSocket* s, const char* region, uint32_t count, const uint64_t* local_addrs,
                  const uint64_t* lens, uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey);
int ibvsock_writev(IBVSocket* s, const char* region, uint32_t count, const uint64_t* local_addrs,
                   const uint64_t* lens, uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey);
// Drops every cached registration overlapping [start, start + len) on every
// live connection (the buffer's owner is about to free it).
void ibvsock_forget_buffer(const void* start, uint64_t len);

// Test views of the process-wide state.
size_t ibvsock_dev_map_size();
uint32_t ibvsock_dev_ref_count(ibv_context* verbs);
