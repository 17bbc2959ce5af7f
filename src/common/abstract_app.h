// What the lower subsystems need of the application object: stopping every
// module and the handler that module threads give their fatal exceptions to.
// The daemon's App derives from it; module threads reach it through
// Thread::CurrentApp() or their own app().
#pragma once

#include <exception>
#include <string>

#include "common/thread.h"

class AbstractApp : public Thread {
 public:
  explicit AbstractApp(std::string name) : Thread(std::move(name)) {}
  ~AbstractApp() override = default;

  // Asks every module to stop; never joins them.
  virtual void StopModules() = 0;

  // Logs the exception that ended a module thread's loop, then stops the
  // modules. Callable from any module thread.
  virtual void HandleModuleException(std::exception& e);
};
