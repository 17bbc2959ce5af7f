#include "app/app.h"
#include "app/config_tk.h"
#include "common/thread.h"

void App::DynamicAddOrStopThreads(std::list<Thread*>& stopped) { (void)stopped; }

namespace ConfigTk {

void JoinThreadList(std::list<Thread*>& threads) {
  for (Thread*& t : threads) {
    if (t == nullptr) continue;
    t->Join();
    delete t;
    t = nullptr;
  }
}

}  // namespace ConfigTk
