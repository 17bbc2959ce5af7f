// Test-only pause points of the erasure-coded commit, so that a test can
// kill -9 a participant at a known step. A daemon started with
// ZARN_TEST_EC_PAUSE="point[@chunk],..." stops every write that reaches a
// named point (only writes of that chunk, when one is given) and waits there
// until the process is killed, after one WARN line
// "EC test pause point={} eid={}". Points: slave_data (a slave holds its
// share, before its start word), slave_commit (after DoCommit, before its
// flush), slave_flushed (after its flush, before its final word),
// master_commit (the master after sending DoCommit, before its own flush),
// master_started (the master holding every Start word, before DoCommit),
// migrate_piece (a migration source after a piece landed on the target
// group, before it reads the next).
// Empty by default and never set from the wire. Set once at start-up before
// any request, then only read, from any worker.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class ECPausePoint : uint8_t {
  kSlaveData,
  kSlaveCommit,
  kSlaveFlushed,
  kMasterCommit,
  kMasterStarted,
  kMigratePiece,
};

class ECTestPause {
 public:
  static constexpr const char* kEnvVar = "ZARN_TEST_EC_PAUSE";

  // Replaces the points by those of `text`; an unknown entry is ignored
  // with a WARN line.
  void Set(const std::string& text);
  // Never returns when armed for (point, eid).
  void At(ECPausePoint point, const std::string& eid) const;
  bool Armed(ECPausePoint point, const std::string& eid) const;
  bool empty() const { return points_.empty(); }

 private:
  std::vector<std::pair<ECPausePoint, std::string>> points_;  // empty chunk: any
};
