// The road every chunk maintenance handler (close, unlink, fsync, attribute
// query, set attributes, set project id, truncate) takes: role bits, the
// local osd by role with its refusals, the osd directory, the osd guard, the
// forward step with the fold of the slave's outcome, the answer routine with
// the disk-error and standby rules, release and counting. A handler fills a
// MaintSpec with its constant hook values, implements MaintFrame::Handler
// for what only it knows (its request, its answer, its local work) and runs
// Run(), or calls the steps one by one where its road differs.
//
// One frame per request, on the worker thread that runs the handler; it
// answers the requester exactly once and releases what it took in its
// destructor at the latest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/unique_fd.h"
#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "stats/storage_node_op_stats.h"

struct ChunkHandlerEnv;
struct ECResp;

// One log line of a hook: its level and its format. A null format logs
// nothing. Formats are given the arguments that the step names; a format
// may use fewer of them (the rest are ignored), in their order.
struct MaintText {
  LogLevel level = LogErr;
  const char* fmt = nullptr;
};

// The constant hook values of one handler.
struct MaintSpec {
  // The role bits of the handler's feature-flag word.
  uint16_t mirror_bit = 0;
  uint16_t forwarded_bit = 0;
  uint16_t standby_bit = 0;
  uint16_t ec_bit = 0;
  // The answer opcode, for the forwarded copy's exchange.
  uint16_t answer_op = 0;

  // Counting: the kind, whether the handler counts at all (project id does
  // not), and whether forwarded requests count too (attribute query).
  StorageOpCounterTypes kind = StorageOpCounter_Sum;
  bool count = true;
  bool count_forwarded = false;
  // Unlink and truncate hold the osd guard on the master side.
  bool takes_guard = false;
  // Set attributes and project id release the chunk lock before the answer.
  bool release_before_answer = false;

  // The local-osd step. Arguments: mirror and standby invalid-group texts
  // (target id, chunk id); switching texts (local osd, chunk id); the EC
  // texts (target id, addressed osd, map master, forwarded, chunk id).
  MaintText mirror_invalid;
  // An unknown mirror group goes on with osd 0 (the attribute query).
  bool mirror_unknown_goes_on = false;
  MaintText mirror_switching;
  MaintText standby_invalid;
  // An unknown standby group ends with UnknownOsd instead of going on with
  // osd 0 (which the directory step then refuses).
  bool standby_unknown_ends = false;
  MaintText ec_invalid;
  MaintText ec_mismatch = {LogInfo,
                           "Refuse req as osd id mismatched group={} local={} calc_local={} slave={} eid={}"};
  MaintText ec_switching;
  // The attribute query checks no switch.
  bool switch_check = true;
  // The local osd by the EC rule whatever the role bits (the truncate names
  // its EC group in every request); the directory and the forward step still
  // go by the role bits.
  bool ec_rule_always = false;

  // A forward step that ended the request (err, local osd, chunk id, from).
  MaintText forward_failed;

  // The mirror forwarder's fold texts (WARN). Arguments: the target id, then
  // the slave's result for the last one.
  const char* slave_unknown_osd = "Slave reports unknown osd error and will need resync. mirror group ID {}";
  const char* slave_disk_error = "Slave reports disk error and will need resync. mirror group ID {}";
  MaintText slave_other = {LogWarn, "Slave reported error. mirror_group_id={} err={}"};
  // A slave's DontExist, when the handler logs it apart (null: as
  // slave_other); it is folded like any other error.
  MaintText slave_dont_exist;
  // The EC forwarder's fold texts, on ec_topic. Arguments: the target id,
  // the member osd, then the member's result for the last two.
  LogTopic ec_topic = LogTopic::General;
  const char* ec_slave_unknown_osd =
      "Slave reports unknown osd error and will need resync. mirror group ID {} slave_osd_id={}";
  const char* ec_slave_disk_error =
      "Slave reports disk error and will need resync. mirror group ID {} slave_osd_id={}";
  MaintText ec_slave_other = {LogWarn, "Slave reported error. mirror_group_id={} slave_osd_id={} err={}"};
  MaintText ec_slave_dont_exist;
  // The EC forwarder's final failure (target id, "RpcSendFailed").
  const char* ec_final_failure = "Failed to rpc group={} err={}";

