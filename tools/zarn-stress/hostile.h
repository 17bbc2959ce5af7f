// The stress tool's hostile mode: connections that send what an attacker
// would (malformed and truncated headers, hostile lengths and counts,
// unknown opcodes, path-escaping ids, senders that trickle one byte at a
// time), bursts of malformed datagrams to the same port number, and a crowd
// of idle connections, beside the good load. Each attack
// knows what a sound daemon answers; anything else is counted as a fault.
// One Hostile per run; Run() is called from several threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace stress {

struct HostileTarget {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  uint16_t osd = 1;
  uint32_t owner = 0x5;
  std::string parent = "stress";
};

class Hostile {
 public:
  enum Kind {
    kGarbageHeader,
    kTruncatedHeader,
    kHugeLength,
    kShortLength,
    kUnknownOpcode,
    kNegativeCount,
    kAbandonedData,
    kEscapingWrite,
    kEscapingRead,
    kLongFh,
    kSlowHeader,
    kGarbageDatagram,
    kKinds
  };

  explicit Hostile(const HostileTarget& t) : t_(t) {}

  // Limits the attacks to the kinds named (comma-separated); false for an
  // unknown name.
  bool Only(const std::string& names);

  // Attacks until `stop`, from a seed of its own.
  void Run(uint64_t seed, const std::atomic<bool>& stop);
  // Opens `n` connections that send nothing; CloseIdle() drops them.
  int OpenIdle(int n);
  void CloseIdle();

  // One line per kind: tries and faults, then the fault lines kept.
  std::string Report() const;
  int64_t faults() const;

 private:
  int Connect() const;
  void Fault(Kind k, const std::string& what);
  void One(Kind k, uint64_t r, const std::atomic<bool>& stop);
  void Datagrams(uint64_t r);

  HostileTarget t_;
  std::vector<Kind> kinds_;
  std::atomic<int64_t> tries_[kKinds] = {};
  std::atomic<int64_t> faults_[kKinds] = {};
  mutable std::atomic<int> lines_{0};
  std::vector<std::string> kept_;
  std::vector<int> idle_;
};

// Resident set of a process in KiB and its open descriptors, from /proc;
// -1 when unreadable.
int64_t RssKib(pid_t pid);
int64_t OpenFds(pid_t pid);

}  // namespace stress
