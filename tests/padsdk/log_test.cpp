// The SDK's log file at its fixed /tmp path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "fixedenv.h"
#include "logcases.h"
#include "sdklog.h"

using namespace zqkvo;

namespace {

// "YYYYMMDD-HH:MM:SS "
bool isStamp(const std::string& s) {
  const std::string shape = "dddddddd-dd:dd:dd ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  }
  return true;
}

const std::string kTarget = "/tmp/zqkvoso-test-target";

class PadsdkLogFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(kLogPath);
    ASSERT_FIXED_FILE(kTarget.c_str());
    claimed = true;
  }
  void TearDown() override {
    if (!claimed) return;  // the names belong to someone else
    unlink(kLogPath);
    unlink(kTarget.c_str());
  }
  bool claimed = false;
  static std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void makeFileOfSize(const char* path, off_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
};

TEST_F(PadsdkLogFile, AppendsStampedLinesToAPrivateFile) {
  EXPECT_EQ(WriteLog("btnOk", 0), 1);
  EXPECT_EQ(WriteLog("send closeLED cmd fail", -1), 1);
  EXPECT_EQ(WriteLog("%s%s%n", 0), 1);
  std::istringstream text(readFile(kLogPath));
  const char* messages[] = {"btnOk", "send closeLED cmd fail -1", "%s%s%n"};
  std::string line;
  for (const char* m : messages) {
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_TRUE(isStamp(line.substr(0, 18))) << line;
    EXPECT_EQ(line.substr(18), m);
  }
  EXPECT_FALSE(std::getline(text, line));
  struct stat st {};
  ASSERT_EQ(stat(kLogPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PadsdkLogFile, StampIsTodayInUtcPlusEight) {
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(WriteLog("x", 0), 1);
  const std::time_t after = std::time(nullptr);
  const std::string line = readFile(kLogPath);
  EXPECT_TRUE(line == formatLogLine(before, "x", 0) || line == formatLogLine(after, "x", 0))
      << line;
}

// Whatever someone else planted at the fixed name is never written, followed
// or waited on: the line is dropped at once with one line on standard error.
// Each case runs in a child with an alarm, so a blocking open fails the case
// instead of hanging the run.
TEST_F(PadsdkLogFile, SkipsAnythingButItsOwnRegularFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"fifo without reader", [] { ASSERT_EQ(mkfifo(kLogPath, 0600), 0); }},
      {"fifo with reader",
       [] {
         ASSERT_EQ(mkfifo(kLogPath, 0600), 0);
         // Held open (and never read) so that a writer's open would succeed.
         ASSERT_GE(open(kLogPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
       }},
      {"directory", [] { ASSERT_EQ(mkdir(kLogPath, 0700), 0); }},
      {"link to our file",
       [] {
         makeFileOfSize(kTarget.c_str(), 0);
         ASSERT_EQ(symlink(kTarget.c_str(), kLogPath), 0);
       }},
      {"dangling link", [] { ASSERT_EQ(symlink(kTarget.c_str(), kLogPath), 0); }},
      {"file of another user",
       [] {
         makeFileOfSize(kLogPath, 0);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(kLogPath, 65534, 65534), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kLogPath);
    rmdir(kLogPath);
    unlink(kTarget.c_str());
    if (std::string(c.name) == "file of another user" && geteuid() != 0) continue;
    EXPECT_EXIT(
        {
          c.plant();
          alarm(5);
          const int first = WriteLog("secret", 0);
          const int second = WriteLog("secret", 0);
          char buf[64];
          const int fd = open(kLogPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          const bool nothingWritten = fd < 0 || read(fd, buf, sizeof buf) <= 0;
          std::_Exit(first == 0 && second == 0 && nothingWritten ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^create log fail\n$");
    EXPECT_EQ(readFile(kTarget), "");
  }
  rmdir(kLogPath);
  unlink(kLogPath);
  // Once the name is free again the log is created and used.
  EXPECT_EQ(WriteLog("fresh", 0), 1);
}

// Every entry applies the size rule, not only a reset: a host that never
// starts a signing still keeps the log bounded. The file is emptied in place,
// so it stays the same private file.
TEST_F(PadsdkLogFile, AnEntryStartsOverALogPast4MiB) {
  // "stamp limit 3\n" and "stamp limit 4\n" are 26 bytes each.
  const std::size_t lineSize = 26;
  const auto checkLine = [](const std::string& line, const char* message) {
    ASSERT_EQ(line.size(), 26u);
    EXPECT_TRUE(isStamp(line.substr(0, 18))) << line;
    EXPECT_EQ(line.substr(18), message);
  };
  for (const LogLimitCase& c : kLogLimitCases) {
    SCOPED_TRACE(c.size);
    unlink(kLogPath);
    makeFileOfSize(kLogPath, c.size);
    // Held open, so that a file put in its place could not get its inode.
    const int held = open(kLogPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat before {};
    ASSERT_EQ(fstat(held, &before), 0);
    ASSERT_EQ(WriteLog("limit", 3), 1);
    std::string text = readFile(kLogPath);
    ASSERT_EQ(text.size(), c.startsOver ? lineSize : std::size_t(c.size) + lineSize);
    checkLine(text.substr(text.size() - lineSize), "limit 3\n");
    if (!c.startsOver) {
      // The old entries are still there, untouched.
      EXPECT_EQ(text.find_first_not_of('\0'), std::size_t(c.size));
    }
    // The file at the limit is now past it: the next entry starts it over;
    // the one that already started over takes the next entry as an append.
    ASSERT_EQ(WriteLog("limit", 4), 1);
    text = readFile(kLogPath);
    ASSERT_EQ(text.size(), c.startsOver ? 2 * lineSize : lineSize);
    if (c.startsOver) checkLine(text.substr(0, lineSize), "limit 3\n");
    checkLine(text.substr(text.size() - lineSize), "limit 4\n");
    struct stat after {};
    ASSERT_EQ(stat(kLogPath, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    close(held);
  }
}

TEST_F(PadsdkLogFile, ResetDeletesOnlyALogPast4MiB) {
  makeFileOfSize(kLogPath, 4194304);
  ReSetLog();
  EXPECT_EQ(access(kLogPath, F_OK), 0);
  makeFileOfSize(kLogPath, 4194305);
  ReSetLog();
  EXPECT_NE(access(kLogPath, F_OK), 0);
  ReSetLog();  // no file: nothing to do
  EXPECT_EQ(WriteLog("fresh", 0), 1);
}

}  // namespace
