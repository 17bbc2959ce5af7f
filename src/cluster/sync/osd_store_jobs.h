// The osd store's timer jobs: the standby tick 5 s after the start and then
// every 5 s; the capacity figures 1 s after the start and then 5 s after each
// run, with the full ratios read from the configuration at every run; the
// open new-osd checks (a group peer still to answer) 1 s after the start
// and then 1 s after each pass; and, given a detector queue, the first
// file-system pass on it 30 s after the start (`fs_detect_ms` when not 0),
// the later ones on `timer` 30 s after the end of each pass. The store, the
// configuration and both queues outlive the jobs (the caller joins the
// queues before it drops the store).
#pragma once

#include <cstdint>
#include <memory>

class Config;
class FileSystemDetector;
class OsdStore;
class TimerQueue;

inline constexpr int kNewOsdRetryPeriodMs = 1000;

// The file-system detector when `detector` was given, else null.
std::unique_ptr<FileSystemDetector> StartOsdStoreJobs(OsdStore& store, const Config& c, TimerQueue& timer,
                                                      TimerQueue* detector, uint32_t fs_detect_ms);
