// The real inkserve program: single instance, stop signals, listen failure,
// log lines, and a request through the real window's dispatcher.
#include "fixedenv.h"
#include "logcases.h"
#include "netclient.h"
#include "spawnprog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* kLockPath = "/tmp/zqtabletlockfile";
constexpr const char* kLogPath = "/tmp/inkserve.log";
constexpr const char* kSdkLogPath = "/tmp/zqkvoso.log";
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
  explicit Service(const std::string& stderrPath)
      : m_pid(spawnprog::start(INKSERVE_BIN, spawnprog::inheritedEnv({}, false), {}, stderrPath)) {}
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
  // The date of UTC+8 at `t`, as the stamp writes it.
  auto day = [](std::time_t t) {
    t += 8 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return std::string(text);
  };
  const std::time_t started = std::time(nullptr);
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
  // Stamped with the clock of the run (the entry format itself is pinned by
  // the parser tests); the run may cross midnight.
  const std::time_t ended = std::time(nullptr);
  EXPECT_TRUE(stamp.substr(0, 8) == day(started) || stamp.substr(0, 8) == day(ended)) << stamp;
}

// Requests a page or a local program could send to end or stall the service;
// after each, a new connection's ZQGetOS must still be answered.
TEST_F(ProcessTest, HostileRequestsNeitherEndNorStallTheService) {
  Service s(dir + "/err1");
  ASSERT_TRUE(s.waitListening());
  const std::string getOs = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";
  std::string protocols;
  for (int i = 0; i < 9000; ++i) {
    if (i) protocols += ", ";
    protocols += "sub-protocol-" + std::to_string(i);
  }
  const std::string oneMegQuery = "title=" + std::string(500000, 't') + [] {
    std::string pairs;
    while (pairs.size() < 524288) pairs += "&nWidth=1";
    return pairs;
  }();
  const auto refusedWithoutReply = [](TcpClient& c) {
    EXPECT_TRUE(c.waitPeerClosed(5000));
    EXPECT_EQ(c.buffer(), "");
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"64 KiB header name",
       [&] {
         TcpClient c(kPort);
         c.send("GET /VADudEzur/ZQGetOS HTTP/1.1\r\n" + std::string(65534, 'n') + ": v\r\n\r\n");
         refusedWithoutReply(c);
       }},
      {"64 KiB header value",
       [&] {
         TcpClient c(kPort);
         c.send("GET /VADudEzur/ZQGetOS HTTP/1.1\r\nX-A: " + std::string(65534, 'v') + "\r\n\r\n");
         refusedWithoutReply(c);
       }},
      {"WebSocket handshake with 9000 sub-protocols",
       [&] {
         TcpClient c(kPort);
         c.send(
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Protocol: " +
             protocols + "\r\n\r\n");
         refusedWithoutReply(c);
       }},
      {"1 MB query of & pairs",
       [&] {
         TcpClient c(kPort);
         c.send(httpGet("/VADudEzur/ZQGetOS?" + oneMegQuery));
         auto reply = c.readHttpReply(10000);
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->substr(reply->size() - getOs.size()), getOs);
       }},
      {"path that is not UTF-8",
       [&] {
         TcpClient c(kPort);
         c.send(httpGet("/VADudEzur/\xff\xfe"));
         auto reply = c.readHttpReply();
         ASSERT_TRUE(reply);
         const std::string body =
             R"({"VADudEzur":"\ufffd\ufffd","msgID":"-1","message":"no function"})";
         EXPECT_EQ(reply->substr(reply->size() - body.size()), body);
       }},
      {"trailing comma and byte-order mark",
       [&] {
         WsClient ws(kPort);
         ASSERT_TRUE(ws.handshake());
         ws.sendText(R"({"VADudEzur":"ZQGetOS",})");
         ws.sendText("\xEF\xBB\xBF{\"VADudEzur\":\"ZQGetOS\"}");
         EXPECT_TRUE(ws.tcp().silentFor(500));  // malformed: no reply, as for any bad JSON
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    TcpClient next(kPort);
    ASSERT_TRUE(next.connected());
    next.send(httpGet("/VADudEzur/ZQGetOS"));
    auto reply = next.readHttpReply(3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(reply->size() - getOs.size()), getOs);
  }
  auto log = newLog();
  EXPECT_EQ(countOf(log, " request refused, connection closed: field name too large\n"), 1u);
  EXPECT_EQ(countOf(log, " request refused, connection closed: field value too large\n"), 2u);
  ASSERT_TRUE(s.waitStopHandler());
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.exited(10000));
  EXPECT_TRUE(WIFEXITED(s.status()));
}

