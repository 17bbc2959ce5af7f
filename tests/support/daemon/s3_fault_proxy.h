// The S3 fault proxy (tools/s3-fault-proxy) in front of a moto server, for
// the tiering daemon tests: started on a free port with an empty rules file
// in `dir`, stopped and started again on the same port to take the bucket
// away and give it back; the counts of the requests it passed. One test
// thread.
#pragma once

#include <memory>
#include <string>

#include "support/process/child_process.h"

class S3FaultProxy {
 public:
  S3FaultProxy(const std::string& dir, std::string upstream);
  // False when it did not listen in time (a first start moves to a new port
  // when its pick was taken).
  bool Start();
  void Stop() { child_.reset(); }
  uint16_t port() const { return port_; }
  // The rules file (a JSON list the proxy re-reads on change).
  std::string rules() const { return dir_ + "/rules.json"; }
  // Requests of one kind ("GET /bucket/key") the proxy passed since it
  // started.
  int Count(const std::string& what) const;

 private:
  std::string dir_;
  std::string upstream_;
  uint16_t port_;
  bool started_ = false;
  std::unique_ptr<Child> child_;
};
