// The event log at its fixed /tmp path and the Qt message handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixedenv.h"
#include "pplog.h"

namespace {

using namespace padprobe;

// Checks the event log's line format, size limit and file handling at its fixed path, and the Qt
// message handler's output in zqtest.log and on standard output. The event log tests first claim
// their fixed names, while the handler tests move the whole process into a fresh directory,
// because the log's name is relative. Both kinds then read the written file back as raw bytes and
// compare it with exact text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The time is built as UTC, so 03:04:05 has to come out eight hours later as 11:04:05. A number of
// 0 is left off the line, and percent signs in the text are kept as plain characters.
TEST(EventLog, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  const std::time_t t = timegm(&tm);
  EXPECT_EQ(formatEventLine(t, "btnOk", 0), "20240102-11:04:05 btnOk\n");
  EXPECT_EQ(formatEventLine(t, "btnOk", 7), "20240102-11:04:05 btnOk 7\n");
  EXPECT_EQ(formatEventLine(t, "%s%n", -3), "20240102-11:04:05 %s%n -3\n");
  // The day changes at 16:00 UTC.
  EXPECT_EQ(formatEventLine(t + 13 * 3600, "x", 0), "20240103-00:04:05 x\n");
}

const char* const kLinkTarget = "/tmp/padprobe-link-target";

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(kEventLogPath);
    ASSERT_FIXED_FILE(kLinkTarget);
    // Reached only if both checks pass, since a fatal failure returns from SetUp. TearDown runs
    // even then, and the flag keeps it from deleting the files.
    claimed = true;
  }
  void TearDown() override {
    if (!claimed) return;  // the names belong to someone else
    unlink(kEventLogPath);
    unlink(kLinkTarget);
  }
  bool claimed = false;
};

