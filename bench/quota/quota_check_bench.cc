// The exceeded-quota check on every quota-checked write: the store of the
// target osd from ExceededQuotaPerOsd (its map's shared lock) and the
// three-argument lookup (the store's shared lock), from 1 and 8 threads,
// with empty sets and with 10^5 ids in each set. BM_SharedLockRoundTrip is
// the ceiling: one uncontended shared lock and unlock; the check should cost
// about two of them. Compare the ns/iteration of the two.
#include <benchmark/benchmark.h>

#include <list>
#include <shared_mutex>

#include "net/message/catalogue/quota_msgs.h"
#include "quota/exceeded_quota_per_osd.h"

namespace {

ExceededQuotaPerOsd* Stores(bool full) {
  static ExceededQuotaPerOsd empty_stores, full_stores;
  static bool filled = [] {
    for (uint16_t osd = 1; osd <= 4; ++osd) {
      empty_stores.add(osd, true);
      auto s = full_stores.add(osd, true);
      std::list<uint32_t> ids;
      for (uint32_t i = 0; i < 100000; ++i) ids.push_back(i * 3 + 1);
      for (int32_t type : {QuotaDataType_USER, QuotaDataType_GROUP})
        for (int32_t limit : {QuotaLimitType_SIZE, QuotaLimitType_INODE}) s->UpdExceededQuota(&ids, type, limit);
    }
    return true;
  }();
  (void)filled;
  return full ? &full_stores : &empty_stores;
}

void BM_QuotaCheck(benchmark::State& state) {
  ExceededQuotaPerOsd* stores = Stores(state.range(0) != 0);
  uint32_t uid = static_cast<uint32_t>(state.thread_index()) * 7919;
  int refused = 0;
  for (auto _ : state) {
    auto store = stores->get(static_cast<uint16_t>(1 + (uid & 3)));
    refused += store->IsQuotaExceeded(uid, uid + 1, QuotaLimitType_SIZE) != 0;
    uid += 3;  // ids 3k+1 are in the full sets: some hit, most miss
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_QuotaCheck)->ArgName("full")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedLockRoundTrip(benchmark::State& state) {
  thread_local std::shared_mutex mu;  // one per thread: uncontended
  for (auto _ : state) {
    mu.lock_shared();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_SharedLockRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
