#include "app/test_intervals.h"

#include <charconv>
#include <cstdlib>

#include "common/logger.h"

TestIntervals TestIntervals::Parse(const std::string& text) {
  TestIntervals out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = item.find('=');
    uint32_t ms = 0;
    bool ok = eq != std::string::npos && eq + 1 < item.size();
    if (ok) {
      auto [p, ec] = std::from_chars(item.data() + eq + 1, item.data() + item.size(), ms);
      ok = ec == std::errc() && p == item.data() + item.size();
    }
    std::string key = ok ? item.substr(0, eq) : "";
    // An interval of 0 means nothing; a speed setting may be switched off.
    if (ms == 0 && key != "listener_read_max" && key != "worker_hold_us" && key != "listener_ring_depth")
      key.clear();
    auto set = [&](SyncTask t) { out.sync[static_cast<size_t>(t)] = ms; };
    if (key == "drop_idle_conns") {
      set(SyncTask::DropIdleConns);
    } else if (key == "mgr_nics") {
      set(SyncTask::MgrNics);
    } else if (key == "nodes") {
      set(SyncTask::MdsNodes);
      set(SyncTask::OssNodes);
    } else if (key == "maps") {
      set(SyncTask::MapDownloads);
    } else if (key == "expiry_first") {
      out.expiry.first_ms = ms;
    } else if (key == "expiry_next") {
      out.expiry.next_ms = ms;
    } else if (key == "ec_word_wait") {
      out.ec_word_wait_ms = ms;
    } else if (key == "aws_reconnect_first") {
      out.aws.reconnect_first_ms = ms;
    } else if (key == "aws_reconnect_next") {
      out.aws.reconnect_next_ms = ms;
    } else if (key == "aws_reconnect_probed") {
      out.aws.reconnect_probed_ms = ms;
    } else if (key == "aws_drop_first") {
      out.aws.drop_idle_first_ms = ms;
    } else if (key == "aws_drop_next") {
      out.aws.drop_idle_next_ms = ms;
    } else if (key == "ec_redo_wait") {
      out.ec_redo_wait_ms = ms;
    } else if (key == "s3ping") {
      out.s3ping_ms = ms;
    } else if (key == "nic_local") {
      out.nic_local_ms = ms;
    } else if (key == "nic_pool") {
      out.nic_pool_ms = ms;
    } else if (key == "nic_tick") {
      out.nic_tick_ms = ms;
    } else if (key == "nic_report") {
      out.nic_report_ms = ms;
    } else if (key == "nic_settle") {
      out.nic_settle_ms = ms;
    } else if (key == "rdma_credit_wait") {
      out.rdma_credit_wait_ms = ms;
    } else if (key == "rdma_idle") {
      out.rdma_idle_ms = ms;
    } else if (key == "fs_detect") {
      out.fs_detect_ms = ms;
    } else if (key == "enospc_wait") {
      out.enospc_wait_ms = ms;
    } else if (key == "mgr_wait") {
      out.mgr_wait_ms = ms;
    } else if (key == "listener_read_max") {
      out.listener_read_max = ms;
    } else if (key == "peer_ask_wait") {
      out.peer_ask_wait_ms = ms;
    } else if (key == "peer_states") {
      out.peer_states_ms = ms;
    } else if (key == "worker_hold_us") {
      out.worker_hold_us = ms;
    } else if (key == "listener_ring_depth") {
      out.listener_ring_depth = ms;
    } else if (!item.empty()) {
      ZLOG_WARN(LogTopic::General, "Ignoring test interval entry={}", item);
    }
  }
  return out;
}

TestIntervals TestIntervals::FromEnv() {
  const char* v = std::getenv(kEnvVar);
  return v == nullptr ? TestIntervals() : Parse(v);
}
