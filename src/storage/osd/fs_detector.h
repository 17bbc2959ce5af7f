// Probes the file system of every clean, open local osd by a direct write
// and read of one block of its ".detector_dummy" file; an osd whose probe
// fails turns dirty (the mgr is told) and the map downloads are forced. One
// per application; passes run one at a time (each schedules the next at its
// end), so the single probe buffer is never shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class OsdStore;

class FileSystemDetector {
 public:
  static constexpr uint32_t kProbeSize = 4096;
  static constexpr int kPeriodMs = 30000;

  // `schedule_next` queues the next pass (the application's main timer
  // queue, kPeriodMs later); empty: no next pass.
  FileSystemDetector(OsdStore* store, std::function<void(FileSystemDetector*)> schedule_next);
  FileSystemDetector(const FileSystemDetector&) = delete;
  FileSystemDetector& operator=(const FileSystemDetector&) = delete;

  // One pass over all local osds, then the next one is scheduled.
  static void Detect(FileSystemDetector* detector);
  // 0 when the probe succeeded or the osd has no record, else the errno of the failed step.
  int DetectOneOsd(uint16_t osd);
  void ProcessOsdDetectFailed(uint16_t osd);

 private:
  void Pass();

  struct FreeAligned {
    void operator()(void* p) const;
  };
  OsdStore* store_;
  std::function<void(FileSystemDetector*)> schedule_next_;
  std::unique_ptr<void, FreeAligned> buffer_;
};
