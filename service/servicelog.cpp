#include "servicelog.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace servicelog {

std::string formatEntry(std::string_view msg, int value, std::time_t now) {
  std::string entry;
  if (!msg.empty()) {
    // The desk this service was made for keeps China Standard Time.
    std::time_t local = now + 28800;
    std::tm t{};
    gmtime_r(&local, &t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d%02d%02d-%02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    entry += stamp;
    entry += msg;
  }
  if (value != 0) {
    entry += ' ';
    entry += std::to_string(value);
  }
  entry += '\n';
  return entry;
}

static bool ensureDirectory(const char* path) {
  std::string dir(path);
  auto slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  dir.resize(slash);
  if (DIR* d = opendir(dir.c_str())) {
    closedir(d);
    return true;
  }
  return mkdir(dir.c_str(), 0700) == 0;
}

int appendEntry(const char* path, std::string_view msg, int value) {
  if (!ensureDirectory(path)) return 0;
  // /tmp is shared: never follow a planted link, never leak the descriptor.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::puts("create log fail");
    return 0;
  }
  // One write per entry so that lines of different threads never interleave.
  std::string entry = formatEntry(msg, value, std::time(nullptr));
  std::string_view rest(entry);
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}

void resetLogFile(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  bool tooBig = fstat(fd, &st) == 0 && st.st_size > 4194304;
  close(fd);
  if (tooBig) unlink(path);
}

}  // namespace servicelog

int WriteLog(const char* msg, int value) {
  return servicelog::appendEntry(kServiceLogPath, msg ? std::string_view(msg) : std::string_view(),
                                 value);
}

int WriteLog(const std::string& msg, int value) {
  return servicelog::appendEntry(kServiceLogPath, msg, value);
}

void ReSetLog() { servicelog::resetLogFile(kServiceLogPath); }
