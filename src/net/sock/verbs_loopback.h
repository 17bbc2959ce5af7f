// Test hooks, device set-up and object counters of the loopback verbs table
// (LoopbackVerbs() in verbs_api.h), the stand-in for RDMA hardware that tests
// select with ZARN_RDMA_LOOPBACK=<rendezvous dir>. Any thread may call these.
//
// What the stand-in models:
// - Devices own the IPv4 addresses a test names (SetDevice); each has one
//   port whose state and link layer the test sets. The set lives in
//   "<dir>/devices", so every process of a test sees the same devices.
// - Connection-manager identifiers in one port space. Binding needs an
//   address owned by a device (or the any-address). A listener is found
//   through "<dir>/port.<ip>.<port>", which names the local stream socket of
//   the listening process. Every connection, in one process or across two,
//   is one such stream: the connect request, accept, reject, disconnect and
//   all queue-pair traffic travel over it, and the responder side of every
//   request (placing a SEND, checking a remote key, serving an RDMA read or
//   write against its own region table) runs in the process that owns the
//   memory. A connect to a port nobody listens on is rejected (status 28);
//   a peer that goes away shows as DISCONNECTED with the queue pair in the
//   error state (receives flushed with status 5).
// - Event channels and completion channels have pollable descriptors (one
//   readable token per event); blocking follows the descriptor's O_NONBLOCK.
//   An event channel's descriptor is a pipe's read end, so it can hang up.
// - Protection domains, memory regions (distinct lkey and rkey, access flags,
//   bounds), completion queues with notification, reliable queue pairs.
//   Sends are acknowledged by the peer, so a send completes only after it was
//   placed. A wrong key, an access outside a region or without the right flag
//   completes with IBV_WC_REM_ACCESS_ERR (remote) or IBV_WC_LOC_PROT_ERR
//   (local) and moves the queue pair to error. A SEND that finds no posted
//   receive waits at the responder for (rnr_retry_count + 1) x 10 ms, for ever
//   with 7, then fails with IBV_WC_RNR_RETRY_EXC_ERR. Requests reaching a
//   queue pair in error fail with IBV_WC_RETRY_EXC_ERR. Posting to a queue
//   pair in error succeeds and flushes at once. A completion that finds its
//   queue holding `cqe` entries is lost and every later poll of that queue
//   fails (-1), as an overrun queue does.
// - The bytes of a SEND or RDMA WRITE are taken at post time; received
//   private data keeps the sender's exact length.
// Not modelled: shared receive queues, atomics, RDMA write with immediate
// data, memory windows, UD, IPv6, multicast, asynchronous events.
//
// Hooks are set by the calls below in this process, or for another process
// (the daemon under test) through "<dir>/hooks" (every process) and
// "<dir>/hooks.<pid>" (that process), re-read when they change. One line per
// setting:
//   fail_post_send <n>        the next n ibv_post_send calls fail (ENOMEM)
//   fail_post_recv <n>        the next n ibv_post_recv calls fail (ENOMEM)
//   completion_delay_ms <ms>  completions reach their queue ms later
//   next_connect rejected|unreachable|disconnected|silent
//                             the next rdma_connect gets that event (silent:
//                             no event at all) and contacts nobody
//   connect_delay_ms <ms>     the active side's ESTABLISHED comes ms later
//   fail_listen <n>           the next n rdma_listen calls fail (EADDRINUSE)
//   fail_fork_init <0|1>      ibv_fork_init fails (EINVAL)
//   hold_reads <0|1>          while 1, an RDMA READ that reaches its
//                             responder is neither answered nor failed (a
//                             device that hangs); the requests behind it on
//                             its connection wait with it
//   fail_call <name> [<n>]    the next n (1) calls of that table function
//                             fail: creating calls answer null (ENOMEM), the
//                             others their error form (EIO); the object a
//                             failed destroy names stays. Every function
//                             of the table with a result, except those with
//                             hooks above, ibv_get_device_name,
//                             rdma_event_str and rdma_ack_cm_event.
//   drop_peer all|<ip>|<ip>:<port>   break those connections now
//   hang_up_listeners         the event channels of the listening
//                             identifiers hang up now (a poller sees
//                             EPOLLHUP; fetching an event fails)
//   stall_listeners           those channels stay readable and every fetch
//                             finds no event (EAGAIN)
//   dump_counters             write the counters file now
// Counters of live objects and of registrations ever made are kept in process
// and written to "<dir>/counters.<pid>" at every change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <infiniband/verbs.h>

namespace verbs_loopback {

struct DeviceConfig {
  std::string address;  // dotted IPv4 address the device owns
  std::string name;  // device name, for instance "lbdev0"
  ibv_port_state state = IBV_PORT_ACTIVE;
  uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
};

// The rendezvous directory of this process; ZARN_RDMA_LOOPBACK by default.
// Tests that use LoopbackVerbs() directly set it before the first call.
void SetRendezvousDir(const std::string& dir);
std::string RendezvousDir();

// Device set-up (rewrites "<dir>/devices"). A device may own several
// addresses: give each its own entry with the same name.
void SetDevice(const DeviceConfig& device);
void RemoveDevice(const std::string& address);
void ClearDevices();

struct Counters {
  long event_channels = 0;
  long ids = 0;
  long events = 0;  // fetched and not yet acknowledged
  long contexts = 0;  // opened by ibv_open_device
  long pds = 0;
  long mrs = 0;
  long comp_channels = 0;
  long cqs = 0;
  long qps = 0;
  long reg_mr_calls = 0;  // registrations ever made

  // Every live object given back (the registrations count is not looked at).
  bool AllReleased() const;
  std::string ToString() const;
};

Counters GetCounters();
// Reads "<dir>/counters.<pid>"; false when it is missing or malformed.
bool ReadCountersFile(const std::string& dir, pid_t pid, Counters* out);
void WriteCountersFile();

enum class ConnectOutcome { kNormal, kRejected, kUnreachable, kDisconnected, kSilent };

void FailNextPostSend(int count = 1);
void FailNextPostRecv(int count = 1);
void SetCompletionDelayMs(int ms);
void SetNextConnectOutcome(ConnectOutcome outcome);
void SetConnectDelayMs(int ms);
void FailNextListen(int count = 1);
void FailForkInit(bool fail);
void HoldReads(bool hold);
void FailNextCall(const std::string& name, int count = 1);
// Breaks this process's connections to "all", an "<ip>" or an "<ip>:<port>"
// peer as if the peer had died; answers how many were broken.
int DropPeer(const std::string& peer);
// Hangs up the event channel of every listening identifier of this process,
// or leaves it readable with nothing to fetch; each answers how many.
int HangUpListeners();
int StallListeners();
// The type of service set on the identifier of this process's last
// rdma_connect that reached a listener (-1: none was set).
int LastConnectTypeOfService();

// Every hook back to its default (in this process).
void ResetHooks();

// Writes the hook lines for every process (pid 0) or for one process.
bool WriteHooksFile(const std::string& dir, pid_t pid, const std::string& text);

}  // namespace verbs_loopback
