// The side of the application that the dynamic configuration job
// (CoreSync::DownloadAndApplyDynamicConfig) runs on: the timer queue its next
// run goes on, and one run of the application's cycle. Called on that
// queue's thread.
#pragma once

class TimerQueue;

class DynamicConfigHost {
 public:
  virtual ~DynamicConfigHost() = default;
  // Null, or a queue that is terminating: the job is not queued again.
  virtual TimerQueue* GetConfigQueue() = 0;
  virtual void DownloadAndApplyDynamicConfig() = 0;
};
