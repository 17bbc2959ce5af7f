#include "support/daemon/s3_fault_proxy.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "support/daemon/daemon_wire.h"
#include "support/process/port_retry.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

S3FaultProxy::S3FaultProxy(const std::string& dir, std::string upstream)
    : dir_(dir), upstream_(std::move(upstream)), port_(FreePort()) {
  std::ofstream(rules()) << "[]";
}

bool S3FaultProxy::Start() {
  auto attempt = [&] {
    child_ = std::make_unique<Child>(
        "/usr/bin/env",
        std::vector<std::string>{"python3", ZARN_FAULT_PROXY, "--port", std::to_string(port_), "--upstream",
                                 upstream_, "--rules", rules(), "--counts", dir_ + "/counts.json"},
        std::vector<std::string>{}, dir_ + "/proxy.out");
    // A Python start on a loaded machine can take many seconds.
    auto listens = [&] {
      const int fd = ConnectLoopbackFd(port_);
      if (fd >= 0) close(fd);
      return fd >= 0;
    };
    WaitFor([&] { return listens() || !child_->Running(); }, 120s);
    if (child_->Running() && listens()) return StartOutcome::kUp;
    return !child_->Running() && TellsPortTaken(ReadFileText(dir_ + "/proxy.out")) ? StartOutcome::kPortTaken
                                                                                   : StartOutcome::kFailed;
  };
  // The first start moves to a new port when its pick was taken; a later
  // one comes back on the same port, where the daemon's bucket points.
  if (started_) return attempt() == StartOutcome::kUp;
  started_ = true;
  auto repick = [&] { return RepickPort(&port_); };
  return StartRetryingPorts("the fault proxy in " + dir_, attempt, repick) == StartOutcome::kUp;
}

int S3FaultProxy::Count(const std::string& what) const {
  const std::string counts = ReadFileText(dir_ + "/counts.json");
  const std::string needle = "\"" + what + "\": ";
  const size_t p = counts.find(needle);
  return p == std::string::npos ? 0 : std::atoi(counts.c_str() + p + needle.size());
}
