#include "migrate/ec_migrate_write_msg.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"

void ECMigrateWriteMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  if (gds.dma_count > GdsInfo::kMaxBuffers && Has(kGds))
    ZLOG_WARN(LogTopic::General, "Received a request for={} buffers, maximum is={}", gds.dma_count,
              GdsInfo::kMaxBuffers);
  Code(this, enc);
}

bool ECMigrateWriteMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) {
    dec % prefixValue;
    if (dec.Failed()) prefixValue = 0;
  }
  Code(this, dec);
  // Any sender can state a count past the buffers: a refusal line.
  if (dec.Ok() && Has(kGds) && gds.dma_count > GdsInfo::kMaxBuffers)
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a request for={} buffers, maximum is={}", gds.dma_count,
                 GdsInfo::kMaxBuffers);
  return dec.Ok();
}
