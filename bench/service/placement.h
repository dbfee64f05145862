// Where the round-trip benchmarks run: the client threads on their CPUs,
// every server's reading thread on one CPU and every server's main thread on
// another. A round trip costs thread wake-ups, whose price depends on
// whether the threads share a CPU, so every server gets the same placement
// and the benchmark prints it. Chosen with --client_cpus=<n>[,<n>...],
// --server_cpu=<n> and --main_cpu=<n>; by default the first three CPUs this
// process may use, server, main and client in that order.
#ifndef INKSERVE_BENCH_PLACEMENT_H
#define INKSERVE_BENCH_PLACEMENT_H

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace placement {

struct Cpus {
  std::vector<int> clients;
  int server = 0;
  int main = 0;

  int client(size_t i) const { return clients[i % clients.size()]; }

  std::string describe() const {
    std::string clientList;
    for (int c : clients) clientList += (clientList.empty() ? "" : ",") + std::to_string(c);
    return "clients on CPU " + clientList + ", web server threads on CPU " +
           std::to_string(server) + ", main threads on CPU " + std::to_string(main);
  }
};

inline cpu_set_t setOf(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

inline bool pinThread(pthread_t thread, int cpu) {
  const cpu_set_t set = setOf(cpu);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// A thread of any process, by its id.
inline bool pinTask(pid_t tid, int cpu) {
  const cpu_set_t set = setOf(cpu);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Takes the placement flags out of the command line. Exits with a message
// on a CPU this process may not use or a flag it cannot read.
inline Cpus fromCommandLine(int& argc, char** argv) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> usable;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) usable.push_back(c);
  if (usable.empty()) usable.push_back(0);
  Cpus cpus;
  cpus.server = usable[0];
  cpus.main = usable[1 % usable.size()];
  cpus.clients = {usable[2 % usable.size()]};

  auto cpuNumber = [&](std::string_view text, std::string_view flag) {
    char* end = nullptr;
    const std::string t(text);
    const long n = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end || n < 0 || n >= CPU_SETSIZE || !CPU_ISSET(int(n), &allowed)) {
      std::fprintf(stderr, "%.*s: CPU '%s' is not one this process may use\n", int(flag.size()),
                   flag.data(), t.c_str());
      std::exit(2);
    }
    return int(n);
  };
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--client_cpus=", 0) == 0) {
      cpus.clients.clear();
      std::string_view list = a.substr(a.find('=') + 1);
      for (size_t comma; (comma = list.find(',')) != std::string_view::npos;
           list.remove_prefix(comma + 1))
        cpus.clients.push_back(cpuNumber(list.substr(0, comma), "--client_cpus"));
      cpus.clients.push_back(cpuNumber(list, "--client_cpus"));
    } else if (a.rfind("--server_cpu=", 0) == 0) {
      cpus.server = cpuNumber(a.substr(a.find('=') + 1), "--server_cpu");
    } else if (a.rfind("--main_cpu=", 0) == 0) {
      cpus.main = cpuNumber(a.substr(a.find('=') + 1), "--main_cpu");
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return cpus;
}

}  // namespace placement

#endif
