#include "common/assert.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/log_rate_limit.h"
#include "common/logger.h"

namespace {

// The limiter of one calling line; made on its first failed condition and
// kept for the life of the process (the calling lines are a fixed set).
LogRateLimit& LimitOf(const char* file, int line) {
  using Site = std::pair<std::string_view, int>;
  static std::mutex mu;
  static std::map<Site, LogRateLimit> limits;
  std::lock_guard<std::mutex> g(mu);
  auto it = limits
                .try_emplace(Site{file != nullptr ? file : "", line}, LogRateLimit::kPeerIntervalMs,
                             LogRateLimit::kPeerBurst)
                .first;
  return it->second;
}

}  // namespace

void Assert(bool condition, const std::string& description, const char* file, int line) {
  if (condition) return;
  if (!LogEnabled(LogTopic::General, LogInfo)) return;
  uint64_t held_back = 0;
  if (!LimitOf(file, line).Allow(&held_back)) return;
  Logger::logger_->Log(LogTopic::General, LogInfo, "Assert", __LINE__,
                       LogRateLimit::WithHeldBack("Unexpected condition " + description, held_back).c_str());
}
