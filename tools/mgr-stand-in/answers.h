// How the mgr stand-in answers: one function per request opcode, looked up
// in a table that every answer file fills through a registrar, so a new set of
// answers is one new file in this folder. Answers run on the UDP thread or on
// a TCP connection's thread; what they share goes through StandInContext,
// which locks itself.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/message/net_message.h"
#include "net/message/net_message_header.h"

struct StandInScenario;

// One received request. `payload` points into the receive buffer and is
// valid only during the answer call.
struct StandInRequest {
  NetMessageHeader header;
  const char* payload = nullptr;
  size_t len = 0;
  bool over_udp = false;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  std::string from_text;  // "addr:port"
};

// What answers may use besides the request: the scenario, the log, counters
// and the UDP socket for pushed datagrams.
class StandInContext {
 public:
  virtual ~StandInContext() = default;
  virtual const StandInScenario& scenario() const = 0;
  virtual void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Adds 1 to the named counter and answers the new value. Counters start at
  // 0; the stand-in prints them all when it stops.
  virtual uint64_t Bump(const std::string& counter) = 0;
  virtual uint64_t Count(const std::string& counter) const = 0;
  // Sends an encoded message from the stand-in's UDP socket; false on failure.
  virtual bool SendDatagram(const sockaddr_storage& to, socklen_t to_len, const NetMessage& msg) = 0;
  // The port the stand-in's UDP socket is bound to.
  virtual uint16_t udp_port() const = 0;
  // The next answer of a scripted list (`script_key`, e.g. "0,24,none"),
  // taken in order; once the list is used up (or without one) the number in
  // `result_key`, 0 by default. Empty for "none": send no answer; empty for
  // "drop" too, and the TCP connection the request came on is closed, the
  // way a mgr that goes away mid-call behaves. A new script text starts over.
  virtual std::optional<int32_t> NextResult(const std::string& script_key, const std::string& result_key) = 0;
  // Writes these consistency states into the state table ("osd_states"; an
  // osd not there yet comes in as up), logging each change; the daemons see
  // it at their next exchange.
  virtual void SetConsistency(const std::vector<std::pair<uint16_t, uint8_t>>& states,
                              const std::string& why) = 0;
};

// An answer function returns the message to send back, or null for none
// (the request is still logged as received).
using AnswerFn = std::function<std::unique_ptr<NetMessage>(const StandInRequest&, StandInContext&)>;
// Runs about every 200 ms on the UDP thread: for pushed commands.
using TickFn = std::function<void(StandInContext&)>;

class AnswerTable {
 public:
  // A later Add for the same opcode replaces the earlier one.
  void Add(uint16_t opcode, AnswerFn fn) { answers_[opcode] = std::move(fn); }
  void AddTick(TickFn fn) { ticks_.push_back(std::move(fn)); }
  const AnswerFn* Find(uint16_t opcode) const {
    auto it = answers_.find(opcode);
    return it == answers_.end() ? nullptr : &it->second;
  }
  const std::vector<TickFn>& ticks() const { return ticks_; }

  // Every registered answer file's additions.
  static AnswerTable BuildAll();

 private:
  std::map<uint16_t, AnswerFn> answers_;
  std::vector<TickFn> ticks_;
};

// Put one at namespace scope in an answer file:
//   static AnswerRegistrar reg([](AnswerTable& t) { t.Add(OpCodes::kGetOsdMappings, ...); });
// Files register in link order; BuildAll runs them in that order.
// A `late` registrar runs after every other one: for a file that wraps the
// answers of other files (it finds them with AnswerTable::Find).
struct AnswerRegistrar {
  explicit AnswerRegistrar(void (*add)(AnswerTable&), bool late = false);
};

// Encodes a message into a datagram or stream buffer; empty on failure.
std::vector<char> EncodeStandInMsg(const NetMessage& msg);

// The UDP port the daemon announced in its registration; 0 until then.
// With several daemons, the one that sent the latest heartbeat.
uint16_t StandInDaemonUdpPort();

// A daemon that registered: its node record as the stand-in keeps it.
struct StandInDaemon {
  std::string name;
  uint32_t id = 0;
  uint16_t udp = 0, tcp = 0;
  std::string addr;  // the IPv4 source address of its heartbeats
};
// Every daemon that has sent a heartbeat, by node id.
std::vector<StandInDaemon> StandInDaemons();
// The osd map: osd -> node id, from the daemons' MapOsds and extra_oss.
std::map<uint16_t, uint32_t> StandInOsdOwners(const StandInScenario& sc);
// The osd map's entry of one osd, set or taken out (the osd hot-plug answers).
void StandInMapOsd(uint16_t osd, uint32_t node);
void StandInUnmapOsd(uint16_t osd);
