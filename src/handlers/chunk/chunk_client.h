// The client side of the chunk data path: sends chunk write requests with
// their data and chunk read requests, and parses the answers and the read
// data stream. Used by the chunk client tool, the benchmark and tests. One
// object per connection; not thread-safe. Socket failures are thrown.
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"

class NetMessage;
class Socket;

// The outcome of one request-answer exchange of ChunkClient::Call.
struct ChunkAnswer {
  // The answer had the expected opcode and decoded.
  bool ok = false;
  // The answer's opcode; for a control answer (4009) its code and text.
  uint16_t opcode = 0;
  int32_t code = 0;
  std::string text;
};

struct ChunkTarget {
  uint16_t osd = 1;
  uint32_t session = 1;
  PathInfo path_info;
  // The open intent and I/O bits of the requests (WriteChunkMsg and
  // ReadChunkMsg flags: read-write intent by default; sync or direct I/O).
  uint32_t write_flags = 0x4;
  uint32_t read_flags = 0;
  // Header feature bits of the writes (mirror, forwarded copy, standby)
  // and of the reads (mirror, second copy).
  uint16_t write_features = 0;
  uint16_t read_features = 0;
  // The erasure-coded pair of reads with the EC bit (0x1000).
  int32_t ec_block_size = -1;
  uint32_t ec_start_index = 0;
  // The owner of the writes, sent when write_features has the owner bit
  // (0x2), which also asks for the quota check.
  uint32_t user = 0;
  uint32_t group = 0;
  // The project id the chunk file is stamped with, sent when the features
  // carry the project bit (0x0080 of writes, 0x0400 of reads).
  uint64_t project = 0;
};

class ChunkClient {
 public:
  explicit ChunkClient(Socket* sock, int timeout_ms = 60000) : sock_(sock), timeout_ms_(timeout_ms) {}

  // Writes `len` bytes at `off`: the answer (bytes written or a negated
  // ZarnErr).
  int64_t Write(const ChunkTarget& t, const std::string& chunk_id, int64_t off, const char* data, int64_t len);
  // Reads up to `len` bytes at `off` into `out` (resized); the closing word
  // (0 for a complete read, or a negated ZarnErr). `*got` receives the byte
  // count delivered.
  int64_t Read(const ChunkTarget& t, const std::string& chunk_id, int64_t off, int64_t len, char* out,
               int64_t* got);
  // Sends `req` and reads one whole answer; decodes it into `resp` when it
  // has resp's opcode.
  ChunkAnswer Call(const NetMessage& req, NetMessage& resp);

 private:
  Socket* sock_;
  int timeout_ms_;
};
