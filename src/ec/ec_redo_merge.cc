#include "ec/ec_redo_merge.h"

void MergeECRedoStatus(const ECPrepStatusRecordContents& records, const SettableFileAttribs& attribs,
                       ECRedoOpMap& redo_ops, SettableFileAttribs& merged) {
  for (const auto& [key, rec] : records) {
    if ((rec.status & 0xff) == ECRedoStatus_Committed)
      redo_ops[key] = ECRedoOp_Replay;
    else
      redo_ops.emplace(key, ECRedoOp_Drop);
  }
  if (attribs.mtime_sec > merged.mtime_sec) merged = attribs;
}
