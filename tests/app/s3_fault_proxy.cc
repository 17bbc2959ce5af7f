#include "app/s3_fault_proxy.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

S3FaultProxy::S3FaultProxy(const std::string& dir, std::string upstream)
    : dir_(dir), upstream_(std::move(upstream)), port_(FreePort()) {
  std::ofstream(rules()) << "[]";
}

bool S3FaultProxy::Start() {
  child_ = std::make_unique<Child>(
      "/usr/bin/env",
      std::vector<std::string>{"python3", ZARN_FAULT_PROXY, "--port", std::to_string(port_), "--upstream",
                               upstream_, "--rules", rules(), "--counts", dir_ + "/counts.json"},
      std::vector<std::string>{}, dir_ + "/proxy.out");
  return WaitFor([&] { return ConnectLoopbackFd(port_) >= 0; }, 20s);
}

int S3FaultProxy::Count(const std::string& what) const {
  const std::string counts = ReadFileText(dir_ + "/counts.json");
  const std::string needle = "\"" + what + "\": ";
  const size_t p = counts.find(needle);
  return p == std::string::npos ? 0 : std::atoi(counts.c_str() + p + needle.size());
}
