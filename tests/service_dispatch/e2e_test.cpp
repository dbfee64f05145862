// The command table end to end: the real service program, the real pad SDK
// and simulated pads, over HTTP and WebSocket on the service's fixed port.
#include <gtest/gtest.h>

#include "fixedenv.h"
#include "localhttp.h"
#include "localws.h"
#include "spawnprog.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests start no service on another port, so one still running from elsewhere would be the one
// they talk to, or would keep the new one from listening.
constexpr int kPort = 29999;
const char* kLogPath = "/tmp/inkserve.log";
const char* kLockPath = "/tmp/zqtabletlockfile";

// One HTTP GET on a fresh connection; the reply body, empty on time-out.
std::string httpGet(const std::string& target) {
  const int fd = connectLocal(kPort);
  // A failed connect gives this marker instead of an empty string, so a mismatch shows whether the
  // service was unreachable or only silent.
  if (fd < 0) return "<no connection>";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // With MSG_NOSIGNAL a service that has already closed the connection makes the send fail, rather
  // than ending the whole test program with SIGPIPE.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string body = readReply(fd);
  close(fd);
  return body;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The service program with a scenario for the simulated bus.
class Service {
 public:
  Service(const std::string& bin, const std::string& scenario, const fs::path& dir) {
    const fs::path scen = dir / "scenario.txt";
    // The temporary stream is destroyed at the end of this statement, so the scenario is flushed
    // and closed before the service starts.
    std::ofstream(scen) << scenario;
    std::vector<std::string> env = spawnprog::inheritedEnv(
        {"LD_LIBRARY_PATH=", "DEVSIM_", "QT_QPA_PLATFORM=", "LSAN_OPTIONS="}, false);
    env.push_back(std::string("LD_LIBRARY_PATH=") + DEVSIM_LIB_DIR);
    env.push_back("DEVSIM_SCENARIO=" + scen.string());
    // Qt's offscreen platform lets the service create its windows on a machine without a display.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPP + ":print_suppressions=0");
    // A second Service in the same test uses the same scenario.txt and stderr.txt names, so
    // services run one after another, never side by side.
    m_pid = spawnprog::start(bin, std::move(env), {}, (dir / "stderr.txt").string());
  }
  // A test that leaves early through an ASSERT still ends its service here, which frees the port
  // for the next one. After an explicit stop() this does nothing.
  ~Service() { stop(); }

  // Listening and dispatching: a command has been answered, so the event
  // loop (and the stop handler installed before it) is running.
  bool ready() {
    // Sleeps add up to at most 500 x 20 ms = 10 s. If the program was never started, m_pid is not
    // positive and the loop ends at once.
    for (int i = 0; i < 500 && m_pid > 0; ++i) {
      const int fd = connectLocal(kPort);
      if (fd >= 0) {
        close(fd);
        // The first connection that succeeds decides the result: the probe is closed, a command
        // goes out on a new connection, and an empty reply means not ready, without another try.
        return !httpGet("/VADudEzur/ZQGetOS").empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // May be called repeatedly: the first call ends the process and keeps its wait status, later
  // calls return that same status.
  int stop() {
    if (m_pid <= 0) return m_status;
    m_status = spawnprog::stop(m_pid);
    // Forgetting the pid keeps a later stop(), such as the destructor's, from signalling a process
    // that has since been given the same number.
    m_pid = -1;
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  // Stays -1 if the program never started. On Linux WIFEXITED(-1) is false, so expectCleanStop
  // fails in that case too.
  int m_status = -1;
};

// Gives each test its own scratch folder. Port, lock file and log have fixed places shared by all
// tests here, so the tests cannot run in parallel.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(kLockPath);
    ASSERT_FIXED_FILE(kLogPath);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/svcdispatchXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // GoogleTest calls this even when SetUp failed; dir may then be empty, and remove_all of an
  // empty path deletes nothing.
  void TearDown() override { fs::remove_all(dir); }

  // A copy of the program whose lib folder holds `sdk` (or nothing).
  std::string programWithSdk(const char* sdk) {
    // copy_file throws when its target exists, so a test that calls this twice must remove the
    // tree in between.
    fs::create_directories(dir / "tree/bin");
    fs::create_directories(dir / "tree/lib");
    fs::copy_file(INKSERVE_BIN, dir / "tree/bin/inkserve");
    if (sdk) fs::copy_file(sdk, dir / "tree/lib/libzqkvo.so");
    return (dir / "tree/bin/inkserve").string();
  }

  // The ASSERT leaves only this helper, not the calling test. It comes first because WEXITSTATUS
  // means something only after a normal exit. In a LeakSanitizer build a reported leak also shows
  // up as a non-zero code.
  void expectCleanStop(Service& s) {
    const int st = s.stop();
    ASSERT_TRUE(WIFEXITED(st)) << readFile((dir / "stderr.txt").string());
    EXPECT_EQ(WEXITSTATUS(st), 0) << readFile((dir / "stderr.txt").string());
  }

  fs::path dir;
};

// An empty scenario attaches no pad. One service answers all the commands in turn, so ZQGetSign
// also shows that the refused ZQInitialize before it left no signature.
TEST_F(CommandTable, NoPad) {
  Service s(INKSERVE_BIN, "", dir);
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(httpGet("/VADudEzur/ZQGetDeviceStatus"),
            reply("ZQGetDeviceStatus", -102, "\"message\":\"No Device!\""));
  EXPECT_EQ(httpGet("/VADudEzur/ZQGetDeviceId"),
            reply("ZQGetDeviceId", 5, "\"message\":\"No Id\""));
  // Over HTTP a callback parameter wraps the reply as cb(...). The WebSocket request further down
  // names a callback too and gets the bare reply.
  EXPECT_EQ(httpGet("/VADudEzur/ZQGetOS?callback=cb"),
            "cb(" + reply("ZQGetOS", 0, "\"message\":\"os:linux\"") + ")");
  // Command names are matched with their case, and an unknown one is echoed in the spelling it was
  // sent in.
  EXPECT_EQ(httpGet("/VADudEzur/zqgetos"), reply("zqgetos", -1, "\"message\":\"no function\""));
  // A signing cannot open without a pad; the hidden window stays hidden.
  EXPECT_EQ(httpGet("/VADudEzur/ZQInitialize?nWidth=600"),
            reply("ZQInitialize", -102, "\"message\":\" no Device\""));
  EXPECT_EQ(httpGet("/VADudEzur/ZQGetSign"), reply("ZQGetSign", 2, "\"message\":\"no Sign\""));
  EXPECT_EQ(httpGet("/VADudEzur/ZQGetSignSourceData"),
            reply("ZQGetSignSourceData", 2, "\"message\":\"no Sign\""));
  // Finalizing succeeds even though no signing was ever opened.
  EXPECT_EQ(httpGet("/VADudEzur/ZQFinalize"),
            reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
  EXPECT_EQ(httpGet("/VADudEzur/ZQLoadSignSourceData"),
            reply("ZQLoadSignSourceData", -1, "\"message\":\"no source data\""));

  LocalWs ws(kPort);
  EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetDeviceStatus"})"),
            reply("ZQGetDeviceStatus", -102, "\"message\":\"No Device!\""));
  EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetOS","callback":"cb"})"),
            reply("ZQGetOS", 0, "\"message\":\"os:linux\""));
  // The unknown command comes back as sent, made safe inside the reply.
  EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQ\"x\\y\n"})"),
            reply("ZQ\\\"x\\\\y\\n", -1, "\"message\":\"no function\""));
  // The log is read while the service still runs, so these lines must reach the file without
  // waiting for its exit. The page was told -102 where the log has -2.
  const std::string log = readFile(kLogPath);
  EXPECT_NE(log.find("\t @@@@@ZQGetDeviceStatus\n"), std::string::npos);
  EXPECT_NE(log.find("zqGetDeviceStatus -2\n"), std::string::npos);
  expectCleanStop(s);
}

