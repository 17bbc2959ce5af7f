// What the lower subsystems need of the application object itself: the sink
// that module threads give their fatal exceptions to (it stops every
// module), and the start of a worker or listener added at run time. The
// daemon's App derives from it; module threads reach it through
// Thread::CurrentApp() or their own app(). What else a layer asks of the
// application it declares itself (CidrNames, WorkInfoList, ...) and finds
// in the process registry (common/process_registry.h). Any thread may call
// these.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/thread.h"

class Worker;

class AbstractApp : public Thread {
 public:
  explicit AbstractApp(std::string name) : Thread(std::move(name)) {}
  ~AbstractApp() override = default;

  // Asks every module to stop; never joins them.
  virtual void StopModules() = 0;

  // Logs the exception that ended a module thread's loop, then stops the
  // modules. Callable from any module thread.
  virtual void HandleModuleException(std::exception& e);

  // Start a worker or listener added at run time; roles without pools refuse.
  virtual void StartWorker(Worker* worker);
  virtual void StartListener(Thread* listener, uint32_t index);
};
