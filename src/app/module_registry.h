// The daemon's long-lived modules in one table: each is registered once with
// its place in the start, the stop and the join, and StartAll, StopAll and
// JoinAll walk the table in that order. A module's threads are looked up when
// a walk reaches it, so a walk acts only on what exists then (a stop before
// the modules are made is harmless). Filled on the main thread before any
// walk and not changed afterwards; StopAll may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class Thread;
class TimerQueue;

class ModuleRegistry {
 public:
  enum class Walk { kStart, kStop, kJoin };
  // The place of a module that is not part of a walk.
  static constexpr int kNone = 0;

  // Built with designated initializers, so each row names its places.
  struct Module {
    using Threads = std::function<std::vector<Thread*>()>;

    std::string name;
    // Places in the walks, lowest first; kNone: not part of that walk.
    int start = kNone;
    int stop = kNone;
    int join = kNone;
    // The module's threads when the walk reaches it, in index order; null
    // entries are absent ones. Unset for a module with its own actions only.
    Threads threads = {};
    // In place of the plain action of a walk: Start, TerminateSelf, or
    // JoinModule of each thread that was started.
    std::function<void()> on_start = {};
    std::function<void()> on_stop = {};
    std::function<void()> on_join = {};
  };

  void Add(Module module) { modules_.push_back(std::move(module)); }
  // A timer queue runs from its construction: it is no part of the start;
  // its stop logs "<Name> stopped" (the name with a capital) once the queue
  // was told to end.
  void AddTimerQueue(std::string name, int stop, int join, std::function<TimerQueue*()> get);
  // The threads of a module of one thread.
  static Module::Threads One(std::function<Thread*()> get);
  // With the interrupt signals blocked, so every thread started inherits
  // that mask and only the main thread takes them.
  void StartAll() const;
  void StopAll() const { WalkAll(Walk::kStop); }
  void JoinAll() const { WalkAll(Walk::kJoin); }
  // The names of the modules a walk reaches, in its order.
  std::vector<std::string> Order(Walk walk) const;

 private:
  std::vector<const Module*> Sorted(Walk walk) const;
  void WalkAll(Walk walk) const;

  std::vector<Module> modules_;
};

// Waits for a module's thread: nothing when it is absent or joined already;
// otherwise a join with a 2 s limit, and past that a warning, a join without
// limit and a second line once it stopped.
void JoinModule(Thread* thread);