TEST_F(CommandTable, DeviceStatusAndAspectRatio) {
  const struct {
    const char* pid;
    const char* ratio;
  } pads[] = {{"8421", "5:3"}, {"880F", "2:1"}, {"8816", "5:3"}, {"8807", "2:1"}};
  // Each model needs a fresh service, and the previous one has to be gone before the next can
  // listen on the port.
  for (const auto& p : pads) {
    SCOPED_TRACE(p.pid);
    Service s(INKSERVE_BIN, std::string("attach ") + p.pid + "\n", dir);
    ASSERT_TRUE(s.ready());
    const std::string expected = reply(
        "ZQGetDeviceStatus", 0,
        std::string("\"message\":\"Find Device Succeed!\",\"aspectRatio\":\"") + p.ratio + "\"");
    EXPECT_EQ(httpGet("/VADudEzur/ZQGetDeviceStatus"), expected);
    LocalWs ws(kPort);
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetDeviceStatus"})"), expected);
    // The WebSocket is still open here, so the service must also exit with code 0 while a client
    // is connected.
    expectCleanStop(s);
  }
}

// The inner blocks end the first service before the second starts.
TEST_F(CommandTable, DeviceId) {
  {
    Service s(INKSERVE_BIN, "attach 8420\nidentity 1 0288112233445566\n", dir);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(
        httpGet("/VADudEzur/ZQGetDeviceId"),
        reply("ZQGetDeviceId", 0, "\"message\":\"Success\",\"deviceId\":\"0288112233445566\""));
    // Read once, answered again from the record.
    LocalWs ws(kPort);
    EXPECT_EQ(
        ws.ask(R"({"VADudEzur":"ZQGetDeviceId"})"),
        reply("ZQGetDeviceId", 0, "\"message\":\"Success\",\"deviceId\":\"0288112233445566\""));
    expectCleanStop(s);
  }
  {
    // A pad without an identity line gets the same answer as no pad at all: code 5, "No Id".
    Service s(INKSERVE_BIN, "attach 8816\n", dir);
    ASSERT_TRUE(s.ready());
    LocalWs ws(kPort);
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetDeviceId"})"),
              reply("ZQGetDeviceId", 5, "\"message\":\"No Id\""));
    expectCleanStop(s);
  }
}

