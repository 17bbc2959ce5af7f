// The client side of the erasure-coded chunk write (3046 and its answer
// 3047): sends the request to the daemon of the group's master osd, then its
// data, and reads the answer. Used by zarn-chunk's ec-write, the daemon tests
// and the EC benchmark. One object per connection; not thread-safe; socket
// failures are thrown (SocketException).
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"

class Socket;
struct ChunkS3Info;
struct GdsInfo;

struct ECWriteTarget {
  uint16_t group = 1;
  uint32_t block_size = 4096;
  uint32_t start_index = 0;
  uint32_t session = 1;
  PathInfo path_info;
  // The open flags of the request: read-write by default.
  uint32_t access_flags = 0x2;
  // Header feature bits (0x1 makes the request a master's slave head).
  uint16_t features = 0;
  // With bit 0x1: the slave's osd-local range and the write's task id; the
  // request's osd field then names the slave's osd (`osd`).
  uint16_t osd = 0;
  int64_t loff = 0, lcnt = 0;
  std::string task_id;
  // With bit 0x20: the list of the client's registered buffers the master
  // pulls the data from (the caller keeps it alive); nothing follows the
  // request on the connection then.
  const GdsInfo* gds = nullptr;
  // A chunk tiered to S3: its record (bit 0x80; the caller keeps it alive)
  // and, when not 0, the stripe width behind the chunk's end (bit 0x100).
  const ChunkS3Info* s3 = nullptr;
  uint32_t width = 0;
};

class ECWriteClient {
 public:
  explicit ECWriteClient(Socket* sock, int timeout_ms = 120000) : sock_(sock), timeout_ms_(timeout_ms) {}

  // Writes [off, off+cnt) of `chunk`: the answer, `cnt` or a negated ZarnErr.
  int64_t Write(const ECWriteTarget& t, const std::string& chunk, int64_t off, const char* data, int64_t cnt);
  // The request alone (its data is the caller's to send), and the answer
  // alone: for pipelined requests and requests whose data lies.
  void SendRequest(const ECWriteTarget& t, const std::string& chunk, int64_t off, int64_t cnt);
  int64_t RecvAnswer();
  // The bytes of one request as it goes on the wire, header included.
  static std::string Encode(const ECWriteTarget& t, const std::string& chunk, int64_t off, int64_t cnt);

 private:
  Socket* sock_;
  int timeout_ms_;
};
