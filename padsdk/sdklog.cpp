// The SDK's log file (see sdklog.h).
#include "sdklog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zqkvo {

std::string formatLogStamp(std::time_t utcSeconds) {
  const std::time_t local = utcSeconds + kLogUtcOffset;
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d%02d%02d-%02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string formatLogLine(std::time_t utcSeconds, const char* message, int value) {
  std::string line = formatLogStamp(utcSeconds);
  if (message != nullptr) line += message;
  if (value != 0) {
    line += ' ';
    line += std::to_string(value);
  }
  line += '\n';
  return line;
}

namespace {

// Set while the log is unusable, so that a planted file costs the host one
// line on standard error rather than one per event.
std::atomic<bool> g_logRefused{false};

void refuseLog() {
  if (!g_logRefused.exchange(true)) std::fputs("create log fail\n", stderr);
}

}  // namespace

int WriteLog(const char* message, int value) {
  if (DIR* dir = opendir(kLogDir)) {
    closedir(dir);
  } else if (mkdir(kLogDir, 0700) != 0) {
    return 0;
  }
  // A fixed name in a world-writable directory: never follow a planted link,
  // never wait on a FIFO or device someone put there, write only into a
  // regular file of our own, and keep the log private when we create it.
  const int fd =
      open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    refuseLog();
    return 0;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    refuseLog();
    return 0;
  }
  // Checked before every entry, not only when a signing starts: a host that
  // only polls the pad's status would otherwise grow the log without bound.
  // Emptied in place, so the file stays the one just checked.
  if (st.st_size > kLogMaxBytes && ftruncate(fd, 0) != 0) {
    close(fd);
    return 0;
  }
  const std::string line = formatLogLine(std::time(nullptr), message, value);
  // One write per line keeps lines of concurrent writers whole.
  const ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) return 0;
  g_logRefused = false;
  return 1;
}

int writeLogf(int value, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return WriteLog(buf, value);
}

void ReSetLog() {
  struct stat st {};
  if (lstat(kLogPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogMaxBytes)
    unlink(kLogPath);
}

}  // namespace zqkvo
