#include "common/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "common/logger.h"

void LogCallerBacktrace() {
  if (!LogEnabled(LogTopic::General, LogErr)) return;
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  Logger::logger_->LogBacktrace(n, symbols);
  free(symbols);
}

void DumpStack() {
  if (!LogEnabled(LogTopic::General, LogInfo)) return;
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return;
  for (int i = 0; i < n && i < 11; ++i) {
    std::string line = symbols[i];
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    auto close = line.find(')', plus == std::string::npos ? 0 : plus);
    if (open != std::string::npos && plus != std::string::npos && close != std::string::npos) {
      std::string module = line.substr(0, open);
      std::string symbol = line.substr(open + 1, plus - open - 1);
      std::string offset = line.substr(plus + 1, close - plus - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) symbol = demangled;
      free(demangled);
      ZLOG_INFO(LogTopic::General, "{} {} {}", module, symbol, offset);
    } else {
      ZLOG_INFO(LogTopic::General, "{}", line);
    }
  }
  free(symbols);
}
