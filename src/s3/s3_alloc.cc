#include "s3/s3_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace s3 {

namespace {
std::atomic<int64_t> g_live{0};
}  // namespace

char* S3Alloc::Malloc(const char*, size_t n) {
  if (n == 0) return nullptr;
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(p);
}

void S3Alloc::Free(void* p) {
  if (p == nullptr) return;
  std::free(p);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

int64_t S3Alloc::LiveBlocks() { return g_live.load(std::memory_order_relaxed); }

}  // namespace s3
