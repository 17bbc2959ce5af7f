// An App built in this process as the start-up builds it, over real osd
// directories in a TestDir, with its osds opened directly in place of the
// registration. Used by the in-process module tests; main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/daemon/daemon_fixture.h"

class AppModules {
 public:
  // `find_nics` unset: the host's interfaces.
  AppModules(int nr_osds, std::vector<std::string> extra, AppHost::NicFinder find_nics = {});
  ~AppModules();
  void Start();
  App& app() { return *app_; }
  uint16_t port() const { return env_.oss_port(); }
  const DaemonEnv& env() const { return env_; }

 private:
  DaemonEnv env_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::unique_ptr<App> app_;
  bool started_ = false;
};
