#include "net/message/catalogue/mds_resp_msgs.h"

#include "common/backtrace.h"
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
  ZLOG_FN(LogTopic::General, LogWarn, "EncodeCheck", "Sanity check failed");
  LogCallerBacktrace();
  dec.Fail();
}
