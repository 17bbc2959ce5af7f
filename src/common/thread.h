// Base of every long-lived activity of the daemon. A subclass supplies Run();
// Start() runs it on a new POSIX thread with its log name, kernel name, the
// creator's application object and nice adjustment. The stop flag lives under
// `mutex_`; TerminateSelf() may be called from any thread, the rest by the
// owner. A Thread is joined before it is destroyed; the destructor never joins.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

class AbstractApp;

class Thread {
 public:
  explicit Thread(std::string name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Throws std::system_error "Failed to pthread_create".
  void Start();
  // Starts the thread bound to `cpus`; false (logged) when it could not.
  [[nodiscard]] bool StartOnCpuSet(const cpu_set_t& cpus);
  // Starts the thread on the CPUs of one NUMA node, or plainly when the node
  // has none or binding fails. `root` is where the host's sysfs is found.
  void StartOnNumaNode(unsigned node, const std::string& root = "");

  virtual void Join();
  virtual bool TimedJoin(int ms);
  virtual void TerminateSelf();
  bool IsTerminating();
  int detach();

  const std::string& name() const { return name_; }
  // Gives the object a new name, under `mutex_`; the running thread's own
  // names are changed by that thread (SetCurrentThreadNames).
  void Rename(std::string name);
  AbstractApp* app() const { return app_; }
  void set_app(AbstractApp* app) { app_ = app; }
  pthread_t handle() const { return handle_; }
  bool joined() const { return joined_; }
  int nice_delta() const { return nice_delta_; }
  void set_nice_delta(int d) { nice_delta_ = d; }
  void set_prefix_kernel_name(bool on) { prefix_kernel_name_ = on; }

  // Runs this object's Run() on the calling thread, as the process's main
  // thread does: names, app key and nice adjustment as for a started thread.
  void RunInPlace();

  static void SetCurrentThreadName(const std::string& name);
  // Both names of the calling thread: its log name and its kernel name.
  static void SetCurrentThreadNames(std::string name);
  static std::string GetCurrentThreadName();
  // The name as a C string owned by the thread; safe in a signal handler.
  static const char* CurrentThreadNameRaw() noexcept;
  static void SetCurrentKernelThreadName(const std::string& name);
  static Thread* CurrentThread() noexcept;
  static AbstractApp* CurrentApp() noexcept;
  static void SetCurrentApp(AbstractApp* app) noexcept;

  static bool BlockInterruptSignals();
  static bool UnblockInterruptSignals();
  // Installs the fatal-signal handler for SIGFPE, SIGBUS, SIGILL and SIGABRT.
  static void RegSignalHandler();
  static void SignalHandler(int sig);

  // The end of a module's Run() whose work threw: `app`'s module-failure
  // handler takes it (it logs and stops every module); without an
  // application the failure is only logged. Call it on the failing thread.
  static void HandleRunException(AbstractApp* app, std::exception& e);

 protected:
  virtual void Run() = 0;

  // HandleRunException with this thread's application.
  void HandleRunException(std::exception& e) { HandleRunException(app_, e); }

  // Waits on the stop flag up to `timeout`; true when asked to stop.
  template <class Rep, class Period>
  bool WaitForTerminate(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait_for(lk, timeout, [this] { return terminating_; });
    return terminating_;
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool terminating_ = false;

 private:
  static void* RunStatic(void* thread);
  void PrepareCurrent();

  std::string kernel_name_prefix_;
  std::string name_;
  AbstractApp* app_ = nullptr;
  bool prefix_kernel_name_ = false;
  pthread_t handle_ = 0;
  int nice_delta_ = 0;
  bool joined_ = false;
};
