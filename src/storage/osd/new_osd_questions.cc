#include "storage/osd/new_osd_questions.h"

#include <algorithm>

uint64_t NewOsdQuestions::PauseAfter(uint32_t failures) {
  uint64_t pause = kFirstPauseMs;
  for (uint32_t i = 1; i < failures && pause < kMostPauseMs; ++i) pause *= 2;
  return std::min(pause, kMostPauseMs);
}

void NewOsdQuestions::Failed(uint16_t osd, Stage stage, bool ec, uint32_t failures, uint64_t now_ms) {
  Entry e;
  e.osd = osd;
  e.stage = stage;
  e.ec = ec;
  e.failures = failures + 1;
  e.due_ms = now_ms + PauseAfter(e.failures);
  std::lock_guard<std::mutex> lk(mutex_);
  entries_[osd] = e;
}

std::vector<NewOsdQuestions::Entry> NewOsdQuestions::TakeDue(uint64_t now_ms) {
  std::vector<Entry> due;
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.due_ms <= now_ms) {
      due.push_back(it->second);
      asking_.insert(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void NewOsdQuestions::Restore(const Entry& entry) {
  std::lock_guard<std::mutex> lk(mutex_);
  entries_.emplace(entry.osd, entry);
  asking_.erase(entry.osd);
}

void NewOsdQuestions::Begin(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  asking_.insert(osd);
}

void NewOsdQuestions::End(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  asking_.erase(osd);
}

void NewOsdQuestions::Forget(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  entries_.erase(osd);
}

bool NewOsdQuestions::Open(uint16_t osd) {
  std::lock_guard<std::mutex> lk(mutex_);
  return entries_.count(osd) != 0 || asking_.count(osd) != 0;
}

size_t NewOsdQuestions::size() {
  std::lock_guard<std::mutex> lk(mutex_);
  return entries_.size();
}
