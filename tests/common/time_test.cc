#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/bit_store.h"
#include "common/synchronized_counter.h"
#include "common/time.h"

namespace {

// Minimal coders with the shape BitStore's template codec expects.
struct VecEnc {
  std::vector<uint32_t> words;
  VecEnc& operator%(uint32_t v) {
    words.push_back(v);
    return *this;
  }
};
struct VecDec {
  std::vector<uint32_t> words;
  size_t pos = 0;
  bool failed = false;
  VecDec& operator%(uint32_t& v) {
    if (pos < words.size() && !failed) {
      v = words[pos];
    } else {
      v = 0;
      failed = true;
    }
    pos++;
    return *this;
  }
  uint64_t Remaining() const { return pos >= words.size() ? 0 : (words.size() - pos) * 4; }
  void Fail() { failed = true; }
};

}  // namespace

TEST(TimeTest, PrintTable) {
  struct Row {
    unsigned us;
    const char* text;
  } rows[] = {{0, "0us"},        {999, "999us"},    {1000, "1ms"},      {999999, "999ms"},
              {1000000, "1.0s"}, {1250000, "1.2s"}, {12345678, "12.3s"}};
  for (const auto& r : rows) EXPECT_EQ(Time::Print(r.us), r.text) << r.us;
}

TEST(TimeTest, ElapsedOnBothClocks) {
  Time coarse;
  TimeFine fine;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GE(coarse.ElapsedMS(), 280u);
  EXPECT_LT(coarse.ElapsedMS(), 5000u);
  EXPECT_GE(fine.ElapsedMicro(), 300000u);
  // A reset clock counts from the reset: it cannot show more than the time
  // spent around it (give or take the millisecond a split second rounds to),
  // however long a loaded machine takes.
  auto before = std::chrono::steady_clock::now();
  fine.SetToNow();
  uint32_t since_reset = fine.ElapsedMS();
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  EXPECT_LE(since_reset, static_cast<uint32_t>(spent.count()) + 1);
}

TEST(TimeTest, PlainReadingsShareTheirClocksUnits) {
  // Each reading lies between two readings of the clock it names, in its
  // unit; the coarse clock may lag the fine one by a tick (a few ms at most).
  using namespace std::chrono;
  auto steady_ms = [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); };
  int64_t before = steady_ms();
  int64_t mono = MonoNowMs();
  int64_t coarse_ms = CoarseNowMs();
  int64_t coarse_ns = CoarseNowNs();
  int64_t after = steady_ms();
  EXPECT_GE(mono, before);
  EXPECT_LE(mono, after);
  EXPECT_LE(coarse_ms, after);
  EXPECT_GE(coarse_ms, before - 100);
  EXPECT_GE(coarse_ns / 1000000, coarse_ms);
  EXPECT_LE(coarse_ns / 1000000, after);
}

TEST(SynchronizedCounterTest, WaitsForAtLeastN) {
  SynchronizedCounter c;
  std::atomic<bool> done{false};
  std::thread w([&] {
    c.WaitForCount(3);
    done = true;
  });
  c.IncCount();
  c.IncCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // Two increments before the waiter wakes must not step over the target.
  c.IncCount();
  c.IncCount();
  w.join();
  EXPECT_TRUE(done.load());
  c.WaitForCount(2);  // already past: returns at once
}

TEST(BitStoreTest, WireForms) {
  struct Row {
    uint32_t size;
    std::vector<uint32_t> want;
  } rows[] = {
      {32, {32, 0, 0x5, 0}},
      {64, {64, 0, 0x5, 0x100}},
      {96, {96, 0, 0x5, 0x100, 0, 0}},
  };
  for (const auto& r : rows) {
    BitStore b;
    b.SetSize(r.size);
    b.ClearBits();
    b.SetBit(0, true);
    b.SetBit(2, true);
    b.SetBit(40, true);
    VecEnc enc;
    b.Encode(enc);
    EXPECT_EQ(enc.words, r.want) << r.size;
    EXPECT_EQ(enc.words.size() * 4 % 8, 0u);

    VecDec dec{enc.words};
    BitStore back;
    back.Decode(dec);
    EXPECT_FALSE(dec.failed);
    EXPECT_TRUE(back == b) << r.size;
  }
}

TEST(BitStoreTest, SizesAndBits) {
  BitStore b;
  b.ClearBits();
  b.SetBit(3, true);
  b.SetBit(40, true);  // beyond the set: ignored
  EXPECT_EQ(b.num_bits(), 32u);
  EXPECT_FALSE(b.GetBit(40));
  b.SetSize(20);  // same word count keeps the bits
  EXPECT_TRUE(b.GetBit(3));
  b.SetSize(41);
  b.ClearBits();
  EXPECT_EQ(b.num_bits(), 64u);
  b.SetBit(40, true);
  EXPECT_TRUE(b.GetBit(40));
  BitStore c;
  c = b;
  EXPECT_TRUE(c == b);
  c.FreeHigherBits();
  EXPECT_EQ(c.num_bits(), 32u);
}

TEST(BitStoreTest, DecodeRefusesBeforeAllocating) {
  {  // num_bits 0 reads the low word and one pad word
    VecDec dec{{0, 0, 7, 0}};
    BitStore b;
    b.Decode(dec);
    EXPECT_FALSE(dec.failed);
    EXPECT_EQ(b.num_bits(), 32u);
    EXPECT_TRUE(b.GetBit(0));
    EXPECT_EQ(dec.pos, 4u);
  }
  {  // a huge count in a short record
    VecDec dec{{0xFFFFFFE0u, 0, 1, 0}};
    BitStore b;
    b.Decode(dec);
    EXPECT_TRUE(dec.failed);
    EXPECT_EQ(b.num_bits(), 32u);
  }
  {  // a count above the protocol maximum even if bytes were there
    std::vector<uint32_t> w = {BitStore::kMaxWireBits + 32, 0, 0};
    w.resize(3 + (BitStore::kMaxWireBits + 32) / 32, 0);
    VecDec dec{w};
    BitStore b;
    b.Decode(dec);
    EXPECT_TRUE(dec.failed);
  }
  {  // truncated higher words
    VecDec dec{{128, 0, 1, 2}};
    BitStore b;
    b.Decode(dec);
    EXPECT_TRUE(dec.failed);
  }
}
