// An EC group over real daemons for the daemon tests: the cluster of an
// ECLayout on one stand-in, chunks laid straight into each osd's ec tree from
// the test's own placement and ISA-L encode (ECShadowChunk) with the three
// attributes the write path sets, the master's write, stripe read and truncate, the stand-in's
// osd states, each osd's block file of a chunk, and the checks of the block
// files and the read against the test's own encode. One test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"

class StandardSocket;

struct ECReadOutcome {
  int64_t word = 1;
  std::string bytes;
};

// A parent directory for a test's chunks.
PathInfo ECTestParent(uint32_t owner, const std::string& entry);

struct ECTruncOutcome {
  bool answered = false;  // a truncate answer came (else a control answer)
  uint32_t result = 0;
  std::string special;
};

class ECGroupRig {
 public:
  ECGroupRig(ECLayout layout, PathInfo parent, std::vector<std::string> args);

  // Stand-in, daemons, mesh; `scenario` keys follow the layout's.
  bool Start(std::string* why, const std::vector<std::string>& scenario = {});
  DaemonCluster& cluster() { return cluster_; }
  const ECLayout& layout() const { return l_; }
  // Group 1 of the layout.
  const ECLayoutGroup& group() const { return *l_.Group(1); }
  const PathInfo& parent() const { return parent_; }
  const std::vector<std::string>& args() const { return args_; }

  // The path of `chunk`'s block file on `osd`.
  std::string BlockPath(uint16_t osd, const std::string& chunk);
  // Its bytes; "<missing>" when there is no file.
  std::string BlockFile(uint16_t osd, const std::string& chunk);
  // Every column of the chunk into its osd's ec tree, as the write path
  // leaves it.
  void Place(const std::string& chunk, const ECShadowChunk& shadow);

  // A connection to the daemon of the group's master.
  std::unique_ptr<StandardSocket> ConnectMaster();
  // A client's EC write of `bytes` at `off` through the master, laid out
  // from `start` in blocks of `bs`, in client session `session`: the
  // answer, the count or a negated ZarnErr.
  int64_t Write(const std::string& chunk, int64_t bs, uint32_t start, int64_t off, const std::string& bytes,
                uint32_t session);
  // The master's stripe read of [off, off + len).
  ECReadOutcome Read(const std::string& chunk, uint32_t start, int64_t off, int64_t len, int32_t bs);
  // The master's EC truncate of the chunk laid out from `start` in blocks
  // of `bs` to `size` bytes (two minutes for the answer).
  ECTruncOutcome Truncate(const std::string& chunk, uint32_t start, int64_t size, int64_t bs);

  // The stand-in's state table: every osd up and clean but `down`.
  bool SetDown(const std::vector<uint16_t>& down);

  // Every osd of the group but those in `skip` holds its column of
  // `shadow` and the shadow's end in its eof attribute. With `exact` a
  // file is the column to the byte and in length; else it may end early
  // where the chunk has holes (CompareColumnFile).
  ::testing::AssertionResult FilesMatch(const std::string& chunk, const ECShadowChunk& shadow, bool exact,
                                        const std::vector<uint16_t>& skip = {});
  // The master's stripe read of the whole chunk, laid out from `start` in
  // blocks of `bs`, returns `data`. A member only marked down keeps
  // reporting itself, and the master may take it as up again for a moment:
  // a read that reaches it gets its refusal (-3), and is made again for up
  // to `patience`; wrong bytes are never read again.
  ::testing::AssertionResult ReadsBack(const std::string& chunk, uint32_t start, int64_t bs,
                                       const std::string& data, std::chrono::milliseconds patience);

 private:
  ECLayout l_;
  PathInfo parent_;
  std::vector<std::string> args_;
  DaemonCluster cluster_;
};

// Waits, calling `read` again, until `ok` holds for its outcome (the daemons
// learn a state change with the stand-in's push, a moment after it).
template <class Fn, class Ok>
bool ReadUntil(Fn read, Ok ok, std::chrono::milliseconds limit, ECReadOutcome* last) {
  return WaitFor(
      [&] {
        *last = read();
        return ok(*last);
      },
      limit, std::chrono::milliseconds(100));
}
