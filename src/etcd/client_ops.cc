// The key, lease and watch operations and the retry wrapper the key
// operations run through.
#include <time.h>

#include <iostream>
#include <thread>

#include "common/logger.h"
#include "common/time.h"
#include "etcd/client.h"
#include "etcd/client_app.h"

namespace etcd {

std::string Client::PrefixRangeEnd(const std::string& key) {
  std::string end = key;
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
  return end;
}

bool Client::IsRetryable(int code) {
  switch (code) {
    case EtcdStatus::kNetErr:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::UNAUTHENTICATED: return true;
    default: return false;
  }
}

bool Client::IsTooLarge(const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) return true;
  return st.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
         st.error_message().find("request is too large") != std::string::npos;
}

EtcdStatus Client::ValueFits(const std::string& key, const std::string& value) const {
  if (key.size() + value.size() <= max_value_bytes_) return {};
  ZLOG_ERR(LogTopic::General, "Refuse to write key={} size={} limit={}", key, key.size() + value.size(),
           max_value_bytes_);
  return {EtcdStatus::kValueTooLarge, EtcdStatus::kMsgValueTooLarge};
}

EtcdStatus Client::DoWithRetry(const std::function<grpc::Status()>& call, int line, const std::string& key,
                               bool in_main) {
  // A limit below 2 would leave no attempt at all; one is always made.
  const int attempts = std::max(1, max_retry_ - 1);
  for (;;) {
    while (chan_broken_.load()) {
      if (in_main) {
        if (!Init()) return {EtcdStatus::kNetErr, EtcdStatus::kMsgNetErr};
        break;
      }
      if (!LocalIsMaster()) return {EtcdStatus::kMgrNotMaster, EtcdStatus::kMsgMgrNotMaster};
      ZLOG_INFO(LogTopic::General, "API call sleep and wait for chan refresh line={} key={}", line, key);
      struct timespec req = {1, 0}, rem = {0, 0};
      while (nanosleep(&req, &rem) != 0) req = rem;
    }

    EtcdStatus last;
    for (int retry = 0; retry < attempts; retry++) {
      std::shared_lock lk(chan_mutex_);
      int64_t start = CoarseNowMs();
      grpc::Status st = call();
      int64_t used = CoarseNowMs() - start;
      last = EtcdStatus(st.error_code(), st.error_message());
      if (IsTooLarge(st)) {
        // Etcd refuses this request whatever the channel: no retry, and the
        // channel stays as it is.
        ZLOG_ERR(LogTopic::Etcd, "Request refused as too large err={} line={} key={}", last.ToStr(), line, key);
        return last;
      }
      if (IsRetryable(last.code)) {
        ZLOG_WARN(LogTopic::Etcd,
                  "Got rpc err=({}, {}) leader={} in_main={} line={} key={} retry={} max_retry={} used={}ms",
                  last.code, last.message, cur_uri_, in_main, line, key, retry + 1, max_retry_ - 1, used);
        if (!in_main && !LocalIsMaster()) return {EtcdStatus::kMgrNotMaster, EtcdStatus::kMsgMgrNotMaster};
        continue;
      }
      if (used > 1000) {
        ZLOG_INFO(LogTopic::Topic20,
                  "IOTIMEO \"err=({}, {}) leader={} in_main={} line={} key={} retry={} max_retry={} used={}ms\"",
                  last.code, last.message, cur_uri_, in_main, line, key, retry + 1, max_retry_ - 1, used);
      }
      return last;
    }
    {
      std::unique_lock lk(chan_mutex_);
      chan_broken_.store(true);
    }
    if (in_main) return last;
  }
}

EtcdStatus Client::Get(etcdserverpb::RangeResponse& resp, const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::RangeRequest req;
  req.set_key(key);
  if (prefix) {
    req.set_range_end(PrefixRangeEnd(key));
    req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  }
  return DoWithRetry(
      [&] {
        grpc::ClientContext ctx;
        SetDeadline(ctx, true);
        return kv_stub_->Range(&ctx, req, &resp);
      },
      __LINE__, key, in_main);
}

