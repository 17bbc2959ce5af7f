// Encode and decode of typical messages: a plain answer, and a record with a
// string, a sized collection of osd ids and a counted map.
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/message/enc_dec.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"

namespace {

struct Typical {
  uint32_t id = 0;
  std::string name;
  std::vector<uint16_t> osds;
  std::map<uint32_t, uint64_t> sizes;
  template <class This, class Coder>
  static void Encode(This o, Coder& c) {
    PadFieldTo pad(c, 8);
    c % o->id % encdec::Str(o->name, 4) % o->osds % o->sizes;
  }
};

Typical Sample() {
  Typical t;
  t.id = 42;
  t.name = "chunk-0000000000000042";
  for (uint16_t i = 1; i <= 16; ++i) t.osds.push_back(i);
  for (uint32_t i = 0; i < 8; ++i) t.sizes[i] = i * 4096;
  return t;
}

void BM_EncodeRecord(benchmark::State& st) {
  Typical t = Sample();
  std::string buf(4096, '\0');
  for (auto _ : st) {
    Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
    enc % t;
    benchmark::DoNotOptimize(enc.length());
  }
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& st) {
  Typical t = Sample();
  std::string buf(4096, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  enc % t;
  for (auto _ : st) {
    Typical back;
    Decoder dec(buf.data(), enc.length());
    dec % back;
    benchmark::DoNotOptimize(dec.Ok());
  }
}
BENCHMARK(BM_DecodeRecord);

void BM_EncodeAnswer(benchmark::State& st) {
  WriteChunkRespMsg m(1 << 20);
  std::string buf(128, '\0');
  for (auto _ : st) {
    Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(enc.length());
  }
}
BENCHMARK(BM_EncodeAnswer);

void BM_CreateMessageFromBuffer(benchmark::State& st) {
  NetMessageFactory f;
  WriteChunkRespMsg m(1 << 20);
  std::string buf(m.MeasureMessage(), '\0');
  m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  for (auto _ : st) {
    NetMessage* msg = f.CreateMessage(buf.data(), buf.size());
    benchmark::DoNotOptimize(msg->opcode());
    delete msg;
  }
}
BENCHMARK(BM_CreateMessageFromBuffer);

}  // namespace

BENCHMARK_MAIN();
