// The module table: each walk takes the modules in its own column's order,
// acts only on what exists, and a module's own action replaces the plain one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/module_registry.h"
#include "common/thread.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"

namespace {

using Walk = ModuleRegistry::Walk;
constexpr int kNone = ModuleRegistry::kNone;

// Runs until asked to stop.
class IdleThread : public Thread {
 public:
  explicit IdleThread(std::string name) : Thread(std::move(name)) {}

 protected:
  void Run() override {
    while (!WaitForTerminate(std::chrono::hours(1))) {
    }
  }
};

TEST(ModuleRegistry, EachWalkFollowsItsOwnColumn) {
  std::vector<std::string> done;
  auto record = [&done](std::string what) { return [&done, what] { done.push_back(what); }; };
  ModuleRegistry r;
  //      name  start stop   join
  for (auto [name, start, stop, join] :
       {std::tuple<const char*, int, int, int>{"a", 2, 1, kNone}, {"b", 1, 3, 2}, {"c", kNone, 2, 1}})
    r.Add({.name = name,
           .start = start,
           .stop = stop,
           .join = join,
           .on_start = record(std::string("start ") + name),
           .on_stop = record(std::string("stop ") + name),
           .on_join = record(std::string("join ") + name)});
  EXPECT_EQ(r.Order(Walk::kStart), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.Order(Walk::kStop), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(r.Order(Walk::kJoin), (std::vector<std::string>{"c", "b"}));
  r.StartAll();
  r.StopAll();
  r.JoinAll();
  EXPECT_EQ(done,
            (std::vector<std::string>{"start b", "start a", "stop a", "stop c", "stop b", "join c", "join b"}));
}

TEST(ModuleRegistry, PlainActionsTouchOnlyTheThreadsThatExist) {
  LogCapture log(LogInfo);
  IdleThread first("idle1"), second("idle2"), never("idle3");
  Thread* absent = nullptr;
  bool made = false;
  ModuleRegistry r;
  r.Add({.name = "pair", .start = 1, .stop = 1, .join = 1, .threads = [&] {
           return std::vector<Thread*>{&first, absent, &second};
         }});
  // Made only later: the walks before that find nothing to act on.
  r.Add({.name = "late", .start = 2, .stop = 2, .join = 2, .threads = [&] {
           return std::vector<Thread*>{made ? &never : nullptr};
         }});
  r.StopAll();  // before the start: nothing to stop, nothing breaks
  r.StartAll();
  EXPECT_NE(first.handle(), 0u);
  EXPECT_NE(second.handle(), 0u);
  EXPECT_EQ(never.handle(), 0u);
  made = true;  // made, never started: the join leaves it alone
  r.StopAll();
  r.JoinAll();
  EXPECT_TRUE(first.joined());
  EXPECT_TRUE(second.joined());
  EXPECT_FALSE(never.joined());
  EXPECT_FALSE(log.Contains("Waiting for module="));
  // A second join finds them joined.
  r.JoinAll();
}

TEST(ModuleRegistry, AModuleThatOutlivesTheTimeLimitIsWaitedForWithAWarning) {
  LogCapture log(LogInfo);
  IdleThread slow("slowmod");
  slow.Start();
  std::thread stopper([&] {
    // Asked to stop only once the join has given up its time limit.
    EXPECT_TRUE(
        WaitFor([&] { return log.Contains("Waiting for module=slowmod to stop"); }, std::chrono::seconds(60)));
    slow.TerminateSelf();
  });
  JoinModule(&slow);
  stopper.join();
  EXPECT_TRUE(slow.joined());
  EXPECT_TRUE(log.Contains("module=slowmod stopped"));
  JoinModule(nullptr);
}

}  // namespace
