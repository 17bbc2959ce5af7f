#include "net/server/transport_settings.h"

#include <algorithm>

#include "common/config/config.h"
#include "common/work_settings.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"

UdpServerSettings UdpServerSettingsOf(const Config& c) {
  UdpServerSettings s;
  s.enable_multi_channel = c.enable_multi_channel.Val();
  s.tcp_buf_size = c.tcp_buf_size.Val();
  return s;
}

void ApplyTransportSettings(const Config& c, uint32_t rdma_credit_wait_ms, SockSettings& sock,
                            ConnPoolSettings& pool, WorkSettings& work) {
  sock.timeout_sock_conn_ms.store(c.timeout_sock_conn_ms.Val());
  sock.tcp_keep_idle_secs.store(c.tcp_keep_idle_secs.Val());
  sock.tcp_keep_interval_secs.store(c.tcp_keep_interval_secs.Val());
  sock.tcp_keep_count.store(c.tcp_keep_count.Val());
  sock.rdma_timeout_ms.store(std::max(c.rdma_timeout_ms.Val(), 1u));
  sock.rdma_conn_timeout_ms.store(c.rdma_conn_timeout_ms.Val());
  sock.rdma_submit_size_kb.store(c.rdma_submit_size_kb.Val());
  sock.rdma_buf_num.store(c.rdma_buf_num.Val());
  sock.rdma_buf_size.store(c.rdma_buf_size.Val());
  if (rdma_credit_wait_ms != 0) sock.rdma_credit_wait_ms.store(rdma_credit_wait_ms);

  pool.nr_conn_socks_pernode.store(c.nr_conn_socks_pernode.Val());
  pool.conn_fallback_secs.store(c.conn_fallback_secs.Val());
  pool.enable_multi_channel.store(c.enable_multi_channel.Val());
  pool.tcp_buf_size.store(c.tcp_buf_size.Val());
  pool.rdma_buf_num.store(c.rdma_buf_num.Val());
  pool.rdma_buf_size.store(c.rdma_buf_size.Val());
  pool.rdma_tos.store(c.rdma_tos.Val());
  pool.timeout_sock_send.store(c.timeout_sock_send.Val());
  pool.timeout_sock_recv.store(c.timeout_sock_recv.Val());
  // Outgoing pool connections authenticate with the same value the
  // listeners demand of incoming ones.
  pool.conn_auth_value.store(c.conn_auth_hash);

  work.queue_threshold_ms.store(c.queue_threshold_ms.Val());
  work.calc_threshold_ms.store(c.calc_threshold_ms.Val());
  work.resync_oplog_delay_ignore_readonly_io.store(c.resync_oplog_delay_ignore_readonly_io.Val());
}
