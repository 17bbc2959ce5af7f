// The application object zarn-etcd gives its client: the master flag and the
// credentials from the arguments, the host's NICs for the device choice, and
// a control queue of its own with three workers, reported started unless the
// sequential search is asked for. Built and torn down on the main thread.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/worker.h"
#include "etcd/client_app.h"

class ToolApp : public etcd::ClientApp {
 public:
  ToolApp(bool master, bool parallel, std::string user, std::string password);
  ~ToolApp() override;
  ToolApp(const ToolApp&) = delete;
  ToolApp& operator=(const ToolApp&) = delete;

  MultiWorkQueue* GetControlQueue() override { return control_q_.get(); }
  bool app_start() override { return parallel_; }
  bool LocalNodeIsMaster() override { return master_; }
  std::list<NicAddress> local_nic_list() override { return nics_; }
  uint8_t CountMatchingBits(const std::string& a, const std::string& b) override;
  std::string etcd_user_name() override { return user_; }
  std::string etcd_user_password() override { return password_; }

  static constexpr int kControlWorkers = 3;

 private:
  const bool master_;
  const bool parallel_;
  const std::string user_;
  std::string password_;
  std::list<NicAddress> nics_;
  std::shared_ptr<MultiWorkQueue> control_q_;
  std::vector<std::unique_ptr<Worker>> workers_;
};
