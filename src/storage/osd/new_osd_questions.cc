#include "storage/osd/new_osd_questions.h"

#include <algorithm>

uint64_t NewOsdQuestions::PauseAfter(uint32_t failures) {
  uint64_t pause = kFirstPauseMs;
  for (uint32_t i = 1; i < failures && pause < kMostPauseMs; ++i) pause *= 2;
  return std::min(pause, kMostPauseMs);
}

bool NewOsdQuestions::Current(uint16_t osd, uint64_t generation) const {
  auto it = generations_.find(osd);
  return (it == generations_.end() ? 0 : it->second) == generation;
}

void NewOsdQuestions::Failed(uint16_t osd, uint64_t generation, Stage stage, bool ec, uint32_t failures,
                             uint64_t now_ms) {
  Entry e;
  e.osd = osd;
  e.stage = stage;
  e.ec = ec;
  e.failures = failures + 1;
  e.due_ms = now_ms + PauseAfter(e.failures);
  e.generation = generation;
  std::lock_guard<std::mutex> lk(mutex_);
  if (!Current(osd, generation)) return;
  entries_[osd] = e;
}

std::vector<NewOsdQuestions::Entry> NewOsdQuestions::TakeDue(uint64_t now_ms) {
  std::vector<Entry> due;
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.due_ms <= now_ms) {
      due.push_back(it->second);
      asking_[it->first] = it->second.generation;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void NewOsdQuestions::Restore(const Entry& entry) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!Current(entry.osd, entry.generation)) return;
  entries_.emplace(entry.osd, entry);
  auto it = asking_.find(entry.osd);
  if (it != asking_.end() && it->second == entry.generation) asking_.erase(it);
}

bool NewOsdQuestions::Begin(uint16_t osd, uint64_t generation) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!Current(osd, generation)) return false;
  asking_[osd] = generation;
  return true;
}

void NewOsdQuestions::End(uint16_t osd, uint64_t generation) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = asking_.find(osd);
  if (it != asking_.end() && it->second == generation) asking_.erase(it);
}

uint64_t NewOsdQuestions::Forget(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  entries_.erase(osd);
  asking_.erase(osd);
  return ++generations_[osd];
}

uint64_t NewOsdQuestions::Renew(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  entries_.erase(osd);
  const uint64_t generation = ++generations_[osd];
  asking_[osd] = generation;
  return generation;
}

bool NewOsdQuestions::Open(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  return entries_.count(osd) != 0 || asking_.count(osd) != 0;
}

size_t NewOsdQuestions::size() {
  std::lock_guard<std::mutex> lk(mutex_);
  return entries_.size();
}
