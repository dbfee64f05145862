// The real inkserve program: single instance, stop signals, listen failure,
// log lines, and a request through the real window's dispatcher.
#include "fixedenv.h"
#include "netclient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLockPath = "/tmp/zqtabletlockfile";
constexpr const char* kLogPath = "/tmp/inkserve.log";
constexpr unsigned short kPort = 29999;

std::string readFile(const std::string& path, off_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

off_t fileSize(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_size : 0;
}

bool lockIsHeld() {
  int fd = open(kLockPath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = lockf(fd, F_TEST, 0) != 0;
  close(fd);
  return held;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class Service {
 public:
  explicit Service(const std::string& stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char* argv[] = {const_cast<char*>(INKSERVE_BIN), nullptr};
    if (posix_spawn(&m_pid, INKSERVE_BIN, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Service() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }

  bool waitListening(int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      TcpClient probe(kPort);
      if (probe.connected()) return true;
      if (exited(0)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // True once the process catches all three stop signals.
  bool waitStopHandler(int timeoutMs = 10000) {
    const uint64_t want =
        (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGTSTP - 1));
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      std::string status = readFile("/proc/" + std::to_string(m_pid) + "/status");
      auto pos = status.find("SigCgt:\t");
      if (pos != std::string::npos &&
          (std::stoull(status.substr(pos + 8, 16), nullptr, 16) & want) == want)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // True once the process has ended; its status is then in status().
  bool exited(int timeoutMs) {
    if (m_pid <= 0) return true;
    for (int waited = 0;; waited += 10) {
      pid_t r = waitpid(m_pid, &m_status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        return true;
      }
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  int status() const { return m_status; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // Leftovers of an earlier run may go; a live service or another user's
    // file fails the case.
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(kLockPath);
    ASSERT_FIXED_FILE(kLogPath);
    logStart = 0;
    char tmpl[] = "/tmp/inkserve-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"/err1", "/err2"}) unlink((dir + name).c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
  std::string newLog() { return readFile(kLogPath, logStart); }

  off_t logStart = 0;
  std::string dir;
};

TEST_F(ProcessTest, AnswersOverHttpAndWebSocketThroughTheWindow) {
  Service s(dir + "/err1");
  ASSERT_TRUE(s.waitListening());
  TcpClient c(kPort);
  c.send(httpGet("/VADudEzur/ZQGetOS?callback=cb1"));
  auto reply = c.readHttpReply();
  ASSERT_TRUE(reply);
  const std::string text = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";
  EXPECT_EQ(
      *reply,
      "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* "
      "\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 61\r\n\r\ncb1(" +
          text + ")");
  WsClient ws(kPort);
  ASSERT_TRUE(ws.handshake());
  ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
  auto f = ws.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, text);
  ws.sendText(R"({"VADudEzur":"ZQUnknown"})");
  f = ws.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"VADudEzur":"ZQUnknown","msgID":"-1","message":"no function"})");
  EXPECT_NE(newLog().find("\t @@@@@ZQGetOS\n"), std::string::npos);
}

TEST_F(ProcessTest, ASecondInstanceEndsAtOnce) {
  Service first(dir + "/err1");
  ASSERT_TRUE(first.waitListening());
  off_t before = fileSize(kLogPath);
  Service second(dir + "/err2");
  ASSERT_TRUE(second.exited(3000));
  ASSERT_TRUE(WIFEXITED(second.status()));
  EXPECT_EQ(WEXITSTATUS(second.status()), 0);
  EXPECT_NE(readFile(dir + "/err2").find("lock zqtabletlock file error/n: "), std::string::npos);
  EXPECT_EQ(readFile(kLogPath, before).find("version:"), std::string::npos);  // it logged nothing
  EXPECT_TRUE(lockIsHeld());
  TcpClient c(kPort);
  c.send(httpGet("/VADudEzur/ZQGetOS"));
  EXPECT_TRUE(c.readHttpReply());  // the first one still serves
}

TEST_F(ProcessTest, StopSignalsEndCleanlyAndReleaseTheLock) {
  for (int sig : {SIGINT, SIGTERM, SIGTSTP}) {
    SCOPED_TRACE(strsignal(sig));
    Service s(dir + "/err1");
    ASSERT_TRUE(s.waitListening());
    ASSERT_TRUE(s.waitStopHandler());
    EXPECT_TRUE(lockIsHeld());
    WsClient ws(kPort);
    ASSERT_TRUE(ws.handshake());  // an open client must not hold up the stop
    ASSERT_EQ(kill(s.pid(), sig), 0);
    ASSERT_TRUE(s.exited(10000));
    ASSERT_TRUE(WIFEXITED(s.status()));
    EXPECT_EQ(WEXITSTATUS(s.status()), 0);
    EXPECT_NE(access(kLockPath, F_OK), 0);
  }
  auto log = newLog();
  EXPECT_EQ(countOf(log, " ~Dialog\n"), 3u);
  EXPECT_EQ(countOf(log, " HTTPServiceThread  end \n\n"), 3u);
}

TEST_F(ProcessTest, APortInUseGivesThreeFailuresAndACleanExit) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 4), 0);

  Service s(dir + "/err1");
  ASSERT_TRUE(s.exited(10000));
  close(blocker);
  ASSERT_TRUE(WIFEXITED(s.status()));
  EXPECT_EQ(WEXITSTATUS(s.status()), 0);
  auto log = newLog();
  EXPECT_EQ(countOf(log, " Failed to create listen event for http message\n"), 3u);
  EXPECT_NE(log.find(" exit\n"), std::string::npos);
  // The lock file stays behind, unlocked: the next start is not refused.
  EXPECT_EQ(access(kLockPath, F_OK), 0);
  EXPECT_FALSE(lockIsHeld());
}

TEST_F(ProcessTest, TheLogStartsWithTheVersionLine) {
  Service s(dir + "/err1");
  ASSERT_TRUE(s.waitListening());
  ASSERT_TRUE(s.waitStopHandler());
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.exited(10000));
  auto log = newLog();
  // "YYYYMMDD-hh:mm:ss " alone on its line, then the version line.
  ASSERT_GE(log.size(), 18u) << log;
  const std::string stamp = log.substr(0, 18);
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
  EXPECT_EQ(stamp.substr(8, 1) + stamp.substr(11, 1) + stamp.substr(14, 1) + stamp.substr(17, 1),
            "-:: ");
  EXPECT_EQ(log.substr(18, 20), "\n\t\t\t\tversion:2.7.69\n");
  // The stamp is the wall clock of UTC+8.
  std::time_t now = std::time(nullptr) + 28800;
  std::tm t{};
  gmtime_r(&now, &t);
  EXPECT_EQ(std::stoi(stamp.substr(0, 4)), t.tm_year + 1900);
  EXPECT_EQ(std::stoi(stamp.substr(4, 2)), t.tm_mon + 1);
}

}  // namespace
