// Server side of the erasure-coded migrate write (9007) in both roles: the
// erasure-coded write's protocol (checks, range lock, alignment read,
// heads, encode and per-column sends, commit words, prepared records, the
// final verdict) with this message's own answer (9008), slave heads of
// this opcode, the truncation of every member's chunk file before the
// first piece's data, and the sparse write of the shares. The first piece
// (with `truncate`) drops the old copy, so what it does not cover of its
// stripes is zeros: its read step reads nothing. Taken only from
// a storage server, as master and as slave. The master pulls data that the
// sender's buffer list describes by one-sided RDMA reads when the request
// came over an RDMA connection, with the erasure-coded write's loop; over
// any other connection, and on a slave, such a request is refused. One
// object per request, run once by one worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ec/write/ec_write_chunk_msg_ex.h"
#include "migrate/ec_migrate_write_msg.h"

class ECMigrateWriteMsgEx : public ECWriteChunkMsgEx {
 public:
  ECMigrateWriteMsgEx() : ECWriteChunkMsgEx(ECMigrateWriteMsg::kOpcode) {}

  uint16_t GetFeatureMask() const override { return ECMigrateWriteMsg::kMigrateFeatureMask; }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;

  bool truncate = false;
  bool sparse = false;

 protected:
  void SendAnswer(RespCtx& ctx, CountOrErr value) override;
  std::unique_ptr<ECWriteChunkMsg> NewHead() const override;
  [[nodiscard]] ZarnErr Admit(RespCtx& ctx) override;
  [[nodiscard]] ZarnErr BeforeData(SessionLocalFile* file) override;
  bool SparseShare() const override { return sparse; }
  std::unique_ptr<ECAlignRead> NewAlign(RespCtx& ctx, SessionLocalFile* file) override;
};
