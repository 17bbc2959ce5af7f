#include "common/registered_buffers.h"

#include <atomic>

namespace {

std::atomic<RegisteredBufferForgetFn> g_forget{nullptr};

}  // namespace

void SetRegisteredBufferForget(RegisteredBufferForgetFn fn) { g_forget.store(fn, std::memory_order_release); }

void ForgetRegisteredBuffer(const void* start, uint64_t len) {
  if (start == nullptr || len == 0) return;
  if (RegisteredBufferForgetFn fn = g_forget.load(std::memory_order_acquire)) fn(start, len);
}
