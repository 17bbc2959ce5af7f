// A moto S3 server on a free loopback port for the S3 tests, with signature
// checks on: the first requests (spent by the set-up on an IAM user with an
// allow-all policy and an access key) are free, every later one is checked.
// The set-up also creates the buckets. Belongs to the thread that made it.
// `Python` runs a boto3 snippet against the server with the user's keys
// (MOTO_URL, ACCESS, SECRET in its environment) and answers its output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"

class MotoServer {
 public:
  // Empty when moto can be run here, else why not (the tests skip with it).
  static std::string Unavailable();

  MotoServer(const std::string& dir, const std::vector<std::string>& buckets);
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& access() const { return access_; }
  const std::string& secret() const { return secret_; }
  // Output of the snippet; `ok` false when it failed.
  std::string Python(const std::string& code, bool* ok = nullptr) const;
  void Kill();

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::string error_;
  std::string access_;
  std::string secret_;
};