  // The answer routine. The master-side text of a local disk error; the
  // standby NotDir text (null: no such rule); whether the rule applies to
  // ReadonlyFilesystem too (not for the attribute query), to plain requests
  // (truncate), and answers the control answer on the forwarded side as
  // well (fsync, attribute query); the state a disk error sets, 0 by role.
  const char* disk_error_text = "Primer handling disk error";
  const char* standby_notdir_text = nullptr;
  bool disk_rule_readonly = true;
  bool disk_rule_plain = false;
  bool disk_answer_every_side = false;
  uint32_t disk_state = 0;
};

class MaintFrame {
 public:
  // What the frame asks of the handler.
  class Handler {
   public:
    // The request itself: the forward step sends it on with the forwarded
    // bit set (and clears the bit again).
    virtual NetMessage& Request() = 0;
    virtual uint16_t TargetId() const = 0;
    virtual const std::string& ChunkId() const = 0;
    // The ids and paths from the wire, checked before any lock or system
    // call: InvalidArgument (answered with a WARN line) when one is bad.
    virtual ZarnErr ValidateRequest() { return ZarnErr_OK; }
    // Once the local osd is known, before its directory opens: the handler's
    // own refusals of the chunk there (0 goes on, else the result answered).
    virtual ZarnErr CheckLocalOsd(MaintFrame&) { return ZarnErr_OK; }
    // The forward step (after the guard): the frame's forwarder by role,
    // unless the handler has its own.
    virtual ZarnErr ForwardStep(MaintFrame& frame);
    // The handler's local work; its result is answered.
    virtual ZarnErr LocalWork(MaintFrame& frame) = 0;
    // The result in the slave's answer (an answer of the spec's answer_op);
    // on 0 the handler may take values from it.
    virtual ZarnErr SlaveResult(const NetMessage& answer) = 0;
    virtual void TakeSlaveAnswer(const NetMessage&) {}
    // Sends the handler's response with result r.
    virtual void SendResponse(NetMessage::RespCtx& ctx, ZarnErr r) = 0;
    // After the answer (and after every refusal), before the release.
    virtual void AfterAnswer(ZarnErr) {}

   protected:
    ~Handler() = default;
  };

  MaintFrame(NetMessage::RespCtx& ctx, ChunkHandlerEnv* env, const MaintSpec& spec, Handler& h);
  // Releases whatever is still held (guard, chunk lock).
  ~MaintFrame();
  MaintFrame(const MaintFrame&) = delete;
  MaintFrame& operator=(const MaintFrame&) = delete;

  // The whole road: roles, validation, local osd, the handler's checks
  // there, directory, guard, forward, local work, answer, release, counting.
  // Always true.
  bool Run();

  // The steps, for handlers whose road differs. A step that returns false
  // has ended the request: either answered() is set, or result() is the
  // result to answer (Finish does).
  // Step 2: role bits; a forwarded bit from a sender that is no storage
  // server ends the request with PermissionDenied.
  bool ReadRoles();
  // The handler's validation (InvalidArgument, WARN line).
  bool Validate();
  // Step 3: the local osd by role.
  bool ResolveLocalOsd();
  // The handler's checks on the local osd (CheckLocalOsd).
  bool CheckLocalOsd();
  // Step 4: the role's directory of the local osd (GetOsdFD).
  bool OpenOsdDir();
  // Step 5: the osd guard, master side, when the spec takes it.
  void TakeGuard();
  // Step 6: the handler's forward step.
  bool Forward();
  // The forwarder by role: the mirror slave, the standby gate, the EC
  // members, nothing for a plain request.
  ZarnErr ForwardByRole();
  // Steps 8 to 10: answers result() unless answered, runs AfterAnswer,
  // releases and counts. Runs once; later calls do nothing.
  void Finish();

