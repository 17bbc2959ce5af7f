#include "tools/zarn-chunk/write_data.h"

#include <cstdio>

std::string Generated(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[static_cast<size_t>(i)] = static_cast<char>(x);
  }
  return s;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}
