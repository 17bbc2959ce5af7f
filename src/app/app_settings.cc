// The configuration values the lower layers read at each use: socket
// time-outs and keep-alive, the connection pools' limits and time-outs, and
// the work queues' thresholds. Those layers keep their own records of
// atomics, so they need no configuration object; the App fills the records
// on the main thread before the first socket, pool or queue exists.
#include <algorithm>

#include "app/app.h"
#include "app/app_context.h"
#include "app/test_intervals.h"
#include "common/config/config.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"

void App::applyTransportSettings() {
  SockSettings& sock = context_->sock();
  sock.timeout_sock_conn_ms.store(config_->timeout_sock_conn_ms.Val());
  sock.tcp_keep_idle_secs.store(config_->tcp_keep_idle_secs.Val());
  sock.tcp_keep_interval_secs.store(config_->tcp_keep_interval_secs.Val());
  sock.tcp_keep_count.store(config_->tcp_keep_count.Val());
  sock.rdma_timeout_ms.store(std::max(config_->rdma_timeout_ms.Val(), 1u));
  sock.rdma_conn_timeout_ms.store(config_->rdma_conn_timeout_ms.Val());
  sock.rdma_submit_size_kb.store(config_->rdma_submit_size_kb.Val());
  sock.rdma_buf_num.store(config_->rdma_buf_num.Val());
  sock.rdma_buf_size.store(config_->rdma_buf_size.Val());
  if (const uint32_t w = TestIntervals::FromEnv().rdma_credit_wait_ms; w != 0) sock.rdma_credit_wait_ms.store(w);

  ConnPoolSettings& pool = context_->conn_pools().settings;
  pool.nr_conn_socks_pernode.store(config_->nr_conn_socks_pernode.Val());
  pool.conn_fallback_secs.store(config_->conn_fallback_secs.Val());
  pool.enable_multi_channel.store(config_->enable_multi_channel.Val());
  pool.tcp_buf_size.store(config_->tcp_buf_size.Val());
  pool.rdma_buf_num.store(config_->rdma_buf_num.Val());
  pool.rdma_buf_size.store(config_->rdma_buf_size.Val());
  pool.rdma_tos.store(config_->rdma_tos.Val());
  pool.timeout_sock_send.store(config_->timeout_sock_send.Val());
  pool.timeout_sock_recv.store(config_->timeout_sock_recv.Val());
  // Outgoing pool connections authenticate with the same value the
  // listeners demand of incoming ones.
  pool.conn_auth_value.store(config_->conn_auth_hash);

  work_settings_.queue_threshold_ms.store(config_->queue_threshold_ms.Val());
  work_settings_.calc_threshold_ms.store(config_->calc_threshold_ms.Val());
  work_settings_.resync_oplog_delay_ignore_readonly_io.store(
      config_->resync_oplog_delay_ignore_readonly_io.Val());
}
