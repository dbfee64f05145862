#include "servicelog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

int openOwnRegularFile(const char* path, int flags, mode_t mode, const char** why) {
  // /tmp is shared: never follow a planted link, never wait on a FIFO or a
  // device, never leak the descriptor.
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (why) *why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  else if (st.st_uid != geteuid())
    refused = "owned by another user";
  if (refused) {
    close(fd);
    if (why) *why = refused;
    errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
    return -1;
  }
  // Writes to a regular file never block; the flag only kept the open from it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int appendEntry(const char* path, std::string_view msg, int value, bool startOverWhenFull) {
  if (!ensureDirectory(path)) return 0;
  const char* why = nullptr;
  const int fd = openOwnRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, &why);
  if (fd < 0) {
    if (errno == ENOENT || errno == EACCES || errno == EROFS || errno == ENOSPC) {
      std::puts("create log fail");
    } else {
      // Something else sits at the log's name: the log is skipped, said once.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        std::fprintf(stderr, "log %s skipped: %s\n", path, why ? why : "unusable");
    }
    return 0;
  }
  if (startOverWhenFull) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > kMaxLogBytes) {
      // Started over in place: the file stays the one this user owns.
      [[maybe_unused]] const int truncated = ftruncate(fd, 0);
    }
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

long logDay(std::time_t now) { return long((now + 28800) / 86400); }

void resetLogFile(const char* path) {
  const int fd = openOwnRegularFile(path, O_RDONLY, 0, nullptr);
  if (fd < 0) return;
  struct stat st {};
  bool tooBig = fstat(fd, &st) == 0 && st.st_size > kMaxLogBytes;
  close(fd);
  if (tooBig) unlink(path);
}

}  // namespace servicelog

// True for the first entry of this process and for the first entry of each
// day (UTC+8, as the stamps): then a log that has grown too big starts over.
static bool firstEntryOfTheDay() {
  static std::atomic<long> s_day{-1};
  const long today = servicelog::logDay(std::time(nullptr));
  return s_day.exchange(today) != today;
}

int WriteLog(const char* msg, int value) {
  return servicelog::appendEntry(kServiceLogPath, msg ? std::string_view(msg) : std::string_view(),
                                 value, firstEntryOfTheDay());
}

int WriteLog(const std::string& msg, int value) {
  return servicelog::appendEntry(kServiceLogPath, msg, value, firstEntryOfTheDay());
}

void ReSetLog() { servicelog::resetLogFile(kServiceLogPath); }