std::pair<EtcdStatus, std::vector<char>> Client::Get(const std::string& key, bool in_main) {
  etcdserverpb::RangeResponse resp;
  EtcdStatus st = Get(resp, key, false, in_main);
  if (!st.ok()) return {st, {}};
  if (resp.kvs_size() == 0) return {EtcdStatus(EtcdStatus::kKeyNotFound, EtcdStatus::kMsgKeyNotFound), {}};
  const std::string& v = resp.kvs(0).value();
  return {st, std::vector<char>(v.begin(), v.end())};
}

std::pair<EtcdStatus, std::map<std::string, std::vector<char>>> Client::List(const std::string& prefix,
                                                                             bool in_main) {
  etcdserverpb::RangeResponse resp;
  EtcdStatus st = Get(resp, prefix, true, in_main);
  std::map<std::string, std::vector<char>> out;
  if (!st.ok()) return {st, out};
  if (resp.kvs_size() == 0) return {EtcdStatus(EtcdStatus::kKeyNotFound, EtcdStatus::kMsgKeyNotFound), out};
  for (const auto& kv : resp.kvs())
    out.emplace(kv.key(), std::vector<char>(kv.value().begin(), kv.value().end()));
  return {st, out};
}

EtcdStatus Client::Txn(etcdserverpb::TxnRequest& req, etcdserverpb::TxnResponse& resp, int line,
                       const std::string& key, bool in_main) {
  return DoWithRetry(
      [&] {
        grpc::ClientContext ctx;
        SetDeadline(ctx, true);
        return kv_stub_->Txn(&ctx, req, &resp);
      },
      line, key, in_main);
}

namespace {

void AddMasterCompare(etcdserverpb::TxnRequest& req, const std::string& master_key,
                      const std::string& master_value) {
  auto* cmp = req.add_compare();
  cmp->set_key(master_key);
  cmp->set_target(etcdserverpb::Compare::VALUE);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_value(master_value);
}

void AddPut(etcdserverpb::TxnRequest& req, const std::string& key, const std::string& value, long lease,
            bool prev_kv) {
  auto* put = req.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
  if (prev_kv) put->set_prev_kv(true);
}

void AddDelete(etcdserverpb::TxnRequest& req, const std::string& key, bool prefix) {
  auto* del = req.add_success()->mutable_request_delete_range();
  del->set_key(key);
  if (prefix) del->set_range_end(Client::PrefixRangeEnd(key));
}

// A transaction that ran but did not take its success branch answers that
// another mgr is master now; `what` names the step in the INFO line.
EtcdStatus NotMasterUnlessDone(const EtcdStatus& st, const etcdserverpb::TxnResponse& resp, const char* what,
                               const std::string& key) {
  if (st.ok() && !resp.succeeded()) {
    ZLOG_INFO(LogTopic::General, "{} failed key={}", what, key);
    return {EtcdStatus::kMgrNotMaster, EtcdStatus::kMsgMgrNotMaster};
  }
  return st;
}

}  // namespace

EtcdStatus Client::Set(const std::string& key, const std::string& value, long lease) {
  EtcdStatus fits = ValueFits(key, value);
  if (!fits.ok()) return fits;
  etcdserverpb::TxnRequest req;
  AddMasterCompare(req, master_key_, master_value_);
  AddPut(req, key, value, lease, false);
  etcdserverpb::TxnResponse resp;
  EtcdStatus st = Txn(req, resp, __LINE__, key, false);
  return NotMasterUnlessDone(st, resp, "Compare", key);
}

EtcdStatus Client::SimpleSet(const std::string& key, const std::string& value, long lease, bool in_main) {
  EtcdStatus fits = ValueFits(key, value);
  if (!fits.ok()) return fits;
  etcdserverpb::TxnRequest req;
  AddPut(req, key, value, lease, false);
  etcdserverpb::TxnResponse resp;
  EtcdStatus st = Txn(req, resp, __LINE__, key, in_main);
  return NotMasterUnlessDone(st, resp, "Set", key);
}

