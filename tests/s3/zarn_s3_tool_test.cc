// tools/zarn-s3 against moto: every command once, the keys from a file and
// from the environment, and never a key in its output or log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/process/child_process.h"
#include "support/process/moto_server.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ZarnS3Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARN_SKIP_WITHOUT(RealPart::kMoto, MotoServer::Unavailable());
    moto_ = std::make_unique<MotoServer>(dir_.path(), std::vector<std::string>{"toolbkt"});
    ASSERT_TRUE(moto_->ready()) << moto_->error();
    keys_ = dir_.path() + "/keys";
    std::ofstream(keys_) << "access=" << moto_->access() << "\nsecret=" << moto_->secret() << "\n";
  }

  // Runs the tool; its exit code and, in `out`, its standard output and error.
  int Run(const std::vector<std::string>& args, std::string* out, std::vector<std::string> env = {},
          bool with_keys_file = true) {
    std::vector<std::string> a = {"--host",  moto_->endpoint(), "--bucket",
                                  "toolbkt", "--log",           dir_.path() + "/tool.log"};
    if (with_keys_file) a.insert(a.end(), {"--keys-file", keys_});
    a.insert(a.end(), args.begin(), args.end());
    const std::string path = dir_.path() + "/run" + std::to_string(++runs_) + ".out";
    Child c(ZARN_S3_BIN, a, env, path);
    int rc = c.Wait(std::chrono::seconds(60));
    *out = ReadAll(path);
    all_ += *out;
    return rc;
  }

  TestDir dir_;
  std::unique_ptr<MotoServer> moto_;
  std::string keys_;
  int runs_ = 0;
  std::string all_;
};

TEST_F(ZarnS3Tool, EveryCommandAndNoKeyInItsOutput) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string src = dir_.path() + "/src";
  std::ofstream(src, std::ios::binary) << data;
  std::string out;
  ASSERT_EQ(Run({"put", "k1", src}, &out), 0) << out;
  EXPECT_NE(out.find("etag="), std::string::npos);
  const std::string dst = dir_.path() + "/dst";
  ASSERT_EQ(Run({"get", "k1", dst, "--offset", "4", "--len", "8"}, &out), 0) << out;
  EXPECT_NE(out.find("bytes=8"), std::string::npos);
  EXPECT_EQ(ReadAll(dst), data.substr(4, 8));
  ASSERT_EQ(Run({"head", "k1"}, &out), 0) << out;
  EXPECT_NE(out.find("size=5000"), std::string::npos);
  ASSERT_EQ(Run({"list", "--prefix", "k"}, &out), 0) << out;
  EXPECT_NE(out.find("k1 5000 "), std::string::npos);

  ASSERT_EQ(Run({"mp-create", "mp", "--old-etag-eid", "E0ID"}, &out), 0) << out;
  const std::string id = out.substr(out.find("upload_id=") + 10,
                                    out.find('\n', out.find("upload_id=")) - out.find("upload_id=") - 10);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"mp-put", "mp", id, src, "--part-size", "3000"}, &out), 0) << out;
  std::istringstream parts(out.substr(out.find('\n') + 1));
  std::vector<std::string> done;
  int n;
  std::string etag;
  while (parts >> n >> etag) done.push_back(std::to_string(n) + "=" + etag);
  ASSERT_EQ(done.size(), 2u) << out;
  std::vector<std::string> complete = {"mp-complete", "mp", id, "--old-etag-eid", "E0ID", done[1], done[0]};
  ASSERT_EQ(Run(complete, &out), 0) << out;
  EXPECT_EQ(moto_->Python("print(s3.get_object(Bucket='toolbkt', Key='mp')['Metadata']['zarn-old-etag-eid'])"),
            "E0ID\n");

  ASSERT_EQ(Run({"mp-create", "gone"}, &out), 0) << out;
  const std::string id2 = out.substr(out.find("upload_id=") + 10,
                                     out.find('\n', out.find("upload_id=")) - out.find("upload_id=") - 10);
  EXPECT_EQ(Run({"mp-abort", "gone", id2}, &out), 0) << out;
  EXPECT_EQ(Run({"test-bucket", "--fail-fast"}, &out), 0) << out;
  EXPECT_NE(out.find("ok=1"), std::string::npos);
  EXPECT_EQ(Run({"delete", "k1"}, &out), 0) << out;
  EXPECT_EQ(Run({"head", "k1"}, &out), 1) << out;
  EXPECT_NE(out.find("status=S3NotFound(134)"), std::string::npos);

  // Keys from the environment work the same; on the command line they are refused.
  EXPECT_EQ(Run({"list"}, &out,
                {"ZARN_S3_ACCESS_KEY=" + moto_->access(), "ZARN_S3_SECRET_KEY=" + moto_->secret()}, false),
            0)
      << out;
  EXPECT_EQ(Run({"--secret", "SEEDED-ON-CMDLINE", "list"}, &out), 2);
  EXPECT_NE(out.find("never taken from the command line"), std::string::npos);
  EXPECT_EQ(Run({"list"}, &out, {}, false), 2);
  EXPECT_NE(out.find("no keys"), std::string::npos);

  const std::string log = ReadAll(dir_.path() + "/tool.log");
  EXPECT_NE(log.find("Deleted key. key=k1"), std::string::npos) << log;
  for (const std::string& text : {all_, log}) {
    EXPECT_EQ(text.find(moto_->secret()), std::string::npos);
    EXPECT_EQ(text.find(moto_->access()), std::string::npos);
  }
}

}  // namespace
