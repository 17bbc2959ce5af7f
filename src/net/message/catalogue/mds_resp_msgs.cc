#include "net/message/catalogue/mds_resp_msgs.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"

void ListDirFromOffsetRespMsg::EncodeCheck(ListDirFromOffsetRespMsg* m, Decoder& dec) {
  const size_t types = m->types.get().size();
  const size_t names = m->names.get().size();
  const size_t eids = m->eids.get().size();
  const size_t offsets = m->offsets.get().size();
  ZLOG_FN(LogTopic::General, LogDbg, "EncodeCheck", "types={} names={} eids={} offsets={}", types, names, eids,
          offsets);
  bool ok = names == types && eids == types && offsets == types;
  if ((m->header.featureFlags & kNumbers) != 0)
    ok = ok && m->firstNumbers.get().size() == types && m->secondNumbers.get().size() == types;
  if (ok) return;
  // Any sender can make this answer (it is decoded before anyone asks who
  // sent it), so the line is a refusal: limited, and without a backtrace,
  // which would only show the receive path and cost some thirty lines.
  ZLOG_FN_LIMITED(LogTopic::General, LogWarn, "EncodeCheck", "Sanity check failed");
  dec.Fail();
}
