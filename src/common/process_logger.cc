#include "common/process_logger.h"

#include <memory>
#include <stdexcept>

#include "common/exceptions.h"
#include "common/logger.h"
#include "common/path.h"

void StartProcessLogger(int level, const std::string& path) {
  if (!path.empty()) {
    std::string norm = Path(path).str();
    if (norm.empty() || norm[0] != '/') throw InvalidConfigException("Path to log file must be absolute");
  }
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  Logger::logger_ = std::make_unique<Logger>(level, path);
}
