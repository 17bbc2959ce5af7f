// A real S3 server on a free loopback port for the S3 tests: moto with
// signature checks on (the first requests, spent by the set-up on an IAM
// user with an allow-all policy and an access key, are free, every later one
// is checked), or, where moto is not installed, the npm s3rver for the
// tests that can do without moto (s3rver takes a request signed with a
// wrong secret and has no multipart abort; it has one fixed key pair). The
// set-up also creates the buckets. Belongs to the thread that made it. `Python` runs a boto3 snippet
// against the server with its keys (MOTO_URL, ACCESS, SECRET in its
// environment) and answers its output. ZARN_S3_SERVER=s3rver picks s3rver
// even where moto is there (to try the tests on it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"
#include "support/process/port_retry.h"

// What a test needs of its S3 server.
enum class S3Need {
  kMoto,  // moto itself: its signature checks, multipart abort, boto3 snippets
  kStore,  // a real S3 store: moto, else s3rver
  kStoreAndBoto3,  // the same, and boto3 for the snippets of Python()
};

class MotoServer {
 public:
  // Empty when a server of the kind `need` asks for can be run here, else
  // why not (the tests skip with it, or fail under ZARN_REQUIRE_PARTS).
  static std::string Unavailable(S3Need need = S3Need::kMoto);

  MotoServer(const std::string& dir, const std::vector<std::string>& buckets);
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // "moto" or "s3rver".
  const std::string& kind() const { return kind_; }
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& access() const { return access_; }
  const std::string& secret() const { return secret_; }
  // Output of the snippet; `ok` false when it failed.
  std::string Python(const std::string& code, bool* ok = nullptr) const;
  void Kill();

 private:
  StartOutcome StartMoto(const std::vector<std::string>& buckets);
  StartOutcome StartS3rver(const std::vector<std::string>& buckets);

  std::string dir_;
  std::string kind_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::string error_;
  std::string access_;
  std::string secret_;
};
