// What the resync benchmarks share: the build folder from the bench's own
// path, a steady clock in seconds, and the seconds between two lines of a
// daemon's log. Header-only; every function runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace resyncbench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `rel` under the build directory, from the bench's path
// <build>/bench/resync/<binary>.
inline std::string BuildPath(const std::string& self, const std::string& rel) {
  std::string p = self;
  for (int up = 0; up < 3; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

// The time of day of the log line holding `at` ("[LVL] [Mon15 HH:MM:SS.nnnnnnnnn ...").
inline double LineTime(const std::string& log, size_t at) {
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  const size_t sp = log.find(' ', log.find('[', line + 1));
  int h = 0, m = 0;
  double s = 0;
  if (sp == std::string::npos || sscanf(log.c_str() + sp + 1, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

// Seconds from the first line with `from` to the first line with `to`
// after it; -1 when either is missing.
inline double LogSpan(const std::string& log, const std::string& from, const std::string& to) {
  const size_t a = log.find(from);
  const size_t b = a == std::string::npos ? std::string::npos : log.find(to, a);
  if (b == std::string::npos) return -1;
  double d = LineTime(log, b) - LineTime(log, a);
  if (d < 0) d += 86400;
  return d;
}

}  // namespace resyncbench
