// The start of a child process on ports that FreePort picked, tried again
// on new ports when the child reports that one of them was taken: a pick is
// free only until the child binds it, and some other process may bind it
// first. The one place that tells such an end and repeats the start; every
// start helper (DaemonInstance, StandInProcess, DaemonEnv, MotoServer,
// EtcdCluster, FakePeerProcess) goes through it. For the thread that owns
// the child.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// How a start ended: the child is up, it ended on a taken port, or it
// failed (ended otherwise, or was not up in time).
enum class StartOutcome { kUp, kPortTaken, kFailed };

// Starts made in all before a taken port fails the start.
constexpr int kPortTries = 5;

// Whether `output`, what a child that ended wrote since its start (its log
// and standard error), says that a bind found its address in use.
bool TellsPortTaken(const std::string& output);

// The usual `repick` of a child on one port: a new FreePort into `*port`,
// and the word on it.
std::string RepickPort(uint16_t* port);

// Runs `attempt` (one start on the current picks, waited until up or ended)
// and, while it answers kPortTaken, `repick` (new picks; it returns a word
// on them, such as "port 12001 -> 23456") and `attempt` again, up to
// kPortTries starts. Each new start is told on standard error with `what`,
// so that a test's output shows it. The last start's outcome.
StartOutcome StartRetryingPorts(const std::string& what, const std::function<StartOutcome()>& attempt,
                                const std::function<std::string()>& repick);
