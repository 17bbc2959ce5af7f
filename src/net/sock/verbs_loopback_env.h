// The loopback verbs table's ties to its rendezvous directory: the device set,
// the hook settings (in process and from the hook files) and the counters with
// their file. Internal to the stand-in (verbs_loopback*.cc); tests use
// verbs_loopback.h. Every function is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/sock/verbs_loopback.h"

namespace verbs_loopback::env {

struct HookState {
  std::atomic<int> fail_post_send{0};
  std::atomic<int> fail_post_recv{0};
  std::atomic<int> completion_delay_ms{0};
  std::atomic<int> next_connect{0};  // a ConnectOutcome
  std::atomic<int> connect_delay_ms{0};
  std::atomic<int> fail_listen{0};
  std::atomic<bool> fail_fork_init{false};
  std::atomic<bool> hold_reads{false};
};

HookState& Hooks();

// Takes one of a one-shot count; true when the hook fires.
bool TakeOne(std::atomic<int>& count);

// True when the fail_call hook makes this call of the table function `name`
// fail (and counts it down).
bool TakeCall(const char* name);
void SetCallFailures(const std::string& name, int count);
void ClearCallFailures();

// Re-reads the hook files when they changed and applies them; also starts the
// watcher thread that does so every few milliseconds.
void PollHooks();

// The device that owns an IPv4 address (network order), if any.
std::optional<DeviceConfig> DeviceOfAddress(uint32_t ip_net);
// The device of a name, if it is configured.
std::optional<DeviceConfig> DeviceByName(const std::string& name);
// The configured device names, each once, in the order first configured.
std::vector<std::string> DeviceNames();

enum class Kind { kEventChannel, kId, kEvent, kContext, kPd, kMr, kCompChannel, kCq, kQp, kRegMr };
void Count(Kind kind, int delta);

// A thread of the stand-in, named `name` (at most 15 characters), with every
// signal blocked: the process's signals stay with the threads that expect
// them.
std::thread ServiceThread(const char* name, std::function<void()> body);

// Implemented by the object half (verbs_loopback.cc).
int DropPeerLinks(const std::string& peer);
// Hangs up (or stalls) the event channels of this process's listeners.
int BreakListenChannels(bool hang_up);

}  // namespace verbs_loopback::env
