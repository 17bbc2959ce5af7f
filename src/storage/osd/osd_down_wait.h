// The start-up wait of masters that were not shut down cleanly: while an
// osd's wait runs, the resync decision keeps it dirty and its state changes
// go to the mgr at once. The length is read from the two dynamic settings at
// every check, so a changed setting applies to waits already running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

class OsdDownWait {
 public:
  struct Settings {
    std::function<unsigned()> interval_update_osd_states = [] { return 0u; };
    std::function<unsigned()> osd_down_timeout_sec = [] { return 30u; };
    // Milliseconds of the coarse monotonic clock; tests give their own.
    std::function<uint64_t()> now_ms;
  };

  OsdDownWait();
  explicit OsdDownWait(Settings settings);

  // Length of the wait in milliseconds (32-bit unsigned arithmetic).
  uint32_t WaitMs() const;
  // Starts (or restarts) the osd's wait now.
  void Start(uint16_t osd);
  // True while the osd's wait runs; a passed wait is forgotten.
  bool OsdHasTimeout(uint16_t osd);
  // Whether any osd has a wait entry (passed or not).
  bool AnyWaiting();

 private:
  uint64_t NowMs() const;

  Settings settings_;
  std::shared_mutex lock_;
  std::map<uint16_t, uint64_t> startTimes_;
};
