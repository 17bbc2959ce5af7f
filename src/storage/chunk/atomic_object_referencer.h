// The holder of a shared object in a store (chunk directories, sessions, open
// chunk files): an atomic reference count and whether the holder destroys the
// object with itself. Counts may change under a store's read lock; the store
// decides under its write lock when a holder at zero goes.
#pragma once

#include <atomic>
#include <cstdint>

// Logs the "count already zero" bug with a backtrace (out of line, so this
// header has no log calls).
void ReportReleaseAtZero();

template <typename T>
class AtomicObjectReferencer {
 public:
  explicit AtomicObjectReferencer(T object, bool owns_object = true) : owns_object(owns_object), object(object) {}
  ~AtomicObjectReferencer() {
    if (owns_object) delete object;
  }
  AtomicObjectReferencer(const AtomicObjectReferencer&) = delete;
  AtomicObjectReferencer& operator=(const AtomicObjectReferencer&) = delete;

  T reference() {
    ref_count.fetch_add(1);
    return object;
  }
  // Drops one reference and returns the count left. A release at zero is a
  // bug of the caller: it is reported and the count stays 0.
  int64_t release() {
    int64_t cur = ref_count.load();
    while (true) {
      if (cur <= 0) {
        ReportReleaseAtZero();
        return 0;
      }
      if (ref_count.compare_exchange_weak(cur, cur - 1)) return cur - 1;
    }
  }
  int64_t getRefCount() const { return ref_count.load(); }
  T getReferencedObject() const { return object; }

  std::atomic<int64_t> ref_count{0};
  bool owns_object;
  T object;
};
