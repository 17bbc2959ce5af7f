// The new-osd checks still open: osds without last-ping records of their own
// whose group peer has not answered the last-ping question (or the override
// after it) yet, each with the time of its next attempt, and the osds whose
// attempt is under way. An osd stays open from its first attempt until the
// check settles, the attempts themselves included: what its group peers see
// of it meanwhile must not tell them it is settled. The pause after the
// first failed attempt is 1 s and doubles with each further one up to 30 s;
// there is no last attempt, since an osd left unmarked would have its
// partner resync it only from the partner's old time. Plain state, no I/O:
// the osd store asks, acts and reports each attempt here. Any thread; one
// mutex of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

class NewOsdQuestions {
 public:
  // The step an attempt begins with.
  enum class Stage {
    kAsk,  // the last-ping question
    kOverride,  // the osd is marked; its partner's time is still to be set to 0
  };
  struct Entry {
    uint16_t osd = 0;
    Stage stage = Stage::kAsk;
    bool ec = false;  // the erasure-coded form of the exchanges
    uint32_t failures = 0;  // attempts that failed so far
    uint64_t due_ms = 0;
  };

  static constexpr uint64_t kFirstPauseMs = 1000;
  static constexpr uint64_t kMostPauseMs = 30000;
  // The pause after `failures` failed attempts (1 or more).
  static uint64_t PauseAfter(uint32_t failures);

  // An attempt of `osd` from `stage` failed at `now_ms`: the next one is due
  // after the pause. `failures` counts the attempts before this one.
  void Failed(uint16_t osd, Stage stage, bool ec, uint32_t failures, uint64_t now_ms);
  // Takes out the entries due at `now_ms`, ascending osd id; each comes back
  // only through Failed, and stays under way (Open) until then or End.
  std::vector<Entry> TakeDue(uint64_t now_ms);
  // Puts back an entry that TakeDue handed out and no attempt used, unless
  // a newer one of the osd came meanwhile.
  void Restore(const Entry& entry);
  // An attempt of the osd begins and ends.
  void Begin(uint16_t osd);
  void End(uint16_t osd);
  // A new check of the osd (or its removal) replaces what was open.
  void Forget(uint16_t osd);
  // Whether the osd's check is open: an attempt due later or under way.
  bool Open(uint16_t osd);
  size_t size();

 private:
  std::mutex mutex_;
  std::map<uint16_t, Entry> entries_;
  std::set<uint16_t> asking_;
};
