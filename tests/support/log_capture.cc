#include "support/log_capture.h"

#include <sstream>

LogCapture::LogCapture(int level) : path_(dir_ / "test.log") {
  saved_ = std::move(Logger::logger_);
  Logger::logger_ = std::make_unique<Logger>(level, path_);
}

LogCapture::~LogCapture() { Logger::logger_ = std::move(saved_); }

std::string LogCapture::Text() const {
  fflush(nullptr);
  return ReadFileText(path_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
