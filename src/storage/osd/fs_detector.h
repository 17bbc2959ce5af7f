// Probes the file system of every clean, open local osd by a direct write
// and read of one block of its ".detector_dummy" file; an osd whose probe
// fails turns dirty (the mgr is told) and the map downloads are forced. An
// open osd whose directory is lost (gone, unformatted, of another osd, or not
// the directory whose handles the osd store holds), clean or not, also
// carries the record's lost mark, which keeps it dirty until that directory
// is back. One per application; passes run one at a time (each schedules the
// next at its end), so the single probe buffer is never shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class OsdStore;
class TimerQueue;
struct OsdData;

class FileSystemDetector {
 public:
  static constexpr uint32_t kProbeSize = 4096;
  static constexpr int kPeriodMs = 30000;

  // The delays of the running application's passes: the first after the
  // start, each later one after the end of the previous.
  struct Periods {
    int first_ms = kPeriodMs;
    int next_ms = kPeriodMs;
  };

  // `schedule_next` queues the next pass; empty: no next pass.
  FileSystemDetector(OsdStore* store, std::function<void(FileSystemDetector*)> schedule_next);
  FileSystemDetector(const FileSystemDetector&) = delete;
  FileSystemDetector& operator=(const FileSystemDetector&) = delete;

  // The application's detector: the first pass on `first`, every later one
  // on `next`, until `next` stops. Both queues outlive the passes they run
  // (the application joins them before it drops the detector).
  static std::unique_ptr<FileSystemDetector> StartOnTimerQueues(OsdStore* store, TimerQueue& first,
                                                                TimerQueue& next, Periods periods);

  // One pass over all local osds, then the next one is scheduled.
  static void Detect(FileSystemDetector* detector);
  // 0 when the probe succeeded or the osd has no record, else the errno of the failed step.
  int DetectOneOsd(uint16_t osd);
  void ProcessOsdDetectFailed(uint16_t osd);
  // Why the osd's directory counts as lost, empty while it is there: the
  // path is a directory with "format", its "osdid" names this osd, and its
  // "chunks" is the directory the record holds open.
  std::string LostReason(uint16_t osd, const std::string& path);

 private:
  void Pass();
  // Whether the unmarked osd's directory is lost; if so, logs why and sets the mark.
  bool MarkIfLost(uint16_t osd, OsdData& d);
  void PassOverLostOsd(uint16_t osd, OsdData& d, uint32_t state);

  struct FreeAligned {
    void operator()(void* p) const;
  };
  OsdStore* store_;
  std::function<void(FileSystemDetector*)> schedule_next_;
  std::unique_ptr<void, FreeAligned> buffer_;
};
