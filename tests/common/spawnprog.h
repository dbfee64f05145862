// Starting and ending the programs under test as child processes.
#ifndef INKSERVE_TESTS_SPAWNPROG_H
#define INKSERVE_TESTS_SPAWNPROG_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace spawnprog {

// This process's environment entries, those starting with one of `prefixes`
// (keep) or all others (!keep).
inline std::vector<std::string> inheritedEnv(std::initializer_list<std::string_view> prefixes,
                                             bool keep) {
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) {
    const std::string_view v = *e;
    bool listed = false;
    for (std::string_view p : prefixes) listed = listed || v.substr(0, p.size()) == p;
    if (listed == keep) env.emplace_back(v);
  }
  return env;
}

// Starts `bin` without arguments and with exactly `env`, in `workDir` and with
// its standard error written to `errPath` when these are not empty; -1 when
// it could not be started.
inline pid_t start(const std::string& bin, std::vector<std::string> env,
                   const std::string& workDir = {}, const std::string& errPath = {}) {
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = bin;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Asks the program to end (SIGTERM) and gives it `graceMs` before SIGKILL;
// returns its wait status.
inline int stop(pid_t pid, int graceMs = 10000) {
  int status = -1;
  if (pid <= 0) return status;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < graceMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace spawnprog

#endif
