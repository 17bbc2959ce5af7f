#include "common/thread.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/abstract_app.h"
#include "common/err_text.h"
#include "common/logger.h"
#include "common/sys_info.h"

namespace {

// Trivially constructible thread-locals only: the crash path reads them from a
// signal handler, where a lazy constructor or destructor registration would
// allocate.
constexpr size_t kNameMax = 128;
thread_local char tls_name[kNameMax];
thread_local bool tls_has_name;
thread_local Thread* tls_curr_thread;
thread_local AbstractApp* tls_app;

// Local-time offset, sampled when the handler is installed, so the crash line
// can carry the same time stamp format without calling localtime. Every
// module thread installs the handler at start, so the store is atomic
// (lock-free, hence also safe to read in the handler).
std::atomic<long> g_gmtoff_sec{0};

std::string CpuListText(const cpu_set_t& cpus) {
  std::string s;
  for (int i = 0; i < 128; i++) {
    if (CPU_ISSET(i, &cpus)) {
      s += std::to_string(i);
      s += ',';
    }
  }
  return s;
}

// Async-signal-safe text building for the crash path.
struct SigBuf {
  char data[512];
  size_t len = 0;
  void Put(const char* s) {
    while (*s && len < sizeof(data) - 1) data[len++] = *s++;
  }
  void PutNum(unsigned long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width && n < 24) tmp[n++] = '0';
    while (n > 0 && len < sizeof(data) - 1) data[len++] = tmp[--n];
  }
};

void PutTimeStamp(SigBuf& b) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long t = ts.tv_sec + g_gmtoff_sec.load(std::memory_order_relaxed);
  long days = t / 86400;
  long rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01.
  long z = days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  b.Put(kMonths[m - 1]);
  b.PutNum(static_cast<unsigned long>(d), 2);
  b.Put(" ");
  b.PutNum(static_cast<unsigned long>(rem / 3600), 2);
  b.Put(":");
  b.PutNum(static_cast<unsigned long>(rem / 60 % 60), 2);
  b.Put(":");
  b.PutNum(static_cast<unsigned long>(rem % 60), 2);
  b.Put(".");
  b.PutNum(static_cast<unsigned long>(ts.tv_nsec), 9);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteSignalLine(int fd, const char* function, int line, const char* text) {
  SigBuf b;
  b.Put("[ERR] [");
  PutTimeStamp(b);
  b.Put(" ");
  b.Put(Thread::CurrentThreadNameRaw());
  b.Put(" ");
  b.Put(function);
  b.Put(":");
  b.PutNum(static_cast<unsigned long>(line), 1);
  b.Put("] ");
  b.Put(text);
  b.Put("\n");
  WriteAll(fd, b.data, b.len);
}

}  // namespace

Thread::Thread(std::string name) : name_(std::move(name)), app_(tls_app) {}

Thread::~Thread() = default;

void Thread::HandleRunException(AbstractApp* app, std::exception& e) {
  if (app != nullptr) {
    app->HandleModuleException(e);
    return;
  }
  ZLOG_ERR(LogTopic::General, "The module [{}] encountered an unrecoverable error. exception_msg={}",
           GetCurrentThreadName(), e.what());
}

void Thread::Start() {
  ZLOG_CTX(LogTopic::General, "Start normal thread {}", name_);
  pthread_t h;
  int rc = pthread_create(&h, nullptr, &Thread::RunStatic, this);
  if (rc != 0) {
    handle_ = 0;
    throw std::system_error(rc, std::generic_category(), "Failed to pthread_create");
  }
  handle_ = h;
}

void Thread::StartOnNumaNode(unsigned node, const std::string& root) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (SysInfo::NrCoresOnNode(static_cast<int>(node), &cpus, root) > 0) {
    if (StartOnCpuSet(cpus)) return;
  } else {
    ZLOG_INFO(LogTopic::General, "Failed to find cpu on numa={} self={}", node, name_);
  }
  Start();
}

bool Thread::StartOnCpuSet(const cpu_set_t& cpus) {
  std::string list = CpuListText(cpus);
  ZLOG_INFO(LogTopic::General, "Start thread={} on cpuset={}", name_, list);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to pthread_attr_init thread={} cpuset={} err={}", name_, list,
              ErrText(rc));
    return false;
  }
  rc = pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &cpus);
  if (rc != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to pthread_attr_setaffinity_np thread={} cpuset={} err={}", name_, list,
              ErrText(rc));
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t h;
  rc = pthread_create(&h, &attr, &Thread::RunStatic, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to pthread_create thread={} cpuset={} err={}", name_, list, ErrText(rc));
    return false;
  }
  handle_ = h;
  return true;
}

void Thread::PrepareCurrent() {
  tls_curr_thread = this;
  SetCurrentThreadName(name_);
  SetCurrentKernelThreadName(name_);
  tls_app = app_;
  errno = 0;
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  int nice = getpriority(PRIO_PROCESS, tid);
  if (nice != -1 || errno == 0) (void)setpriority(PRIO_PROCESS, tid, nice + nice_delta_);  // best effort
}

void* Thread::RunStatic(void* arg) {
  auto* t = static_cast<Thread*>(arg);
  t->PrepareCurrent();
  t->Run();
  return nullptr;
}

