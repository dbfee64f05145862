// Drives another process through a scenario file and the control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "devsim_client.h"

namespace {

// A file that can't be opened yields an empty string, so a polling loop simply finds no match and
// tries again.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DevsimControl, ScenarioAndSocketDriveAnotherProcess) {
  char dir[] = "/tmp/devsim-ctl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string scenario = std::string(dir) + "/scenario", sock = std::string(dir) + "/ctl",
              out = std::string(dir) + "/out";
  {
    std::ofstream s(scenario);
    // 100,200,300 becomes 64 00 C8 00 2C 01 in the expected reports: x, y and pressure as 16-bit
    // values, low byte first.
    s << "# pad, then pen input once the probe has it open\n"
         "attach 8421\n"
         "wait-open 1 5000\n"
         "sleep 100\n"
         "stroke 1 rate=200 100,200,300 110,210,310\n"
         "wait-idle 1\n";
  }
  // The probe reads this pipe as standard input. Holding the write end open keeps it running after
  // the OK key, so its control socket can still be queried.
  int in_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    // Without this the child would hold a write end of its own standard input and never see end of
    // file.
    close(in_pipe[1]);
    setenv("DEVSIM_SCENARIO", scenario.c_str(), 1);
    setenv("DEVSIM_CONTROL", sock.c_str(), 1);
    execl(DEVSIM_PROBE, DEVSIM_PROBE, static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves without running the forked test program's exit
    // handlers, and 127 fails the status check below.
    _exit(127);
  }
  close(in_pipe[0]);

  devsim::Client c;
  ASSERT_TRUE(c.connect(sock, 10000));
  std::string mode;
  // Up to 250 tries 20 ms apart give the probe about five seconds to open the pad and switch it.
  for (int i = 0; i < 250 && (mode = c.command("mode 1")) != "sign"; ++i) usleep(20000);
  EXPECT_EQ(mode, "sign");
  // The scenario's stroke ends with a leave report, which the probe prints.
  for (int i = 0; i < 250 && readFile(out).find("02 E0") == std::string::npos; ++i) usleep(20000);
  EXPECT_EQ(c.command("wait-idle 1 5000"), "ok");
  EXPECT_EQ(c.command("key 1 ok"), "ok");
  EXPECT_EQ(c.command("bogus"), "error -2 unknown command");
  std::string list = c.command("list");
  EXPECT_EQ(list, "1 0b57:8421 plugged\n");

  // The probe prints the OK key last; then the transcript is complete.
  for (int i = 0; i < 250 && readFile(out).find("02 03 12") == std::string::npos; ++i)
    usleep(20000);
  std::string t = c.command("transcript");
  // In the command, the first answer and the key report the last byte is the sum of the others: 02
  // + 03 + 12 = 17 hex.
  EXPECT_EQ(t,
            "1 FEATURE_SET id=5 05 03 00 00 00 00 00 08 t=1000 r=8\n"
            "1 HID_READ id=2 02 03 00 00 00 00 00 05 t=5000 r=8\n"
            "1 HID_READ id=2 02 A1 64 00 C8 00 2C 01 t=5000 r=8\n"
            "1 HID_READ id=2 02 A1 6E 00 D2 00 36 01 t=5000 r=8\n"
            "1 HID_READ id=2 02 E0 00 00 00 00 00 00 t=5000 r=8\n"
            "1 HID_READ id=2 02 03 12 00 00 00 00 17 t=5000 r=8\n");
  std::string counters = c.command("counters");
  EXPECT_NE(counters.find("hid_init=1 "), std::string::npos) << counters;
  c.close();

  close(in_pipe[1]);  // lets the probe exit
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out),
            "02 03 00 00 00 00 00 05\n"
            "02 A1 64 00 C8 00 2C 01\n"
            "02 A1 6E 00 D2 00 36 01\n"
            "02 E0 00 00 00 00 00 00\n"
            "02 03 12 00 00 00 00 17\n");
  // rmdir removes only an empty directory, so the files go first.
  unlink(scenario.c_str());
  unlink(sock.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

}  // namespace