// Something other than a regular file of this user at a fixed /tmp name is
// never opened as the file, never waited on: the lock fails the start, the
// log is left out.
TEST_F(ProcessTest, SpecialFilesAtTheFixedNames) {
  ASSERT_FIXED_FILE(kSdkLogPath);
  const std::string target = dir + "/target";
  struct Kind {
    const char* name;
    std::function<int(const char*)> plant;
  };
  const Kind kinds[] = {
      {"fifo", [](const char* p) { return mkfifo(p, 0600); }},
      {"directory", [](const char* p) { return mkdir(p, 0700); }},
      {"symbolic link", [&](const char* p) { return symlink(target.c_str(), p); }},
  };
  for (const char* name : {kLockPath, kLogPath, kSdkLogPath}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(name) + " as " + kind.name);
      unlink(kLockPath);
      unlink(kLogPath);
      unlink(kSdkLogPath);
      { std::ofstream(target) << "keep"; }
      ASSERT_EQ(kind.plant(name), 0);
      Service s(dir + "/err1");
      if (name == kLockPath) {
        ASSERT_TRUE(s.exited(3000));
        ASSERT_TRUE(WIFEXITED(s.status()));
        EXPECT_EQ(WEXITSTATUS(s.status()), 1);  // a failed start, unlike a running instance
        EXPECT_EQ(readFile(dir + "/err1").rfind("open lockfile/n: ", 0), 0u)
            << readFile(dir + "/err1");
      } else {
        ASSERT_TRUE(s.waitListening());
        TcpClient c(kPort);
        // The pad SDK writes its log on the GUI thread: a first SDK call.
        c.send(httpGet("/VADudEzur/ZQGetDeviceStatus"));
        EXPECT_TRUE(c.readHttpReply());
        c.send(httpGet("/VADudEzur/ZQGetOS"));
        EXPECT_TRUE(c.readHttpReply());
        ASSERT_TRUE(s.waitStopHandler());
        kill(s.pid(), SIGTERM);
        ASSERT_TRUE(s.exited(10000));
        ASSERT_TRUE(WIFEXITED(s.status()));
        EXPECT_EQ(WEXITSTATUS(s.status()), 0);
        const std::string err = readFile(dir + "/err1");
        if (name == kLogPath)
          EXPECT_EQ(countOf(err, "log /tmp/inkserve.log skipped: "), 1u) << err;
        else
          EXPECT_EQ(countOf(err, "create log fail\n"), 1u) << err;
      }
      EXPECT_EQ(readFile(target), "keep");
      struct stat st {};
      ASSERT_EQ(lstat(name, &st), 0);  // left as it was
      if (S_ISDIR(st.st_mode))
        rmdir(name);
      else
        unlink(name);
    }
  }
  unlink(target.c_str());
}

TEST_F(ProcessTest, AFullLogStartsOverAtStartUp) {
  for (const LogLimitCase& c : kLogLimitCases) {
    const off_t size = c.size;
    SCOPED_TRACE(size);
    unlink(kLogPath);
    {
      std::ofstream f(kLogPath, std::ios::binary);
      f << "old entry\n";
    }
    chmod(kLogPath, 0600);
    ASSERT_EQ(truncate(kLogPath, size), 0);
    Service s(dir + "/err1");
    ASSERT_TRUE(s.waitListening());
    ASSERT_TRUE(s.waitStopHandler());
    kill(s.pid(), SIGTERM);
    ASSERT_TRUE(s.exited(10000));
    const std::string log = readFile(kLogPath);
    // Either way it ends holding only this run's lines: past the limit the
    // first entry starts it over; at the limit the first entry is appended,
    // which takes it past, and the next one starts it over.
    EXPECT_LT(log.size(), 4096u);
    EXPECT_EQ(log.find("old entry\n"), std::string::npos);
    if (!c.startsOver) {
      // Not past the limit: the version line was appended to the old entries
      // and went with them.
      EXPECT_EQ(log.find("version:"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.substr(18, 20), "\n\t\t\t\tversion:2.7.69\n");
    }
  }
}

}  // namespace
