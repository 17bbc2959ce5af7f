#include "storage/osd/preallocated_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/test_dir.h"
#include "support/test_seed.h"

namespace {

TEST(PreallocatedFile, ByteForm) {
  TestDir d;
  PreallocatedByteFile f(d / ".resyncstat");
  EXPECT_FALSE(f.read().has_value());
  ASSERT_TRUE(f.write(0));
  EXPECT_EQ(f.read(), std::optional<uint8_t>(0));
  ASSERT_TRUE(f.write(3));
  PreallocatedByteFile again(d / ".resyncstat");
  EXPECT_EQ(again.read(), std::optional<uint8_t>(3));
  EXPECT_EQ(ReadFileText(d / ".resyncstat"), std::string("\x01\x03", 2));
}

TEST(PreallocatedFile, TextForm) {
  TestDir d;
  PreallocatedTextFile f(d / ".ecresyncstat");
  ASSERT_TRUE(f.write(""));
  std::string img = ReadFileText(d / ".ecresyncstat");
  ASSERT_EQ(img.size(), 4097u);
  EXPECT_EQ(img.substr(0, 6), std::string("\x01\0\0\0\0\0", 6));
  EXPECT_EQ(img.find_first_not_of('\0', 1), std::string::npos);

  std::string max(4091, 'x');
  ASSERT_TRUE(f.write(max));
  EXPECT_EQ(f.cached(), max);
  EXPECT_THROW((void)f.write(std::string(4092, 'y')), std::runtime_error);
  img = ReadFileText(d / ".ecresyncstat");
  EXPECT_EQ(PreallocatedTextFile::Decode(img.data(), img.size()), max);
  EXPECT_EQ(f.cached(), max);

  // A length beyond the area decodes as nothing instead of reading past it.
  std::string bad = img;
  bad[1] = '\xff';
  bad[2] = '\xff';
  EXPECT_FALSE(PreallocatedTextFile::Decode(bad.data(), bad.size()).has_value());
}

TEST(PreallocatedFile, KilledWriterNeverLeavesAnUndecodableFile) {
  TestDir d;
  const std::string path = d / ".ecresyncstat";
  const std::string a(4091, 'a');
  const std::string b = "7=3\n";
  {
    PreallocatedTextFile init(path);
    ASSERT_TRUE(init.write(a));
  }
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    if (child == 0) {
      PreallocatedTextFile f(path);
      for (int i = 0;; ++i) (void)f.write(i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::string img = ReadFileText(path);
    ASSERT_EQ(img.size(), 4097u);
    auto text = PreallocatedTextFile::Decode(img.data(), img.size());
    ASSERT_TRUE(text.has_value()) << round;
    EXPECT_TRUE(*text == a || *text == b) << round;
  }
}

}  // namespace
