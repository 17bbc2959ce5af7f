// The multi-network sender's work: one request for one local network, counted
// by the queue under the combined key of network id and opcode, so that
// CanAddWork(network, opcode) can refuse a second one while one is queued or
// served. Built by the sender's thread, then owned by the queue as any work.
#pragma once

#include <cstdint>
#include <functional>

#include "common/multi_work_queue.h"
#include "common/work.h"

namespace mc {

class SpecialWork : public Work {
 public:
  using Job = std::function<void(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout)>;

  // The key is computed here; an invalid pair is logged by CombineIDs and
  // counted under -1.
  SpecialWork(int network_id, Job job, int opcode = kDefaultOpcode)
      : cidr_id_(CombineIDs(network_id, opcode)), job_(std::move(job)) {}

  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override {
    if (job_) job_(bufin, lenin, bufout, lenout);
  }
  int GetCidrId() override { return cidr_id_; }

  static constexpr int kDefaultOpcode = 1057;

 private:
  const int cidr_id_;
  Job job_;
};

}  // namespace mc
