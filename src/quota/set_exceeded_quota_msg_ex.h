// Handler of the mgr's exceeded-quota notice (2077): replaces one set of
// every local osd of the named pool. Runs on a worker; the environment is
// lent by the application, whose objects outlive every handler.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "common/process_registry.h"
#include "net/message/catalogue/quota_msgs.h"
#include "quota/exceeded_quota_per_osd.h"

class Pool;

struct SetExceededQuotaEnv {
  ExceededQuotaPerOsd* stores = nullptr;
  std::function<std::shared_ptr<Pool>(uint16_t pool_id)> get_pool;
  // The ids of all local osds, ascending, copied under the osd store's lock.
  std::function<std::list<uint16_t>()> local_osds;
  // When set: whether the requester is a known mgr node. The notice lifts or
  // sets write blocks, so only the mgr may send it; others get 24.
  std::function<bool(const NetMessage::RespCtx&)> from_mgr;

  // The one the App lent (ProcessRegistry::exceeded_quota); null without
  // one, and the notice is then answered 1.
  static const SetExceededQuotaEnv* Current() {
    return ProcessRegistry::Get().exceeded_quota.load(std::memory_order_acquire);
  }
};

class SetExceededQuotaMsgEx : public SetExceededQuotaMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The handler's work without the answer: 0, 1, 15 or 30.
  static int32_t Apply(const SetExceededQuotaEnv& env, const SetExceededQuotaMsg& msg, const std::string& peer);
};
