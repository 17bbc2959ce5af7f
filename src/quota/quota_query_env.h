// What the mgr's usage queries (2097 and 2125) need of the application: the
// local osds' quota devices, the group maps, the sender checks and the
// request to a mirror slave. Filled once at start-up and lent before any
// worker runs; the functions read their objects under those objects' own
// locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/process_registry.h"
#include "common/quota_block_device.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/quota_info_msgs.h"

struct QuotaQueryEnv {
  // Copies of every local osd's device, and of one osd's (none when not local).
  std::function<std::map<uint16_t, QuotaBlockDevice>()> all_devices;
  std::function<std::optional<QuotaBlockDevice>(uint16_t osd)> device_of;
  std::function<QuotaInodeSupport()> inode_support;
  // Whether the requester is a known mgr node, and whether it is the node
  // that the osd map gives for `osd`.
  std::function<bool(const NetMessage::RespCtx&)> from_mgr;
  std::function<bool(const NetMessage::RespCtx&, uint16_t osd)> from_node_of_osd;
  // Group id -> osd, 0 when the group is not mapped: a mirror group's master
  // (or slave), a standby group's master, an erasure-coded group's master.
  std::function<uint16_t(uint16_t group, bool slave)> mirror_osd;
  std::function<uint16_t(uint16_t group)> standby_master;
  std::function<uint16_t(uint16_t group)> ec_master;
  // Sends `req` to the slave osd of mirror group `group`; 0 with the
  // decoded answer in *resp, else the failure.
  std::function<ZarnErr(uint16_t group, GetProjectQuotaDataMsg& req,
                        std::unique_ptr<GetProjectQuotaDataRespMsg>* resp)>
      ask_mirror_slave;
  // The most ids one 2097 asks about (0: the default).
  std::atomic<uint32_t> max_ids{kDefaultMaxIds};

  static constexpr uint32_t kDefaultMaxIds = 65536;

  // The one the App lent (ProcessRegistry::quota_queries); null without one.
  static const QuotaQueryEnv* Current() {
    return ProcessRegistry::Get().quota_queries.load(std::memory_order_acquire);
  }
};
