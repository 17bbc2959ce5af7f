// Runs tools/zarn-etcd for the etcd tests: its output in a file of the test's
// scratch tree, the gRPC log below a host root of that tree, and the output
// read back once it ended (or while it runs).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"

struct ToolRun {
  int rc = -1;
  std::string out;  // standard output and error, the log lines among them
};

// How long Run waits for a whole run of the tool.
inline constexpr std::chrono::seconds kToolRunTimeout{90};

class EtcdToolRunner {
 public:
  explicit EtcdToolRunner(std::string dir);

  // Runs to the end (at most `timeout`).
  ToolRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              std::chrono::milliseconds timeout = kToolRunTimeout);
  // Starts one run and leaves it going; Output reads what it wrote so far.
  std::unique_ptr<Child> Start(const std::vector<std::string>& args, std::string* out_path,
                               const std::vector<std::string>& env = {});
  static std::string Output(const std::string& path);

  const std::string& host_root() const { return host_root_; }

 private:
  std::string dir_;
  std::string host_root_;
  int runs_ = 0;
};

// Lines of `text` that contain `needle`.
int CountLines(const std::string& text, const std::string& needle);
