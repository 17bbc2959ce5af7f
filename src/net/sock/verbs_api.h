// The one road from the RDMA socket layer to libibverbs and librdmacm: a
// table with exactly the calls the layer makes, under the libraries' own
// names and types. The real table calls the libraries and is the default.
// The loopback table is this project's own stand-in for machines without
// RDMA hardware; only the test-only environment setting ZARN_RDMA_LOOPBACK
// (a rendezvous directory shared by the processes of one test) selects it.
// Nothing else chooses a table, so a production daemon always talks to the
// real libraries.
#pragma once

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

struct VerbsApi {
  const char* name;  // "real" or "loopback"

  // Devices and ports.
  int (*ibv_fork_init)();
  ibv_device** (*ibv_get_device_list)(int* num);
  void (*ibv_free_device_list)(ibv_device** list);
  const char* (*ibv_get_device_name)(ibv_device* dev);
  ibv_context* (*ibv_open_device)(ibv_device* dev);
  int (*ibv_close_device)(ibv_context* ctx);
  int (*ibv_query_port)(ibv_context* ctx, uint8_t port, ibv_port_attr* attr);

  // Protection domains and memory regions.
  ibv_pd* (*ibv_alloc_pd)(ibv_context* ctx);
  int (*ibv_dealloc_pd)(ibv_pd* pd);
  ibv_mr* (*ibv_reg_mr)(ibv_pd* pd, void* addr, size_t len, int access);
  int (*ibv_dereg_mr)(ibv_mr* mr);

  // Completion channels and queues (the libraries' inline calls included).
  ibv_comp_channel* (*ibv_create_comp_channel)(ibv_context* ctx);
  int (*ibv_destroy_comp_channel)(ibv_comp_channel* ch);
  ibv_cq* (*ibv_create_cq)(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* ch, int comp_vector);
  int (*ibv_destroy_cq)(ibv_cq* cq);
  int (*ibv_req_notify_cq)(ibv_cq* cq, int solicited_only);
  int (*ibv_poll_cq)(ibv_cq* cq, int num_entries, ibv_wc* wc);
  int (*ibv_get_cq_event)(ibv_comp_channel* ch, ibv_cq** cq, void** cq_context);
  void (*ibv_ack_cq_events)(ibv_cq* cq, unsigned int nevents);

  // Queue pairs and work requests.
  int (*ibv_modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int mask);
  int (*ibv_query_qp)(ibv_qp* qp, ibv_qp_attr* attr, int mask, ibv_qp_init_attr* init);
  int (*ibv_post_recv)(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad);
  int (*ibv_post_send)(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad);

  // The connection manager.
  rdma_event_channel* (*rdma_create_event_channel)();
  void (*rdma_destroy_event_channel)(rdma_event_channel* ch);
  int (*rdma_create_id)(rdma_event_channel* ch, rdma_cm_id** id, void* context, rdma_port_space ps);
  int (*rdma_destroy_id)(rdma_cm_id* id);
  int (*rdma_bind_addr)(rdma_cm_id* id, sockaddr* addr);
  int (*rdma_listen)(rdma_cm_id* id, int backlog);
  int (*rdma_resolve_addr)(rdma_cm_id* id, sockaddr* src, sockaddr* dst, int timeout_ms);
  int (*rdma_resolve_route)(rdma_cm_id* id, int timeout_ms);
  int (*rdma_set_option)(rdma_cm_id* id, int level, int optname, void* optval, size_t optlen);
  int (*rdma_connect)(rdma_cm_id* id, rdma_conn_param* param);
  int (*rdma_accept)(rdma_cm_id* id, rdma_conn_param* param);
  int (*rdma_reject)(rdma_cm_id* id, const void* private_data, uint8_t private_data_len);
  int (*rdma_disconnect)(rdma_cm_id* id);
  int (*rdma_create_qp)(rdma_cm_id* id, ibv_pd* pd, ibv_qp_init_attr* attr);
  void (*rdma_destroy_qp)(rdma_cm_id* id);
  int (*rdma_get_cm_event)(rdma_event_channel* ch, rdma_cm_event** event);
  int (*rdma_ack_cm_event)(rdma_cm_event* event);
  const char* (*rdma_event_str)(rdma_cm_event_type event);
};

// The table every caller uses: chosen once, at the first call.
const VerbsApi& Verbs();

// The two tables themselves (for the selection and for tests that compare).
const VerbsApi& RealVerbs();
const VerbsApi& LoopbackVerbs();
