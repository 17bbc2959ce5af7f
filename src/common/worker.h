// A thread bound to one MultiWorkQueue: owns the buffers works run in, takes
// one work at a time, runs it, accounts for it and destroys it until told to
// stop. Created and started by the app (which owns and joins it); the pool
// adjustment may call FinishAndTerminal/ResumeFinishAndTerminal from another
// thread. Everything else is used by the worker's own thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/high_resolution_stats.h"
#include "common/personal_work_queue.h"
#include "common/thread.h"
#include "common/work_info.h"

class MultiWorkQueue;

// 0: direct and personal works only; 1: personal, direct and indirect works.
enum QueueWorkType : uint32_t {
  QueueWorkType_Direct = 0,
  QueueWorkType_General = 1,
};

// Buffer lengths of a worker, filled by its creator from the configuration
// (`worker_bufsize` for input and output, `worker_extra_bufsize` or 0).
struct WorkerBufSizes {
  uint64_t bufin_len = 4 * 1024 * 1024;
  uint64_t bufout_len = 4 * 1024 * 1024;
  uint64_t extra_buf_len = 0;
};

class Worker : public Thread {
 public:
  Worker(std::string name, std::weak_ptr<MultiWorkQueue> queue, QueueWorkType work_type,
         WorkerBufSizes sizes = {});
  ~Worker() override;

  // Asks the worker to stop after its current work; true when this call set
  // the request. Does not wake an idle worker: the caller adds a DummyWork.
  bool FinishAndTerminal();
  // Withdraws that request; true when this call cleared it.
  bool ResumeFinishAndTerminal();

  // Whether a finish request is pending (the thread may still run).
  bool IsFinishing() const { return finish_.load(); }

  PersonalWorkQueue* personal_works() { return &personal_works_; }
  // The queue this worker serves; fixed at construction.
  const std::weak_ptr<MultiWorkQueue>& queue() const { return queue_; }
  const std::shared_ptr<WorkInfo>& work_info() const { return work_info_; }
  int index() const { return index_; }
  void set_index(int index) { index_ = index; }
  QueueWorkType work_type() const { return work_type_; }
  // Exceptions that left a work's Process; each was logged and the work dropped.
  uint64_t nr_failed_works() const { return nr_failed_works_.load(std::memory_order_relaxed); }
  uint64_t nr_done_works() const { return nr_done_works_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;
  // Page-aligned allocation of one buffer; null on failure. A seam for tests;
  // what it returns is given back with FreeBuffer.
  virtual char* AllocBuffer(uint64_t len);

 private:
  // Allocates the three buffers; throws ModuleInitException when one of the
  // non-zero lengths cannot be had, so that no work ever sees a null buffer.
  void InitBuffers();
  static void FreeBuffer(char* buf, uint64_t len);
  void RunLoop();
  void RunOne(Work* w);

  uint64_t bufin_len_;
  char* bufin_ = nullptr;
  uint64_t bufout_len_;
  char* bufout_ = nullptr;
  uint64_t extra_buf_len_;
  char* extra_buf_ = nullptr;
  std::weak_ptr<MultiWorkQueue> queue_;
  QueueWorkType work_type_;
  PersonalWorkQueue personal_works_;
  std::shared_ptr<WorkInfo> work_info_;
  HighResolutionCidrStatsMap cidr_stats_;
  int index_ = -1;
  std::atomic<bool> finish_{false};
  std::atomic<uint64_t> nr_failed_works_{0};
  std::atomic<uint64_t> nr_done_works_{0};
};