void Thread::RunInPlace() {
  handle_ = pthread_self();
  PrepareCurrent();
  Run();
}

void Thread::Join() {
  if (handle_ != 0) pthread_join(handle_, nullptr);
  joined_ = true;
}

bool Thread::TimedJoin(int ms) {
  if (handle_ == 0) {
    joined_ = true;
    return true;
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  int rc = pthread_timedjoin_np(handle_, nullptr, &ts);
  if (rc == 0) {
    joined_ = true;
    return true;
  }
  if (rc == ETIMEDOUT) return false;
  throw std::system_error(rc, std::generic_category(), "Failed to pthread_timedjoin_np");
}

void Thread::TerminateSelf() {
  std::lock_guard<std::mutex> lk(mutex_);
  terminating_ = true;
  cond_.notify_all();
}

bool Thread::IsTerminating() {
  std::lock_guard<std::mutex> lk(mutex_);
  return terminating_;
}

int Thread::detach() {
  if (handle_ == 0) return 0;
  int rc = pthread_detach(handle_);
  if (rc != 0) {
    ZLOG_INFO(LogTopic::General, "detach pthread failed. ret={}, errno={}, thread name={}", rc, errno, name_);
  }
  return rc;
}

void Thread::SetCurrentThreadName(const std::string& name) {
  size_t n = std::min(name.size(), kNameMax - 1);
  memcpy(tls_name, name.data(), n);
  tls_name[n] = '\0';
  tls_has_name = true;
}

void Thread::SetCurrentThreadNames(std::string name) {
  SetCurrentThreadName(name);
  SetCurrentKernelThreadName(name);
}

void Thread::Rename(std::string name) {
  std::lock_guard<std::mutex> lk(mutex_);
  name_ = std::move(name);
}

const char* Thread::CurrentThreadNameRaw() noexcept { return tls_has_name ? tls_name : "Unknown"; }

std::string Thread::GetCurrentThreadName() { return CurrentThreadNameRaw(); }

void Thread::SetCurrentKernelThreadName(const std::string& name) {
  constexpr size_t kKernelMax = 15;
  Thread* self = tls_curr_thread;
  if (self == nullptr || !self->prefix_kernel_name_) {
    pthread_setname_np(pthread_self(), name.substr(0, kKernelMax).c_str());
    return;
  }
  if (self->kernel_name_prefix_.empty()) {
    char cur[32];
    if (pthread_getname_np(pthread_self(), cur, sizeof(cur)) != 0) return;
    std::string c(cur);
    self->kernel_name_prefix_ = c.substr(0, c.find('/'));
  }
  if (self->kernel_name_prefix_.size() >= kKernelMax) return;
  std::string full = self->kernel_name_prefix_ + "/" + name;
  pthread_setname_np(pthread_self(), full.substr(0, kKernelMax).c_str());
}

Thread* Thread::CurrentThread() noexcept { return tls_curr_thread; }
AbstractApp* Thread::CurrentApp() noexcept { return tls_app; }
void Thread::SetCurrentApp(AbstractApp* app) noexcept { tls_app = app; }

namespace {
bool ChangeInterruptMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(how, &set, nullptr) == 0;
}
}  // namespace

bool Thread::BlockInterruptSignals() { return ChangeInterruptMask(SIG_BLOCK); }
bool Thread::UnblockInterruptSignals() { return ChangeInterruptMask(SIG_UNBLOCK); }

void Thread::RegSignalHandler() {
  // The first backtrace() loads the unwinder, which allocates: do it here, not
  // in the handler.
  void* warm[2];
  (void)backtrace(warm, 2);  // only the warm-up
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) g_gmtoff_sec.store(tm.tm_gmtoff, std::memory_order_relaxed);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &Thread::SignalHandler;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGFPE, SIGBUS, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// A crash may come with the heap or a lock in a broken state, so only
// async-signal-safe calls are made: the fixed text and the raw frames go
// straight to the log descriptor, then the signal is re-raised with its
// default action so the process dies by it and leaves a core where enabled.
void Thread::SignalHandler(int sig) {
  int saved_errno = errno;
  void* frames[32];
  int n = backtrace(frames, 32);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);

  Logger* logger = Logger::logger_.get();
  int fd = logger ? logger->fd() : STDERR_FILENO;
  const char* text;
  switch (sig) {
    case SIGILL: text = "Received a SIGILL and shutting down..."; break;
    case SIGABRT: text = "Received a SIGABRT and shutting down..."; break;
    case SIGBUS: text = "Received a SIGBUS and shutting down..."; break;
    case SIGFPE: text = "Received a SIGFPE and shutting down..."; break;
    default: text = nullptr; break;
  }
  SigBuf unknown;
  if (text == nullptr) {
    unknown.Put("Received an unknown signal=");
    unknown.PutNum(static_cast<unsigned long>(sig), 1);
    unknown.Put(" and shutting down...");
    unknown.data[unknown.len] = '\0';
    text = unknown.data;
  }
  if (logger == nullptr || logger->GetLogLevel(LogTopic::General) >= LogErr)
    WriteSignalLine(fd, "SignalHandler", __LINE__, text);
  WriteSignalLine(fd, "", 0, "Backtrace:");
  backtrace_symbols_fd(frames, n, fd);
  fsync(fd);

  errno = saved_errno;
  raise(sig);
}
