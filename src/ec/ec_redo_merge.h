// The master's merge of its group's prepared-write reports of one chunk
// into one decision per write: a write any osd holds as committed is
// redone everywhere, one that every reporting osd holds only as prepared is
// dropped everywhere. The chunk's attributes to restore are those of the
// report with the latest modification time (the first of equals). Plain
// values; one redo work merges on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"

// Folds one osd's records and file attributes into `redo_ops` and
// `merged`. The result does not depend on the order of the reports, but for
// which of equally recent attributes is kept. A report whose modification
// time is 0 or below never replaces the attributes.
void MergeECRedoStatus(const ECPrepStatusRecordContents& records, const SettableFileAttribs& attribs,
                       ECRedoOpMap& redo_ops, SettableFileAttribs& merged);

// ---- Osds without a record of a replayed write. A participant stopped
// between the master's commit order and the end of its own write keeps no
// record of the write while the others apply it: its column would keep the
// old bytes under the new parity. The redo rebuilds such a column's part of
// the write from k osds that hold the write (or whose column the write does
// not change), and marks the osds for EC resync when fewer than k can serve.
struct ECRowRebuild {
  std::string key;
  std::vector<size_t> targets;  // group indexes to rebuild, ascending
  std::vector<size_t> sources;  // k group indexes to decode from
  // The further indexes that can serve, in index order: a source whose
  // block cannot be read is replaced by the first of them.
  std::vector<size_t> spares;
};

struct ECRowRebuildPlan {
  std::vector<ECRowRebuild> rebuilds;
  // Keys whose lacking osds cannot be rebuilt, with those osds' indexes.
  std::vector<ECRowRebuild> resync;
};

// For every key decided ECRedoOp_Replay: the targets are the usable
// indexes that did not report it and whose column the write changes
// (`touched`); the sources the usable indexes that reported it or whose
// column it leaves alone, `preferred` first (when it qualifies), then in
// index order, k of them; the rest of those are the spares. `reported` and `usable` have one entry per index.
ECRowRebuildPlan PlanRowRebuilds(const ECRedoOpMap& ops, const std::vector<std::set<std::string>>& reported,
                                 const std::vector<bool>& usable, size_t preferred, uint32_t k,
                                 const std::function<bool(size_t index, const std::string& key)>& touched);