TEST_F(CommandTable, SdkMissingOrIncomplete) {
  // The page gets the same text whether the library is absent or lacks functions; only the log
  // tells the two apart.
  const std::string loadFail = "\"message\":\"load libzqkvo.so fail\"";
  {
    SCOPED_TRACE("missing");
    Service s(programWithSdk(nullptr), "attach 8421\n", dir);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(httpGet("/VADudEzur/ZQGetDeviceStatus"), reply("ZQGetDeviceStatus", 3, loadFail));
    LocalWs ws(kPort);
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetDeviceStatus"})"),
              reply("ZQGetDeviceStatus", 3, loadFail));
    // A pad is attached, yet the code is 3 and not the -102 of a missing pad: the library failure
    // decides the answer.
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQInitialize"})"), reply("ZQInitialize", 3, loadFail));
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQGetDeviceId"})"), reply("ZQGetDeviceId", 3, loadFail));
    // Pen data is not replayed without the SDK's ink engine, and the page hears so.
    EXPECT_EQ(ws.ask(R"({"VADudEzur":"ZQLoadSignSourceData","sourceData":"CgAUAAAACwAVAAAC"})"),
              reply("ZQLoadSignSourceData", -1, "\"message\":\"replay failed\""));
    expectCleanStop(s);
  }
  // The second programWithSdk call copies to the same paths, so the first tree has to go. The old
  // log goes as well, so the search below sees only the second service's lines.
  fs::remove_all(dir / "tree");
  ::unlink(kLogPath);
  {
    SCOPED_TRACE("incomplete");
    Service s(programWithSdk(PARTIAL_SDK), "attach 8421\n", dir);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(httpGet("/VADudEzur/ZQGetDeviceStatus"), reply("ZQGetDeviceStatus", 3, loadFail));
    expectCleanStop(s);
    // Read after the stop, when the service can write no more.
    EXPECT_NE(readFile(kLogPath).find("load library Interface faild \n"), std::string::npos);
  }
}

}  // namespace
