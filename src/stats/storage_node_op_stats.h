// Per-client and per-user operation counters of the storage server: every
// chunk handler counts the request it served once (updateNodeOp). One object,
// owned by the application for the life of the process. Any worker thread
// may count at once: the maps' lock is taken shared for the look-up and
// exclusively only to make a missing record; counters are atomic. Records
// are held by shared pointers, so a record erased by the application while a
// request is adding to it stays valid until that request is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Socket;

enum StorageOpCounterTypes : uint32_t {
  StorageOpCounter_Sum = 0,
  StorageOpCounter_Ack = 1,
  StorageOpCounter_SetDirect = 2,
  StorageOpCounter_ChunkSize = 3,
  StorageOpCounter_SetAttr = 4,
  StorageOpCounter_Statfs = 5,
  StorageOpCounter_Trunc = 6,
  StorageOpCounter_Close = 7,
  StorageOpCounter_Fsync = 8,
  StorageOpCounter_Open = 9,
  StorageOpCounter_OpsRead = 10,
  StorageOpCounter_BpsRead = 11,
  StorageOpCounter_OpsWrite = 12,
  StorageOpCounter_BpsWrite = 13,
  StorageOpCounter_Gdb = 14,
  StorageOpCounter_Hb = 15,
  StorageOpCounter_RmNode = 16,
  StorageOpCounter_NodeInfo = 17,
  StorageOpCounter_OsdInfo = 18,
  StorageOpCounter_Unlink = 19,
  StorageOpCounter_S3Put = 20,
  StorageOpCounter_S3Get = 21,
  StorageOpCounter_S3Del = 22,
  StorageOpCounter_S3Unlink = 23,
};

// The printed name of a kind ("ops_r"), or its decimal number.
std::string StorageOpCounterTypeToStr(uint32_t kind);

struct OpCounter {
  explicit OpCounter(int32_t n = 0) : counters(n > 0 ? n : 0), size(n > 0 ? n : 0) {}
  OpCounter(const OpCounter& o);
  OpCounter& operator=(const OpCounter& o);
  // A plain copy of the values.
  std::vector<uint64_t> Values() const;

  std::vector<std::atomic<uint64_t>> counters;
  int32_t size;
};

class NodeOpStats {
 public:
  struct ClientStatsInfo {
    std::string client_uuid;
    std::atomic<uint32_t> cidr_id{0};
    OpCounter counters;
    std::set<std::string> ips;
    int64_t create_time = 0;
    // Guards client_uuid and ips.
    std::shared_ptr<std::shared_mutex> lock = std::make_shared<std::shared_mutex>();
  };
  struct UserStatsInfo {
    // One set per configured client network, indexed by network id.
    std::vector<OpCounter> counters;
    // Connections outside every configured network (network id -1 or past
    // the end) count here, so no request indexes past the sets.
    OpCounter no_network;
    int64_t create_time = 0;
    uint32_t uid = 0;
  };
  // A plain copy of a client record.
  struct ClientStatsCopy {
    std::string client_uuid;
    uint32_t cidr_id = 0;
    std::vector<uint64_t> counters;
    std::set<std::string> ips;
    int64_t create_time = 0;
  };

  // `cidr_count` gives the number of client networks (0 when null);
  // `now` the wall-clock seconds (time(nullptr) when null).
  explicit NodeOpStats(int32_t opcounter_size, std::function<uint32_t()> cidr_count = {},
                       std::function<int64_t()> now = {});

  // The two counter sets of a request: the client record's and the user's
  // set of network `cidr_id`. Makes missing records. The pointers stay valid
  // as long as the returned owners are held.
  struct CounterRefs {
    std::shared_ptr<ClientStatsInfo> client;
    std::shared_ptr<UserStatsInfo> user;
    OpCounter* client_set = nullptr;
    OpCounter* user_set = nullptr;
  };
  CounterRefs GetNodeMapOpCounterList(const std::string& ip, uint32_t uid, int32_t cidr_id,
                                      const std::string& client_uuid, uint32_t node_id);

