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
// Each check of an osd has a generation of its own, and every report names
// the generation of the attempt it is about: an attempt that was under way
// (or handed out) when a new check of the osd began, or the osd went, can
// neither put its check back nor end the newer one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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
    uint64_t generation = 0;  // the check's, from Forget
  };

  static constexpr uint64_t kFirstPauseMs = 1000;
  static constexpr uint64_t kMostPauseMs = 30000;
  // The pause after `failures` failed attempts (1 or more).
  static uint64_t PauseAfter(uint32_t failures);

  // An attempt of `osd` from `stage` failed at `now_ms`: the next one is due
  // after the pause. `failures` counts the attempts before this one. Nothing
  // for an older generation.
  void Failed(uint16_t osd, uint64_t generation, Stage stage, bool ec, uint32_t failures, uint64_t now_ms);
  // Takes out the entries due at `now_ms`, ascending osd id, each with its
  // generation; each comes back only through Failed, and stays under way
  // (Open) until then or End.
  std::vector<Entry> TakeDue(uint64_t now_ms);
  // Puts back an entry that TakeDue handed out and no attempt used, unless
  // a newer one of the osd came meanwhile or its check is gone.
  void Restore(const Entry& entry);
  // An attempt of the osd's check of `generation` begins (false, and nothing
  // changes, when that check is no longer the osd's) and ends.
  bool Begin(uint16_t osd, uint64_t generation);
  void End(uint16_t osd, uint64_t generation);
  // A new check of the osd (or its removal) replaces what was open, the
  // attempt under way included; the new check's generation.
  uint64_t Forget(uint16_t osd);
  // A new check of the osd begins: as Forget, and the check is open (under
  // way) from here on, before its first attempt has begun, so nothing sees
  // it settled in between. End with the generation answered closes it.
  uint64_t Renew(uint16_t osd);
  // Whether the osd's check is open: an attempt due later or under way.
  bool Open(uint16_t osd);
  size_t size();

 private:
  bool Current(uint16_t osd, uint64_t generation) const;

  std::mutex mutex_;
  std::map<uint16_t, Entry> entries_;
  // The osds with an attempt under way, with its generation.
  std::map<uint16_t, uint64_t> asking_;
  // The generation of each osd's latest check; 0 before the first.
  std::map<uint16_t, uint64_t> generations_;
};
