// Kernel quota answers for the usage arithmetic, where this machine has no
// quota accounting: each (command, device, id) gets an errno or a record,
// anything unlisted `unlisted_err`. Installed for the life of
// the object; records every call.
#pragma once

#include <linux/dqblk_xfs.h>
#include <linux/quota.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/process_registry.h"
#include "common/quota_ctl.h"

class FakeQuotaCtl : public QuotaCtl {
 public:
  struct Answer {
    int err = 0;
    struct if_dqblk dq {};
    struct fs_disk_quota xq {};
  };

  FakeQuotaCtl() { ProcessRegistry::Get().quota_ctl = this; }
  ~FakeQuotaCtl() override { ProcessRegistry::Get().quota_ctl = nullptr; }

  // Q_GETQUOTA usage in bytes and inodes with the given valid bits.
  void Ext(int kind, const std::string& dev, uint32_t id, uint64_t bytes, uint64_t inodes,
           uint32_t valid = QIF_SPACE | QIF_INODES) {
    Answer a;
    a.dq.dqb_curspace = bytes;
    a.dq.dqb_curinodes = inodes;
    a.dq.dqb_valid = valid;
    answers_[{QCMD(Q_GETQUOTA, kind), dev, id}] = a;
  }
  // Q_XGETQUOTA usage in 512-byte blocks.
  void Xfs(int kind, const std::string& dev, uint32_t id, uint64_t blocks, uint64_t inodes) {
    Answer a;
    a.xq.d_bcount = blocks;
    a.xq.d_icount = inodes;
    answers_[{QCMD(Q_XGETQUOTA, kind), dev, id}] = a;
  }
  void Fail(int cmd, const std::string& dev, uint32_t id, int err) {
    Answer a;
    a.err = err;
    answers_[{cmd, dev, id}] = a;
  }

  int Call(int cmd, const std::string& device, uint32_t id, void* record) override {
    std::lock_guard g(mu_);
    calls.push_back(device + ":" + std::to_string(id));
    auto it = answers_.find({cmd, device, id});
    if (it == answers_.end()) return unlisted_err;
    if (it->second.err != 0) return it->second.err;
    if ((cmd >> SUBCMDSHIFT) == Q_XGETQUOTA)
      memcpy(record, &it->second.xq, sizeof(it->second.xq));
    else
      memcpy(record, &it->second.dq, sizeof(it->second.dq));
    return 0;
  }

  std::vector<std::string> calls;
  // What an unlisted call answers: ESRCH (quotas off), or ENOENT (no record).
  int unlisted_err = ESRCH;

 private:
  std::mutex mu_;
  std::map<std::tuple<int, std::string, uint32_t>, Answer> answers_;
};
