#include "common/ec_test_pause.h"

#include <unistd.h>

#include "common/logger.h"

namespace {

const char* Name(ECPausePoint p) {
  switch (p) {
    case ECPausePoint::kSlaveData: return "slave_data";
    case ECPausePoint::kSlaveCommit: return "slave_commit";
    case ECPausePoint::kSlaveFlushed: return "slave_flushed";
    case ECPausePoint::kMasterCommit: return "master_commit";
    case ECPausePoint::kMasterStarted: return "master_started";
    case ECPausePoint::kMigratePiece: return "migrate_piece";
  }
  return "?";
}

}  // namespace

void ECTestPause::Set(const std::string& text) {
  points_.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    if (item.empty()) continue;
    const size_t sep = item.find('@');
    const std::string name = item.substr(0, sep);
    const std::string eid = sep == std::string::npos ? std::string() : item.substr(sep + 1);
    bool found = false;
    for (ECPausePoint p :
         {ECPausePoint::kSlaveData, ECPausePoint::kSlaveCommit, ECPausePoint::kSlaveFlushed,
          ECPausePoint::kMasterCommit, ECPausePoint::kMasterStarted, ECPausePoint::kMigratePiece}) {
      if (name != Name(p)) continue;
      points_.emplace_back(p, eid);
      found = true;
    }
    if (!found) ZLOG_WARN(LogTopic::Ec, "Ignoring ec test pause entry={}", item);
  }
}

bool ECTestPause::Armed(ECPausePoint point, const std::string& eid) const {
  for (const auto& [p, e] : points_)
    if (p == point && (e.empty() || e == eid)) return true;
  return false;
}

void ECTestPause::At(ECPausePoint point, const std::string& eid) const {
  if (points_.empty() || !Armed(point, eid)) return;
  ZLOG_WARN(LogTopic::Ec, "EC test pause point={} eid={}", Name(point), eid);
  for (;;) pause();
}
