#pragma once

#include <list>

class Thread;

namespace ConfigTk {
void JoinThreadList(std::list<Thread*>& threads);
}
