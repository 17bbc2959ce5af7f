#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>

#include "fake_mirror_env.h"
#include "resync/mirror/mirror_resync_job.h"
#include "resync/mirror/mirror_resyncer.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

TEST(MirrorResyncJob, ModeAndStartTime) {
  struct Case {
    int64_t t;
    bool is_override;
    int64_t threshold_min;
    int64_t want_ts;
    bool want_full;
  };
  const Case cases[] = {
      {5000, false, 0, 0, true},  // no window, no override: full
      {5000, false, 30, 5000 - 1800, false},  // T - window
      {5000, true, 0, 5000, false},  // override with no window: from T itself
      {0, false, 30, 0, true},  // no usable time
      {0, true, 0, 0, true},
      {1800, false, 30, 1800, false},  // T not above the window: T itself
      {1000, false, 30, 1000, false},
  };
  for (const Case& c : cases) {
    const MirrorResyncJob::Mode m = MirrorResyncJob::ChooseMode(c.t, c.is_override, c.threshold_min);
    EXPECT_EQ(m.resync_start_ts, c.want_ts) << c.t << " " << c.threshold_min;
    EXPECT_EQ(m.is_fullresync, c.want_full) << c.t << " " << c.threshold_min;
  }
}

TEST(MirrorResyncJob, ThreadCounts) {
  const std::pair<unsigned, unsigned> sync[] = {{0, 1}, {1, 1}, {2, 1}, {12, 6}, {13, 6}, {600, 255}};
  for (auto [in, want] : sync) EXPECT_EQ(MirrorResyncJob::SyncSlaveCount(in), want) << in;
  const std::pair<unsigned, unsigned> walk[] = {{0, 1}, {1, 1}, {6, 6}, {255, 255}, {256, 255}};
  for (auto [in, want] : walk) EXPECT_EQ(MirrorResyncJob::GatherSlaveCount(in), want) << in;
}

