#include "app/module_registry.h"

#include <algorithm>
#include <cctype>

#include "common/logger.h"
#include "common/thread.h"
#include "common/timer_queue.h"

namespace {

int PlaceIn(const ModuleRegistry::Module& m, ModuleRegistry::Walk walk) {
  switch (walk) {
    case ModuleRegistry::Walk::kStart: return m.start;
    case ModuleRegistry::Walk::kStop: return m.stop;
    case ModuleRegistry::Walk::kJoin: return m.join;
  }
  return ModuleRegistry::kNone;
}

}  // namespace

void ModuleRegistry::AddTimerQueue(std::string name, int stop, int join, std::function<TimerQueue*()> get) {
  std::string line = name + " stopped";
  if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  Add({.name = std::move(name),
       .stop = stop,
       .join = join,
       .threads = One(get),
       .on_stop = [get, line = std::move(line)] {
         TimerQueue* q = get();
         if (q == nullptr) return;
         q->TerminateSelf();
         ZLOG_INFO(LogTopic::General, "{}", line);
       }});
}

ModuleRegistry::Module::Threads ModuleRegistry::One(std::function<Thread*()> get) {
  return [get = std::move(get)] { return std::vector<Thread*>{get()}; };
}

std::vector<const ModuleRegistry::Module*> ModuleRegistry::Sorted(Walk walk) const {
  std::vector<const Module*> out;
  for (const Module& m : modules_)
    if (PlaceIn(m, walk) != kNone) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(),
                   [walk](const Module* a, const Module* b) { return PlaceIn(*a, walk) < PlaceIn(*b, walk); });
  return out;
}

void ModuleRegistry::StartAll() const {
  Thread::BlockInterruptSignals();
  try {
    WalkAll(Walk::kStart);
  } catch (...) {
    Thread::UnblockInterruptSignals();
    throw;
  }
  Thread::UnblockInterruptSignals();
}

std::vector<std::string> ModuleRegistry::Order(Walk walk) const {
  std::vector<std::string> names;
  for (const Module* m : Sorted(walk)) names.push_back(m->name);
  return names;
}

void ModuleRegistry::WalkAll(Walk walk) const {
  for (const Module* m : Sorted(walk)) {
    const std::function<void()>& own = walk == Walk::kStart  ? m->on_start
                                       : walk == Walk::kStop ? m->on_stop
                                                             : m->on_join;
    if (own) {
      own();
      continue;
    }
    if (!m->threads) continue;
    for (Thread* t : m->threads()) {
      if (t == nullptr) continue;
      switch (walk) {
        case Walk::kStart: t->Start(); break;
        case Walk::kStop: t->TerminateSelf(); break;
        case Walk::kJoin:
          if (t->handle() != 0) JoinModule(t);
          break;
      }
    }
  }
}

void JoinModule(Thread* thread) {
  if (thread == nullptr || thread->joined()) return;
  if (thread->TimedJoin(2000)) return;
  ZLOG_WARN(LogTopic::General, "Waiting for module={} to stop", thread->name());
  thread->Join();
  ZLOG_WARN(LogTopic::General, "module={} stopped", thread->name());
}
