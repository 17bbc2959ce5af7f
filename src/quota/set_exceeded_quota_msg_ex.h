// Handler of the mgr's exceeded-quota notice (2077): replaces one set of
// every local osd of the named pool. Runs on a worker; the environment's
// objects are the application's and outlive every handler.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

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
};

class SetExceededQuotaMsgEx : public SetExceededQuotaMsg {
 public:
  // Set once at start-up, before any worker runs.
  static void SetEnv(const SetExceededQuotaEnv* env) { env_ = env; }
  bool Process(RespCtx& ctx) override;
  // The handler's work without the answer: 0, 1, 15 or 30.
  static int32_t Apply(const SetExceededQuotaEnv& env, const SetExceededQuotaMsg& msg, const std::string& peer);

 private:
  static const SetExceededQuotaEnv* env_;
};
