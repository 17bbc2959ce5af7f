// Looks at this process's threads through /proc/self/task: which of them, by
// kernel name, sit blocked in an epoll wait. Tests use it to stop a server
// only once its loop is asleep, the case a stop request must wake. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Whether the system shows the blocking system call of a thread here.
bool CanSeeBlockedSyscalls();

// True when at least one thread has the kernel name `name` and every such
// thread is blocked in epoll_wait (or its pwait forms).
bool AllInEpollWait(const std::string& name);

// Polls every 5 ms until each of `names` is AllInEpollWait or `timeout` passes.
bool WaitUntilInEpollWait(const std::vector<std::string>& names, std::chrono::milliseconds timeout);
