#include "common/assert.h"

#include "common/logger.h"

void Assert(bool condition, const std::string& description) {
  if (condition) return;
  if (!LogEnabled(LogTopic::General, LogInfo)) return;
  Logger::logger_->Log(LogTopic::General, LogInfo, "Assert", __LINE__,
                       ("Unexpected condition " + description).c_str());
}
