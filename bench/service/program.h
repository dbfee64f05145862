// The inkserve program as a page meets it, for the benchmark: started as a
// child with a /tmp of its own (a fresh tmpfs in a mount namespace of its
// own, so its log, lock and SDK log are private) and the simulated devices
// (devsim's stand-ins first on its library path, one 0x8421 pad attached),
// listening on the service's fixed port. Its main thread and its other
// threads are pinned like the in-process servers', and its CPU time is read
// from its process CPU clock.
#ifndef INKSERVE_BENCH_PROGRAM_H
#define INKSERVE_BENCH_PROGRAM_H

#include "fixedenv.h"
#include "netclient.h"
#include "placement.h"
#include "spawnprog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class ServiceProgram {
 public:
  ServiceProgram() = default;
  ~ServiceProgram() {
    if (m_pid > 0) spawnprog::stop(m_pid);
    if (!m_errPath.empty()) unlink(m_errPath.c_str());
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Starts the program and waits until it answers ZQGetOS with `getOsReply`;
  // empty on success, else why not.
  std::string start(const std::string& bin, const std::string& devsimLibDir,
                    const placement::Cpus& cpus, const std::string& getOsReply) {
    if (std::string taken = fixedenv::claimPort(); !taken.empty()) return taken;
    char errPath[] = "/tmp/service-bench-stderr-XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0) return "no file for the program's standard error";
    m_errPath = errPath;

    // Everything the child needs is made before the fork: between fork and
    // exec it may only make system calls.
    std::vector<std::string> env =
        spawnprog::inheritedEnv({"LD_LIBRARY_PATH=", "DEVSIM_", "QT_QPA_PLATFORM="}, false);
    env.push_back("LD_LIBRARY_PATH=" + devsimLibDir);
    env.push_back(std::string("DEVSIM_SCENARIO=") + kScenarioPath);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
    const cpu_set_t serverSet = placement::setOf(cpus.server);

    m_pid = fork();
    if (m_pid == 0) {
      dup2(errFd, 2);
      if (errFd != 2) close(errFd);
      if (!privateTmp(uidMap, gidMap)) {
        constexpr char kWhy[] = "no mount namespace for a private /tmp\n";
        (void)!write(2, kWhy, sizeof kWhy - 1);
        _exit(126);
      }
      const int scen = open(kScenarioPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (scen >= 0) {
        (void)!write(scen, kScenario, sizeof kScenario - 1);
        close(scen);
      }
      sched_setaffinity(0, sizeof serverSet, &serverSet);
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    close(errFd);
    if (m_pid < 0) return "fork failed";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return "the program ended at start-up: " + stderrText();
      }
      TcpClient c(fixedenv::kServicePort);
      if (c.connected() && c.send(httpGet("/VADudEzur/ZQGetOS"))) {
        auto reply = c.readHttpReply(5000);
        if (reply && *reply == getOsReply) return pinThreads(cpus);
        return "the program's first reply to ZQGetOS is not the expected one";
      }
      // Start-up takes a while; nothing tells when it listens but a connect.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the program did not answer within 20 s: " + stderrText();
  }

  bool running() const { return m_pid > 0; }
  int threads() const { return int(taskIds().size()); }

  // CPU time of all the program's threads, in microseconds.
  double cpuMicros() const {
    clockid_t clock;
    timespec t{};
    if (m_pid <= 0 || clock_getcpuclockid(m_pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
      return 0;
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
  }

 private:
  static constexpr const char* kScenarioPath = "/tmp/devsim-scenario.txt";
  static constexpr char kScenario[] = "attach 8421\n";

  // In the child: a mount namespace of its own, as root or else as root of
  // a user namespace of its own, with a fresh tmpfs on /tmp.
  static bool privateTmp(const std::string& uidMap, const std::string& gidMap) {
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap) ||
          !writeFile("/proc/self/gid_map", gidMap))
        return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  }

  static bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
  }

  std::vector<pid_t> taskIds() const {
    std::vector<pid_t> ids;
    if (m_pid <= 0) return ids;
    const std::string dir = "/proc/" + std::to_string(m_pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (const int tid = std::atoi(e->d_name); tid > 0) ids.push_back(tid);
      closedir(d);
    }
    return ids;
  }

  // The main thread on the main CPU, all others (the web server's among
  // them) on the server CPU. Its threads are all there once it answers.
  std::string pinThreads(const placement::Cpus& cpus) const {
    for (pid_t tid : taskIds())
      if (!placement::pinTask(tid, tid == m_pid ? cpus.main : cpus.server))
        return "cannot pin the program's thread " + std::to_string(tid);
    return {};
  }

  std::string stderrText() const {
    std::ifstream in(m_errPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t m_pid = -1;
  std::string m_errPath;
};

#endif
