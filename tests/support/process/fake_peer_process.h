// A tools/fake_peer process on a free loopback port, for tests that want a
// scripted peer in its own process: started with the given options and a
// record directory, read back through that directory's log. Belongs to the
// thread that made it, like Child.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"

class FakePeerProcess {
 public:
  // One line of the record log: "req", "ans" or "close" and its key=value
  // fields.
  struct Line {
    std::string kind;
    std::map<std::string, int64_t> f;
  };

  // Starts `binary` with `--port`, `--record <dir>/rec` and `args`, writing
  // its output to <dir>/out; ready() tells whether it listens. A record
  // left in `dir` by an earlier peer is dropped.
  FakePeerProcess(const std::string& binary, const std::string& dir, const std::vector<std::string>& args);
  // The same on `port` (a peer started again where a node's record points);
  // one attempt.
  FakePeerProcess(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                  uint16_t port);

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& record_dir() const { return rec_; }
  std::vector<Line> Lines() const;
  // The lines of one kind ("req", "ans", "close").
  std::vector<Line> Lines(const std::string& kind) const;
  // Waits until at least `n` lines of `kind` are in the log.
  bool WaitForLines(const std::string& kind, size_t n, std::chrono::milliseconds timeout) const;
  // The bytes recorded for request `seq` ("msg" or "data").
  std::string Recorded(int64_t seq, const std::string& what) const;
  // Lets held answers go (SIGUSR1).
  void Release();
  void Kill();

 private:
  std::string rec_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};