// A local osd directory with a replica tree of chunk files five levels down
// and a resyncer over the fake mirror.
struct JobFixture {
  JobFixture() : env(dir.path()) {
    root = dir.path() + "/replica";
    env.settings.nr_threads_treewalk = 2;
    env.settings.nr_threads_resync = 4;
  }
  void AddChunk(const std::string& rel, const std::string& bytes) {
    std::string at = root;
    ::mkdir(at.c_str(), 0755);
    size_t pos = 0;
    while ((pos = rel.find('/', pos)) != std::string::npos) {
      ::mkdir((root + "/" + rel.substr(0, pos)).c_str(), 0755);
      pos++;
    }
    const int fd = ::open((root + "/" + rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::set<std::string> PushedPaths() {
    std::set<std::string> out;
    for (const auto& p : env.pieces) out.insert(p.path);
    return out;
  }

  TestDir dir;
  std::string root;
  FakeMirrorEnv env;
};

TEST(MirrorResyncJob, FullRunOutcomeAndStats) {
  JobFixture f;
  f.AddChunk("0/1A/2B/parent/c1", "one");
  f.AddChunk("0/1A/2B/parent/c2", "two");
  f.AddChunk("0/1A/3C/p2/c3", std::string(5000, 'z'));
  f.AddChunk("5/00/00/p3/c4", "");
  LogCapture captured(LogInfo);  // outlives the resyncer, which joins the run
  MirrorResyncer resyncer(&f.env.env);
  ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
  ASSERT_TRUE(f.env.WaitRuns(1));
  EXPECT_TRUE(captured.Contains("Finished gather slaves"));
  EXPECT_TRUE(captured.Contains("Finished mirror resync job successfully. osd_id=1"));
  OssResyncJobStats st;
  ASSERT_TRUE(resyncer.GetJobStats(1, &st));
  EXPECT_EQ(st.status, RESYNC_JOB_DONE);
  EXPECT_TRUE(st.is_fullresync);
  EXPECT_EQ(st.resync_start_ts, 0);
  EXPECT_GT(st.end_time, 0);
  EXPECT_EQ(st.discovered_files, 4);
  EXPECT_EQ(st.queued_files, 4);
  EXPECT_EQ(st.synced_files, 4);
  EXPECT_EQ(st.failed_files, 0);
  // root, 0, 5, 0/1A, 5/00 by the job; 2B, 3C, 00 and the parents by the slaves.
  EXPECT_EQ(st.discovered_dirs, 11);
  EXPECT_EQ(st.queued_dirs, 11);
  EXPECT_EQ(f.PushedPaths(),
            (std::set<std::string>{"0/1A/2B/parent/c1", "0/1A/2B/parent/c2", "0/1A/3C/p2/c3", "5/00/00/p3/c4"}));
  EXPECT_TRUE(f.env.dirs_seen.count(""));
  EXPECT_TRUE(f.env.dirs_seen.count("0/1A/2B/parent"));
  const std::vector<std::string> want_order = {"notify",           "notice",        "epoch",      "lock osd",
                                               "override removed", "needs cleared", "unlock osd", "mirror 2 0"};
  std::vector<std::string> got;
  for (const auto& e : f.env.Events())
    if (std::find(want_order.begin(), want_order.end(), e) != want_order.end()) got.push_back(e);
  EXPECT_EQ(got, want_order);
  EXPECT_FALSE(f.env.in_progress);

  // OssResyncJobStats of an osd without a job: all zero.
  OssResyncJobStats none;
  none.status = 9;
  EXPECT_FALSE(resyncer.GetJobStats(3, &none));
  EXPECT_EQ(none.status, 0);
}

TEST(MirrorResyncJob, IncrementalRunsAreStrict) {
  JobFixture f;
  f.AddChunk("0/1A/2B/parent/a", "a");
  f.AddChunk("0/1A/2B/parent/b", "b");
  int64_t lo = INT64_MAX, hi = 0;
  for (const char* c : {"/0/1A/2B/parent/a", "/0/1A/2B/parent/b"}) {
    struct stat st;
    ASSERT_EQ(::stat((f.root + c).c_str(), &st), 0);
    lo = std::min<int64_t>(lo, st.st_ctime);
    hi = std::max<int64_t>(hi, st.st_ctime);
  }
  // Every directory's mtime is the later ctime: equal to the first run's
  // start time, one second after the second run's.
  timespec ts[2] = {{static_cast<time_t>(hi), 0}, {static_cast<time_t>(hi), 0}};
  for (const char* d : {"", "/0", "/0/1A", "/0/1A/2B", "/0/1A/2B/parent"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.root + d).c_str(), ts, 0), 0);
  f.env.settings.resync_safety_threshold_min = 1;
  MirrorResyncer resyncer(&f.env.env);
  struct Run {
    int64_t since;
    int64_t queued_dirs;
    int64_t queued_files;
  };
  const Run runs[] = {{hi, 0, 0}, {std::min(lo, hi - 1), 5, 2}};
  int n = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.since);
    f.env.last_ping = r.since + 60;
    ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
    ASSERT_TRUE(f.env.WaitRuns(++n));
    OssResyncJobStats s;
    ASSERT_TRUE(resyncer.GetJobStats(1, &s));
    EXPECT_EQ(s.status, RESYNC_JOB_DONE);
    EXPECT_FALSE(s.is_fullresync);
    EXPECT_EQ(s.resync_start_ts, r.since);
    EXPECT_EQ(s.discovered_dirs, 5);
    EXPECT_EQ(s.queued_dirs, r.queued_dirs);
    EXPECT_EQ(s.discovered_files, 2);
    EXPECT_EQ(s.queued_files, r.queued_files);
    EXPECT_EQ(s.synced_files, r.queued_files);
  }
}