  // The answer routine with the disk-error and standby rules (step 8).
  void Answer(ZarnErr r);
  // The disk-error rule's first two steps: the local osd's state leaves
  // clean (dirty for mirror and EC, warning for standby, or the spec's
  // state), the maps are downloaded at once, an IoError asks the EC master
  // for a full resync.
  void MarkDiskError(ZarnErr r);
  // Answers SpecialRespMsg code 1 with `text` and marks the request answered.
  void AnswerSpecial(const std::string& text);
  // The mirror forwarder of a handler with the standard fold.
  ZarnErr ForwardToMirrorSlave();
  // The EC forwarder of a handler with the standard fold: the slave side
  // forwards nothing; the master side takes the whole-chunk lock while the
  // osd resyncs, sends the request to every other osd of the group and
  // folds their answers. A failed fold has answered the requester (the
  // local chunk is then left as it is); no member at all is UnknownOsd.
  ZarnErr ForwardToEcMembers();
  // One send of the request, with the forwarded bit, to every other osd of
  // the EC group named by the target id; `out` gets an entry per member
  // addressed, in the fan-out's order. The answers stay with the entries.
  void SendToEcMembers(std::vector<ECResp>* out);
  // The first step of every fold of one member that was sent to: the
  // send's outcome, then the member's answer, or null when there is none
  // (*out is then RpcSendFailed unless the failure leaves the fold going
  // on). It never answers the requester: a member whose needs-resync record
  // the mgr refused is only remembered, for EndEcFold.
  const NetMessage* EcMemberAnswer(ECResp& e, ZarnErr* out);
  // One member's outcome folded into *out by the standard rules (a later
  // member's failure overwrites an earlier one's).
  void FoldEcMember(ECResp& e, ZarnErr* out);
  // The last step of every EC fold, the only one that answers for the
  // members: a refused needs-resync record fails the request with 3 whatever
  // the later members said, and a fold that ends in 3 answers once
  // (AnswerEcFailure). Returns the fold's result.
  ZarnErr EndEcFold(ZarnErr out);
  // The final failure of an EC fold (3): the chunk lock goes and, unless the
  // request was answered already, the requester gets the refused record's
  // text when a member's record was refused, else the "Failed to rpc" line.
  void AnswerEcFailure();
  // The whole-chunk lock of the handler's chunk on the local osd, released
  // by Finish (or UnlockChunk) like the forwarders' own.
  void LockChunk();
  void UnlockChunk();
  void Count();

  // The slave's needs-resync record at the mgr: 0, or 3 (answered) when the
  // mgr could not be told.
  ZarnErr RecordSlaveNeedsResync();

  // The outcome of one send of the request to the mirror slave, before the
  // fold; `answer` is the slave's answer when err is 0 (owned by the frame
  // until the next send).
  struct SlaveSend {
    ZarnErr err = ZarnErr_OK;
    bool warning = false;  // the slave awaits a full resync: nothing sent
    bool down = false;  // the slave's reach state is down
    int8_t sock_state = 0;
    const NetMessage* answer = nullptr;
  };
  SlaveSend SendToMirrorSlave();

  NetMessage::RespCtx& ctx() { return ctx_; }
  ChunkHandlerEnv& env() { return *env_; }
  const MaintSpec& spec() const { return spec_; }
  bool mirror() const { return mirror_; }
  bool forwarded() const { return forwarded_; }
  bool standby() const { return standby_; }
  bool ec() const { return ec_; }
  bool plain() const { return !mirror_ && !standby_ && !ec_; }
  uint16_t local_osd() const { return local_osd_; }
  void set_local_osd(uint16_t osd) { local_osd_ = osd; }
  // The osd directory of step 4 (invalid before it).
  int dir_fd() const { return dir_fd_.get(); }
  bool chunk_locked() const { return chunk_locked_; }
  ZarnErr result() const { return result_; }
  void set_result(ZarnErr r) { result_ = r; }
  bool answered() const { return answered_; }
  void set_answered() { answered_ = true; }
  // The "from=" of log lines.
  const std::string& peer();

 private:
  struct Held;
  bool FoldSlave(const SlaveSend& s, ZarnErr* out);

  NetMessage::RespCtx& ctx_;
  ChunkHandlerEnv* env_;
  const MaintSpec& spec_;
  Handler& h_;
  bool mirror_ = false;
  bool forwarded_ = false;
  bool standby_ = false;
  bool ec_ = false;
  uint16_t local_osd_ = 0;
  UniqueFd dir_fd_;
  std::shared_ptr<void> guard_;
  bool chunk_locked_ = false;
  ZarnErr result_ = ZarnErr_OK;
  bool answered_ = false;
  // A member of the EC fold passed the connection-error limit and the mgr
  // refused its needs-resync record.
  bool ec_record_refused_ = false;
  bool finished_ = false;
  std::string peer_;
  bool peer_built_ = false;
  std::unique_ptr<Held> held_;
};
