// The three etcd calls the persisted maps make (Get, Set, Remove; never
// repairing the channel themselves), over the handle a map holds, with the
// move of a record from an earlier key. Stateless; the caller holds its own
// map's lock across the calls. An empty handle (this daemon's) answers
// InternalError with an ERR line and touches nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/zarn_err.h"
#include "etcd/etcd_client.h"
#include "etcd/etcd_status.h"

namespace map_etcd {

struct Reply {
  etcd::EtcdStatus status;
  std::string value;
  bool no_client = false;

  bool ok() const { return !no_client && status.ok(); }
  ZarnErr err() const { return no_client ? ZarnErr_InternalError : etcd::StatusToZarnErr(status); }
};

// Which of the handle's key names a call uses.
using Key = std::string etcd::ETCDClient::*;

Reply Get(const std::shared_ptr<etcd::ETCDClient>& handle, Key key);
// Without a lease, compared on the client's master key.
Reply Set(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, const std::string& value);
Reply Remove(const std::shared_ptr<etcd::ETCDClient>& handle, Key key);
// Get of `key`; when it does not exist, Get of `legacy` in its place, and on
// success the value is written under `key` and, only when that worked,
// `legacy` removed. Neither write changes the answer: a failed write leaves
// the legacy record to be moved by a later load.
Reply GetMovingLegacy(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, Key legacy);

// A map record (group map, snapshot) as it is kept under its key.
using Record = std::map<std::string, std::string>;

// Set of `record` in its stored form.
Reply SetRecord(const std::shared_ptr<etcd::ETCDClient>& handle, Key key, const Record& record);
// The record in the answer `r` of a Get handed to `use`: the answer's error
// when it failed, and OK without calling `use` for an empty value (nothing
// stored yet).
ZarnErr UseRecord(const Reply& r, const std::function<void(Record&)>& use);

}  // namespace map_etcd
