// Internal steps of the ibvsock_ layer shared by its three source files.
// Not for use outside src/net/sock.
#pragma once

#include <cstdint>
#include <string>

#include "net/sock/ibvsock.h"

// Work-request identifiers below the one-sided range.
constexpr uint64_t kIbvWrControlWrite = 3;
constexpr uint64_t kIbvWrProbeRead = 4;
// Send-queue room beyond the buffers: a chain of one-sided requests and the
// control requests.
constexpr uint32_t kIbvSendQueueExtra = 66;
constexpr uint32_t kIbvMaxChain = 65;
constexpr int kIbvEcomm = -70;
constexpr int kIbvTimedOut = -110;

const VerbsApi& V();

// A signalled work request carrying the one scatter element `sge`.
inline ibv_send_wr __ibvsock_signaled_wr(uint64_t wr_id, ibv_sge* sge, ibv_wr_opcode op) {
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = sge;
  wr.num_sge = 1;
  wr.opcode = op;
  wr.send_flags = IBV_SEND_SIGNALED;
  return wr;
}

// Set-up (ibvsock_conn.cc).
bool __ibvsock_create_comm_ctx(IBVSocket* s, rdma_cm_id* id, IBVCommConfig* cfg);
void __ibvsock_cleanup_comm_ctx(rdma_cm_id* id, IBVCommContext* ctx, int epoll_fd);
void __ibvsock_init_comm_dest(IBVCommContext* ctx, IBVCommDest* out);
IBVCommDest* __ibvsock_parse_comm_dest(const void* data, uint32_t len);
bool __ibvsock_init_epollfd(IBVSocket* s);
bool __ibvsock_disconnect(IBVSocket* s);
void __ibvsock_close(IBVSocket* s);

// Data path (ibvsock_data.cc).
int __ibvsock_post_recv(IBVCommContext* ctx, uint32_t index);
int __ibvsock_post_send(IBVSocket* s, uint32_t slot, uint32_t len);
int __ibvsock_wait4total_send_complete(IBVSocket* s, uint32_t sends, uint32_t writes, uint32_t reads);
int __ibvsock_post_write(IBVSocket* s, const void* buf, uint32_t len, uint32_t lkey);
int __ibvsock_post_read(IBVSocket* s);
const char* __ibvsock_wc_status_str(int status);
// Takes the next send slot, reaping every send when all are in use.
int __ibvsock_take_send_slot(IBVSocket* s, uint32_t* slot);
// Waits for one event on a send completion channel (the one-sided wait and
// the send-completion wait share it): 1 an event was taken, 0 nothing within
// `wait_ms`, -1 failure.
int __ibvsock_wait_send_channel(IBVCommContext* ctx, int wait_ms);

// One-sided transfers (ibvsock_rdma.cc).
void __ibvsock_register_live_ctx(IBVCommContext* ctx);
void __ibvsock_unregister_live_ctx(IBVCommContext* ctx);
// Deregisters every cached region (the context is being cleaned up).
void __ibvsock_drop_worker_mrs(IBVCommContext* ctx);

std::string IbvPeerText(rdma_cm_id* id);
