#include "common/log_audit.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/logger.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

FileEvent Event(uint16_t type, bool with_process) {
  FileEvent e{};
  e.type = type;
  e.has_process = with_process ? 1 : 0;
  if (with_process) {
    e.uid = "1000";
    e.gid = "100";
    e.comm = "touch";
    e.pid = 42;
  }
  return e;
}

// The ioctl seam answering the entry-information request as a client
// module does for a directory inside its mount.
int InsideTheCluster(int, unsigned long req, void*) {
  if (req == zarn_ioctl::kGetEntryInfo) return 0;
  errno = ENOTTY;
  return -1;
}

TEST(AuditLog, EventNames) {
  struct Case {
    uint16_t type;
    const char* name;
  };
  for (const Case& c : std::initializer_list<Case>{{0, "FLUSH"},
                                                   {3, "CLOSE_WRITE"},
                                                   {4, "CREATE"},
                                                   {9, "UNLINK"},
                                                   {11, "RENAME"},
                                                   {12, "Unknown type"},
                                                   {0xFFFF, "Unknown type"}}) {
    EXPECT_STREQ(FileEventTypeToStr(static_cast<FileEventType>(c.type)), c.name) << c.type;
  }
}

TEST(AuditLog, WritesOnlyTheListedEvents) {
  LogCapture cap;
  Logger& log = *Logger::logger_;
  TestDir dir;
  const std::string file = dir / "audit.log";
  log.SetLogAuditNodeID(7);
  log.UpdateLogAuditVec("CREATE,UNLINK", file);
  FileEvent create = Event(FileEvent_Create, true);
  FileEvent rename = Event(FileEvent_Rename, true);
  FileEvent unlink = Event(FileEvent_Unlink, false);
  FileEvent unknown = Event(12, false);
  log.WriteAuditLine(&create, "/a");
  log.WriteAuditLine(&rename, "/b");
  log.WriteAuditLine(&unlink, "/c");
  log.WriteAuditLine(&unknown, "/d");
  const std::string text = ReadFileText(file);
  EXPECT_EQ(text.rfind("[mds_id:7] [", 0), 0u) << text;
  EXPECT_NE(text.find("] event=CREATE, /a, uid=1000, gid=100, comm=touch, pid=42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] event=UNLINK, /c\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("RENAME"), std::string::npos) << text;
  EXPECT_EQ(text.find("/d"), std::string::npos) << text;

  // The filter alone changes while the file is open; "Unknown type" is a name too.
  log.UpdateLogAuditVec("Unknown type", dir / "other.log");
  log.WriteAuditLine(&unknown, "/d");
  log.WriteAuditLine(&create, "/e");
  LogAuditInfo info;
  log.GetLogAuditInfo(&info);
  EXPECT_EQ(info.events, "Unknown type");
  EXPECT_EQ(info.path, file);
  EXPECT_NE(ReadFileText(file).find("event=Unknown type, /d\n"), std::string::npos);
  EXPECT_EQ(ReadFileText(file).find("/e"), std::string::npos);
  EXPECT_EQ(ReadFileText(dir / "other.log"), "");

  // An empty list closes the file and turns the audit off.
  log.UpdateLogAuditVec("", "");
  log.GetLogAuditInfo(&info);
  EXPECT_EQ(info.events, "");
  EXPECT_EQ(info.path, "");
  const std::string before = ReadFileText(file);
  log.WriteAuditLine(&create, "/f");
  EXPECT_EQ(ReadFileText(file), before);
}

TEST(AuditLog, RefusedDirectoriesChangeNothing) {
  struct Case {
    const char* name;
    bool inside_cluster;
    const char* line;
  };
  TestDir dir;
  for (const Case& c : std::initializer_list<Case>{
           {"missing/audit.log", false, "Failed to create audit log file as {} does not exist"},
           {"audit.log", true, "Failed to create audit log file as {} is in zarn cluster"},
       }) {
    LogCapture cap;
    Logger& log = *Logger::logger_;
    if (c.inside_cluster) log.SetAuditIoctl(InsideTheCluster);
    const std::string path = dir / c.name;
    log.UpdateLogAuditVec("CREATE", path);
    LogAuditInfo info;
    log.GetLogAuditInfo(&info);
    EXPECT_EQ(info.events, "") << c.name;
    EXPECT_EQ(info.path, "") << c.name;
    std::string line = c.line;
    line.replace(line.find("{}"), 2, path.substr(0, path.rfind('/')));
    EXPECT_TRUE(cap.Contains(line)) << cap.Text();
    EXPECT_EQ(ReadFileText(path), "") << "no file made";
  }
}

}  // namespace
