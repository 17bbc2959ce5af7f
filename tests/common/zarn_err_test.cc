#include <gtest/gtest.h>

#include <cerrno>

#include "common/exceptions.h"
#include "common/zarn_err.h"

TEST(ZarnErrTest, NamesOverTheEdgeRows) {
  struct Row {
    int value;
    const char* name;
  } rows[] = {
      {0, "OK"},           {4, "RpcTimedout"},     {5, "UknownNode"},      {14, "NoSpaceLeft"},
      {22, "TryAgain"},    {44, "Ignore"},         {45, "UNEXPECTED ERR"}, {50, "UNEXPECTED ERR"},
      {51, "NameTooLong"}, {52, "UNEXPECTED ERR"}, {53, "UNEXPECTED ERR"}, {54, "NewSeqNoBase"},
      {55, "RofFile"},     {56, "UNEXPECTED ERR"}, {-1, "UNEXPECTED ERR"}, {1 << 30, "UNEXPECTED ERR"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ZarnErrToStr(static_cast<ZarnErr>(r.value)), r.name) << r.value;
  }
}

TEST(ZarnErrTest, FormatterPrintsTheName) {
  EXPECT_EQ(fmt::format("err={}", ZarnErr_NoSpaceLeft), "err=NoSpaceLeft");
  EXPECT_EQ(fmt::format("{}", static_cast<ZarnErr>(47)), "UNEXPECTED ERR");
}

TEST(ZarnErrTest, SysErrMapping) {
  struct Row {
    int sys;
    ZarnErr want;
  } rows[] = {
      {0, ZarnErr_OK},
      {EPERM, ZarnErr_PermissionDenied},
      {ENOENT, ZarnErr_DontExist},
      {ESRCH, ZarnErr_InternalError},
      {EAGAIN, ZarnErr_RedirtyData},
      {ENODEV, ZarnErr_IoError},
      {ENOSPC, ZarnErr_NoSpaceLeft},
      {ENONET, ZarnErr_S3Error},
      {ERESTART, ZarnErr_S3WorkerBusy},
      {ENOTSUP, ZarnErr_NotSupported},
      {EDQUOT, ZarnErr_QuotaExceeded},
      {EOWNERDEAD, ZarnErr_MgrNotMaster},
      {131, ZarnErr_InternalError},
      {-1, ZarnErr_InternalError},
      {100000, ZarnErr_InternalError},
  };
  for (const auto& r : rows) EXPECT_EQ(SysErrToZarnErr(r.sys), r.want) << r.sys;
}

TEST(ExceptionTest, MessagesAndNames) {
  EXPECT_STREQ(Exception(static_cast<const char*>(nullptr)).what(), "<unexpected nullptr>");
  EXPECT_STREQ(NamedException("X", static_cast<const char*>(nullptr)).what(), "<unexpected nullptr>");
  InvalidConfigException e("bad key");
  EXPECT_STREQ(e.what(), "bad key");
  EXPECT_EQ(e.name(), "InvalidConfigException");
  EXPECT_EQ(ModuleInitException("m").name(), "ModuleInitException");
  EXPECT_EQ(SignalException("Bus error").name(), "SignalException");
  try {
    throw ModuleInitException("cannot listen");
  } catch (const NamedException& ne) {
    EXPECT_STREQ(ne.what(), "cannot listen");
  }
}
