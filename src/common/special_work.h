// The multi-network sender's work: one request for one local network, counted
// by the queue under the combined key of network id and opcode, so that
// CanAddWork(network, opcode) can refuse a second one while one is queued or
// served. Built by the sender's thread, then owned by the queue as any work.
// With a queue and a `finish` step, the work ends its worker's busy count
// on that queue before `finish` tells the sender it is done, so a sender
// that sends again at once is not refused for a worker that has finished.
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
  SpecialWork(int network_id, Job job, MultiWorkQueue* queue, std::function<void()> finish,
              int opcode = kDefaultOpcode)
      : cidr_id_(CombineIDs(network_id, opcode)),
        job_(std::move(job)),
        queue_(queue),
        finish_(std::move(finish)) {}

  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override {
    try {
      if (job_) job_(bufin, lenin, bufout, lenout);
    } catch (...) {
      End();
      throw;
    }
    End();
  }
  int GetCidrId() override { return released_ ? MultiWorkQueue::kBusyReleased : cidr_id_; }

  static constexpr int kDefaultOpcode = 1057;

 private:
  void End() {
    if (queue_ != nullptr) {
      queue_->EndBusy(cidr_id_);
      released_ = true;
    }
    if (finish_) finish_();
  }

  const int cidr_id_;
  Job job_;
  MultiWorkQueue* queue_ = nullptr;
  std::function<void()> finish_;
  bool released_ = false;
};

}  // namespace mc
