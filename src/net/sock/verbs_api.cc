#include "net/sock/verbs_api.h"

#include <cstdlib>
#include <functional>

namespace {

// The libraries' inline calls, given an address of their own.
int PollCq(ibv_cq* cq, int n, ibv_wc* wc) { return ibv_poll_cq(cq, n, wc); }
int ReqNotifyCq(ibv_cq* cq, int solicited_only) { return ibv_req_notify_cq(cq, solicited_only); }
int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad) { return ibv_post_recv(qp, wr, bad); }
int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) { return ibv_post_send(qp, wr, bad); }
int QueryPort(ibv_context* ctx, uint8_t port, ibv_port_attr* attr) { return ibv_query_port(ctx, port, attr); }
ibv_mr* RegMr(ibv_pd* pd, void* addr, size_t len, int access) { return ibv_reg_mr(pd, addr, len, access); }

const VerbsApi kReal = {
    "real",
    ::ibv_fork_init,
    ::ibv_get_device_list,
    ::ibv_free_device_list,
    ::ibv_get_device_name,
    ::ibv_open_device,
    ::ibv_close_device,
    QueryPort,
    ::ibv_alloc_pd,
    ::ibv_dealloc_pd,
    RegMr,
    ::ibv_dereg_mr,
    ::ibv_create_comp_channel,
    ::ibv_destroy_comp_channel,
    ::ibv_create_cq,
    ::ibv_destroy_cq,
    ReqNotifyCq,
    PollCq,
    ::ibv_get_cq_event,
    ::ibv_ack_cq_events,
    ::ibv_modify_qp,
    ::ibv_query_qp,
    PostRecv,
    PostSend,
    ::rdma_create_event_channel,
    ::rdma_destroy_event_channel,
    ::rdma_create_id,
    ::rdma_destroy_id,
    ::rdma_bind_addr,
    ::rdma_listen,
    ::rdma_resolve_addr,
    ::rdma_resolve_route,
    ::rdma_set_option,
    ::rdma_connect,
    ::rdma_accept,
    ::rdma_reject,
    ::rdma_disconnect,
    ::rdma_create_qp,
    ::rdma_destroy_qp,
    ::rdma_get_cm_event,
    ::rdma_ack_cm_event,
    ::rdma_event_str,
};

}  // namespace

const VerbsApi& RealVerbs() { return kReal; }

const VerbsApi& Verbs() {
  static const VerbsApi& chosen =
      [] {
        const char* dir = std::getenv("ZARN_RDMA_LOOPBACK");
        return dir != nullptr && *dir != '\0' ? std::ref(LoopbackVerbs()) : std::ref(RealVerbs());
      }()
          .get();
  return chosen;
}