  std::vector<ClientStatsCopy> ClientStatsMapToVec();
  // The flat statistics answer: eight header values (value 0 the counters
  // per row, value 1 set when rows were left out for `payload_limit`,
  // value 2 one), then one counter row per client (merged by UUID or joined
  // addresses) or per user and configured network, with one text per row in
  // each list. Rows start after the key `cursor` (an empty cursor: the
  // first); no row after it leaves all four vectors empty.
  void MapToUInt64Vec(const std::string& cursor, uint64_t payload_limit, bool by_user,
                      std::vector<uint64_t>* values, std::vector<std::string>* ips,
                      std::vector<std::string>* cidrs, std::vector<std::string>* keys);
  // Rows of `counter->size` values that `payload_limit` bytes hold, with 64
  // bytes for the header values and 94 for a row's texts.
  static uint64_t GetMaxIpsNumPerVector(const OpCounter* counter, uint64_t payload_limit);
  static bool ReserveVector(const OpCounter* counter, uint64_t rows, std::vector<uint64_t>* values);
  // Copies of the user records: per user its network sets' values.
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint64_t>>>> MapToVec();

  // The application's relabelling and removal of client records.
  bool UpdateClientUuid(uint32_t node_id, const std::string& uuid);
  bool DeleteRecord(uint32_t node_id);

  int32_t opcounter_size() const { return opcounter_size_; }
  void set_opcounter_size(int32_t n) { opcounter_size_ = n; }
  uint32_t GetCidrCount() const { return cidr_count_ ? cidr_count_() : 0; }
  // The network names of the flat answer (empty for an id without one).
  void set_cidr_names(std::function<std::string(int)> id_to_cidr) { id_to_cidr_ = std::move(id_to_cidr); }
  std::shared_mutex& GetLock() { return lock_; }

 protected:
  // Adds one operation of `kind` (and its bytes) to a set; a kind outside the
  // set or bytes on a kind that has none are logged and not counted.
  static void IncOpCounter(OpCounter* set, uint32_t kind, uint64_t bytes);
  // The common path: both records present. Counts under the maps' lock held
  // shared (so the records stay put without touching their owners) and takes
  // the record's lock exclusively only for an address it has not seen; false
  // without counting when a record is missing. `uuid` gets the record's
  // UUID when not null.
  bool CountExisting(const std::string& ip, uint32_t uid, int32_t cidr_id, uint32_t node_id, uint32_t kind,
                     uint64_t bytes, std::string* uuid);
  static void NoteAddress(ClientStatsInfo& rec, const std::string& ip, int32_t cidr_id);
  static OpCounter* UserSet(UserStatsInfo& user, int32_t cidr_id);
  std::string CidrName(uint32_t id) const;

  std::unordered_map<uint32_t, std::shared_ptr<ClientStatsInfo>> client_stats_;
  std::unordered_map<uint32_t, std::shared_ptr<UserStatsInfo>> user_stats_;
  std::shared_mutex lock_;
  int32_t opcounter_size_;
  std::function<uint32_t()> cidr_count_;
  std::function<int64_t()> now_;
  std::function<std::string(int)> id_to_cidr_;
};

class StorageNodeOpStats : public NodeOpStats {
 public:
  static constexpr int32_t kNumCounters = 24;

  // `client_uuid` maps a client node id to its UUID ("" when unknown).
  explicit StorageNodeOpStats(std::function<uint32_t()> cidr_count = {},
                              std::function<std::string(uint32_t)> client_uuid = {},
                              std::function<int64_t()> now = {})
      : NodeOpStats(kNumCounters, std::move(cidr_count), std::move(now)), client_uuid_(std::move(client_uuid)) {}

  // Counts one served request of `kind` for the connection's client and for
  // user `uid` (the request header's word at offset 20). A null socket (a
  // request driven inside the daemon) counts nothing. The client store is
  // asked for the UUID only when the record is made; afterwards the record
  // holds it, kept current by the application's relabelling.
  void updateNodeOp(Socket* sock, StorageOpCounterTypes kind, uint32_t uid, uint64_t bytes);

  // The address text a connection's client is counted under.
  static std::string GetNodeMapIP(const Socket* sock);

 private:
  std::function<std::string(uint32_t)> client_uuid_;
};