TEST_F(EventLogFile, AppendsPrivateLinesAndWritesMessagesAsIs) {
  ASSERT_EQ(WriteLog("%s%n", 0), 1);
  ASSERT_EQ(WriteLog("second", 12), 1);
  const std::string s = readFile(kEventLogPath);
  // A time stamp with its space takes 18 bytes, "%s%n" with its line feed 5 and "second 12" with
  // its line feed 10. The second text therefore starts at 18 + 5 + 18 = 41.
  ASSERT_EQ(s.size(), 18u + 5 + 18 + 10);
  EXPECT_EQ(s.substr(18, 5), "%s%n\n");
  EXPECT_EQ(s.substr(41), "second 12\n");
  struct stat st {};
  ASSERT_EQ(stat(kEventLogPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogFile, ResetKeepsFourMebibytesAndDeletesOneByteMore) {
  for (long long size : {kEventLogMaxBytes, kEventLogMaxBytes + 1}) {
    SCOPED_TRACE(size);
    const int fd = open(kEventLogPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing the data, so the limit can be tested to the byte.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    ReSetLog();
    EXPECT_EQ(access(kEventLogPath, F_OK) == 0, size == kEventLogMaxBytes);
  }
}

TEST_F(EventLogFile, PlantedLinkOrFifoIsNeverUsed) {
  const std::string target = kLinkTarget;
  ASSERT_EQ(symlink(target.c_str(), kEventLogPath), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteLog("x", 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "create log fail\n");
  // access follows links, so its failure shows that nothing was created at the target; lstat below
  // looks at the link itself.
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  ReSetLog();  // a link is not ours to delete either
  struct stat st {};
  EXPECT_EQ(lstat(kEventLogPath, &st), 0);
  // mkfifo fails on a name that exists, so the link has to go first.
  unlink(kEventLogPath);

  ASSERT_EQ(mkfifo(kEventLogPath, 0600), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteLog("x", 0), 0);  // returns at once: no reader is waited for
  testing::internal::GetCapturedStdout();
}

// The message handler writes zqtest.log into the working directory: each
// test runs in a directory of its own.
class MessageLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/padprobe-msglog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Goes back before deleting, so that the process is not left in a directory that no longer
    // exists.
    ASSERT_EQ(chdir(old_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Calls the handler directly with a made-up context, so the file, line and function in the log
  // are the test's own values.
  static void handle(QtMsgType type, const char* file, int line, const char* fn,
                     const QString& msg) {
    QMessageLogContext ctx(file, line, fn, nullptr);
    LogMsgOutput(type, ctx, msg);
  }
  std::string dir_;
  char old_[4096];
};

// Place markers such as %1 in a message or file name must come out unchanged, and a null file or
// function as empty text. Standard output gets the bare message only.
TEST_F(MessageLog, FormsByTypeAfterLineFeedAndCarriageReturn) {
  testing::internal::CaptureStdout();
  handle(QtWarningMsg, "a.cpp", 12, "f", "x");
  handle(QtDebugMsg, nullptr, 0, nullptr, "hello");
  handle(QtCriticalMsg, "b.cpp", 3, "g", "c %2 %1");
  handle(QtInfoMsg, "c%1.cpp", 4, "h", "i");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\nhello\nc %2 %1\ni\n");
  EXPECT_EQ(readFile("zqtest.log"),
            "\n\rWarning: x  a.cpp  12  f"
            "\n\rDebug  File:   Line:0  Content:hello"
            "\n\rCritical: c %2 %1  b.cpp  3  g"
            "\n\rInfo: i  c%1.cpp  4  h");
}

TEST_F(MessageLog, UnopenableLogStillPrintsAndTheNextMessageIsHandled) {
  // A directory under the log's name makes opening it for writing fail, whatever the user's
  // rights.
  ASSERT_EQ(mkdir("zqtest.log", 0700), 0);
  testing::internal::CaptureStdout();
  handle(QtWarningMsg, "a.cpp", 1, "f", "first");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("first\n", 0), 0u) << out;
  EXPECT_GT(out.size(), 6u);  // the error text follows
  ASSERT_EQ(rmdir("zqtest.log"), 0);
  testing::internal::CaptureStdout();
  handle(QtWarningMsg, "a.cpp", 2, "f", "second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "second\n");
  EXPECT_EQ(readFile("zqtest.log"), "\n\rWarning: second  a.cpp  2  f");
}

TEST_F(MessageLog, ConcurrentMessagesStayWhole) {
  constexpr int kThreads = 4, kEach = 100;
  testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // t is captured by value, so each thread keeps its own number; it is also passed as the line
      // number for the check below.
      for (int i = 0; i < kEach; ++i)
        handle(QtWarningMsg, "t.cpp", t, "run", QString("thread %1 message %2").arg(t).arg(i));
    });
  for (auto& t : ts) t.join();
  testing::internal::GetCapturedStdout();
  const std::string log = readFile("zqtest.log");
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int entries = 0;
  while (pos < log.size()) {
    ASSERT_EQ(log.compare(pos, 2, "\n\r"), 0) << pos;
    // The search starts behind this entry's own two-byte marker; the last entry has no marker
    // after it and ends with the file.
    std::size_t end = log.find("\n\r", pos + 2);
    if (end == std::string::npos) end = log.size();
    const std::string e = log.substr(pos + 2, end - pos - 2);
    int t = -1, i = -1, line = -1;
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(e.c_str(), "Warning: thread %d message %d  t.cpp  %d  %3s", &t, &i, &line,
                          tail),
              4)
        << e;
    // The thread number near the start of an entry must match the line number near its end, which
    // a mix of two threads' messages would break.
    ASSERT_EQ(t, line);
    EXPECT_EQ(i, next[t]++);  // each thread's messages in its own order
    ++entries;
    pos = end;
  }
  // Catches lost messages at the end of a thread's run, which the order check alone would miss.
  EXPECT_EQ(entries, kThreads * kEach);
}

}  // namespace
