// Points the process logger at a scratch file for one test and restores the
// previous state afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "support/test_dir.h"

class LogCapture {
 public:
  explicit LogCapture(int level = LogCtx);
  ~LogCapture();

  // Safe while other threads log (the levels are atomics), unlike making or
  // dropping a capture, which swaps the process logger: a capture that
  // threads log into is made before they start and outlives their join.
  void SetLevel(int level) { Logger::logger_->SetAllLogLevels(level); }
  const std::string& path() const { return path_; }
  std::string Text() const;
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  TestDir dir_;
  std::string path_;
  std::unique_ptr<Logger> saved_;
};