EtcdStatus Client::Add(const std::string& key, const std::string& value, long lease, bool in_main) {
  EtcdStatus fits = ValueFits(key, value);
  if (!fits.ok()) return fits;
  etcdserverpb::TxnRequest req;
  auto* cmp = req.add_compare();
  cmp->set_key(key);
  cmp->set_target(etcdserverpb::Compare::VERSION);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_version(0);
  AddPut(req, key, value, lease, true);
  etcdserverpb::TxnResponse resp;
  EtcdStatus st = Txn(req, resp, __LINE__, key, in_main);
  if (st.ok() && !resp.succeeded()) return {EtcdStatus::kKeyAlreadyExists, EtcdStatus::kMsgKeyAlreadyExists};
  return st;
}

EtcdStatus Client::Remove(const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::TxnRequest req;
  AddMasterCompare(req, master_key_, master_value_);
  AddDelete(req, key, prefix);
  etcdserverpb::TxnResponse resp;
  EtcdStatus st = Txn(req, resp, __LINE__, key, in_main);
  return NotMasterUnlessDone(st, resp, "Compare", key);
}

EtcdStatus Client::SimpleRemove(const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::TxnRequest req;
  AddDelete(req, key, prefix);
  etcdserverpb::TxnResponse resp;
  EtcdStatus st = Txn(req, resp, __LINE__, key, in_main);
  return NotMasterUnlessDone(st, resp, "Compare", key);
}

EtcdStatus Client::LeaseKeepAlive(long id) {
  if (chan_broken_.load()) {
    ZLOG_INFO(LogTopic::General, "Ignore lease keepalive as channel has problem");
    return {EtcdStatus::kNetErr, EtcdStatus::kMsgChanProblem};
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx, true);
  std::shared_lock lk(chan_mutex_);
  if (!lease_stub_) return {EtcdStatus::kNetErr, EtcdStatus::kMsgChanProblem};
  auto stream = lease_stub_->LeaseKeepAlive(&ctx);
  etcdserverpb::LeaseKeepAliveRequest req;
  req.set_id(id);
  if (!stream->Write(req)) return {EtcdStatus::kNetErr, EtcdStatus::kMsgNetErr};
  stream->WritesDone();
  etcdserverpb::LeaseKeepAliveResponse resp;
  stream->Read(&resp);
  grpc::Status st = stream->Finish();
  if (st.error_code() != 0 || resp.ttl() != 0) return {st.error_code(), st.error_message()};
  return {EtcdStatus::kLeaseExpired, EtcdStatus::kMsgLeaseExpired};
}

EtcdStatus Client::LeaseGrant(int ttl, long id) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, true);
  std::shared_lock lk(chan_mutex_);
  if (!lease_stub_) return {EtcdStatus::kNetErr, EtcdStatus::kMsgChanProblem};
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  if (id != 0) req.set_id(id);
  etcdserverpb::LeaseGrantResponse resp;
  grpc::Status st = lease_stub_->LeaseGrant(&ctx, req, &resp);
  return {st.error_code(), st.error_message()};
}

void Client::Watch(const std::string& key, int start_revision, bool prefix,
                   const std::function<void(grpc::ClientContext*)>& cancel) {
  etcdserverpb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(key);
  if (prefix) create->set_range_end(PrefixRangeEnd(key));
  create->set_start_revision(start_revision);
  create->set_prev_kv(true);

  grpc::ClientContext ctx;
  std::shared_lock lk(chan_mutex_);
  if (!watch_stub_) return;
  if (cancel) cancel(&ctx);
  auto stream = watch_stub_->Watch(&ctx);
  if (!stream->Write(req)) return;
  etcdserverpb::WatchResponse resp;
  while (stream->Read(&resp)) {
    for (const auto& ev : resp.events()) {
      std::cout << "\tkey: " << key << std::endl;
      std::cout << "\te.key: " << ev.kv().key() << std::endl;
      std::cout << "\tevents_size: " << resp.events_size() << std::endl;
    }
  }
  // The stream is dropped without Finish: a watch that ends is simply over.
  ctx.TryCancel();
}

}  // namespace etcd