TEST(MirrorResyncJob, NoticeAndFailureOutcomes) {
  struct Case {
    const char* name;
    bool node_known;
    PeerCall notice;
    bool make_tree;
    int32_t want;
    bool mirror_told;  // "mirror 2 2"
    bool mgr_told;  // "mgr 2 2"
  };
  const Case cases[] = {
      {"no node", false, {ZarnErr_OK, 0}, true, RESYNC_JOB_FAILED, false, false},
      {"notice undelivered", true, {ZarnErr_RpcSendFailed, 0}, true, RESYNC_JOB_FAILED, false, true},
      {"notice refused", true, {ZarnErr_OK, ZarnErr_UnknownOsd}, true, RESYNC_JOB_ERRORS, true, false},
      {"replica tree missing", true, {ZarnErr_OK, 0}, false, RESYNC_JOB_FAILED, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFixture f;
    if (c.make_tree) f.AddChunk("0/1/2/p/c", "x");
    f.env.node_known = c.node_known;
    f.env.notice = c.notice;
    MirrorResyncer resyncer(&f.env.env);
    ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
    ASSERT_TRUE(f.env.WaitRuns(1));
    MirrorResyncJob* job = resyncer.FindJob(1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->status(), c.want);
    EXPECT_EQ(f.env.Has("mirror 2 2"), c.mirror_told);
    EXPECT_EQ(f.env.Has("mgr 2 2"), c.mgr_told);
    EXPECT_FALSE(f.env.Has("needs cleared"));
    EXPECT_FALSE(f.env.Has("override removed"));
    EXPECT_FALSE(f.env.in_progress);
  }
}

TEST(MirrorResyncJob, AbortInUseAndRestart) {
  JobFixture f;
  f.AddChunk("0/1/2/p/a", "a");
  f.AddChunk("0/1/2/p/b", "b");
  f.env.hold_pieces = true;  // the first piece waits at the mirror
  f.env.mirror_state = OsdPeerState{0, 2, ""};  // up and warning: set dirty first
  MirrorResyncer resyncer(&f.env.env);
  ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
  {
    std::unique_lock lk(f.env.m);
    ASSERT_TRUE(f.env.piece_sent.wait_for(lk, std::chrono::seconds(30), [&] { return !f.env.pieces.empty(); }));
  }
  EXPECT_EQ(resyncer.startResync(1), ZarnErr_InUse);
  OssResyncJobStats mid;
  ASSERT_TRUE(resyncer.GetJobStats(1, &mid));
  EXPECT_EQ(mid.status, RESYNC_JOB_RUNNING);
  EXPECT_EQ(mid.end_time, 0);
  // Only disk errors abort.
  EXPECT_FALSE(resyncer.CheckAndAbortResync(1, ZarnErr_RpcSendFailed));
  EXPECT_FALSE(resyncer.CheckAndAbortResync(5, ZarnErr_IoError));  // no job
  EXPECT_TRUE(resyncer.CheckAndAbortResync(1, ZarnErr_IoError));
  {
    std::lock_guard lk(f.env.m);
    f.env.hold_pieces = false;
    f.env.piece_sent.notify_all();
  }
  ASSERT_TRUE(f.env.WaitRuns(1));
  MirrorResyncJob* job = resyncer.FindJob(1);
  EXPECT_EQ(job->status(), RESYNC_JOB_ABORTED);
  EXPECT_TRUE(f.env.Has("dirty 2"));
  EXPECT_TRUE(f.env.Has("mirror 2 2"));
  EXPECT_FALSE(f.env.Has("needs cleared"));

  // The same job object runs again and completes; the abort's terminate
  // request of the job thread was cleared, so nothing ends early.
  f.env.mirror_state = OsdPeerState{0, 1, ""};
  ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
  ASSERT_TRUE(f.env.WaitRuns(2));
  EXPECT_EQ(resyncer.FindJob(1), job);
  EXPECT_EQ(job->status(), RESYNC_JOB_DONE);
  EXPECT_TRUE(f.env.Has("needs cleared"));
  EXPECT_TRUE(resyncer.CheckAndAbortResync(1, ZarnErr_ReadonlyFilesystem));  // an idle job too
}

TEST(MirrorResyncJob, FailedFileAbortsTheRun) {
  JobFixture f;
  f.AddChunk("0/1/2/p/a", "a");
  f.env.piece_result = ZarnErr_NoSpaceLeft;
  MirrorResyncer resyncer(&f.env.env);
  ASSERT_EQ(resyncer.startResync(1), ZarnErr_OK);
  ASSERT_TRUE(f.env.WaitRuns(1));
  OssResyncJobStats s;
  ASSERT_TRUE(resyncer.GetJobStats(1, &s));
  EXPECT_EQ(s.status, RESYNC_JOB_ABORTED);
  EXPECT_EQ(s.failed_files, 1);
  EXPECT_TRUE(f.env.Has("mirror 2 2"));
}

}  // namespace
