#include "ec/ec_redo_merge.h"

#include <algorithm>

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

ECRowRebuildPlan PlanRowRebuilds(const ECRedoOpMap& ops, const std::vector<std::set<std::string>>& reported,
                                 const std::vector<bool>& usable, size_t preferred, uint32_t k,
                                 const std::function<bool(size_t index, const std::string& key)>& touched) {
  ECRowRebuildPlan plan;
  const size_t n = std::min(reported.size(), usable.size());
  for (const auto& [key, op] : ops) {
    if (op != ECRedoOp_Replay) continue;
    ECRowRebuild r;
    r.key = key;
    auto holds = [&](size_t i) { return reported[i].count(r.key) != 0; };
    for (size_t i = 0; i < n; ++i)
      if (usable[i] && !holds(i) && touched(i, key)) r.targets.push_back(i);
    if (r.targets.empty()) continue;
    auto serves = [&](size_t i) { return usable[i] && (holds(i) || !touched(i, r.key)); };
    if (preferred < n && serves(preferred)) r.sources.push_back(preferred);
    for (size_t i = 0; i < n; ++i)
      if (i != preferred && serves(i)) (r.sources.size() < k ? r.sources : r.spares).push_back(i);
    if (k > 0 && r.sources.size() == k)
      plan.rebuilds.push_back(std::move(r));
    else
      plan.resync.push_back(std::move(r));
  }
  return plan;
}
