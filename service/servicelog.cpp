#include "servicelog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace servicelog {

namespace {

void appendTwoDigits(std::string& out, int v) {
  out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}

// The entry for `msg` and `value` at `now`, appended to `out`. Written by
// hand: it runs for every line the service logs.
void appendFormatted(std::string& out, std::string_view msg, int value, std::time_t now) {
  if (!msg.empty()) {
    // The desk this service was made for keeps China Standard Time.
    std::time_t local = now + 28800;
    std::tm t{};
    gmtime_r(&local, &t);
    char year[16];
    auto end = std::to_chars(year, year + sizeof year, t.tm_year + 1900).ptr;
    out.append(year, end);
    appendTwoDigits(out, t.tm_mon + 1);
    appendTwoDigits(out, t.tm_mday);
    out += '-';
    appendTwoDigits(out, t.tm_hour);
    out += ':';
    appendTwoDigits(out, t.tm_min);
    out += ':';
    appendTwoDigits(out, t.tm_sec);
    out += ' ';
    out += msg;
  }
  if (value != 0) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += ' ';
    out.append(digits, end);
  }
  out += '\n';
}

}  // namespace

std::string formatEntry(std::string_view msg, int value, std::time_t now) {
  std::string entry;
  appendFormatted(entry, msg, value, now);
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

namespace {

// Opens the log for appending, creating its directory and the file when
// missing; -1 (after saying why) when it cannot be used.
int openForAppend(const char* path) {
  if (!ensureDirectory(path)) return -1;
  const char* why = nullptr;
  const int fd = openOwnRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, &why);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == EACCES || errno == EROFS || errno == ENOSPC) {
    std::puts("create log fail");
  } else {
    // Something else sits at the log's name: the log is skipped, said once.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      std::fprintf(stderr, "log %s skipped: %s\n", path, why ? why : "unusable");
  }
  return -1;
}

std::string formatEntries(std::span<const Entry> entries) {
  const std::time_t now = std::time(nullptr);
  std::string text;
  for (const Entry& e : entries) appendFormatted(text, e.msg, e.value, now);
  return text;
}

// `size` is the file's current length. Checked before every write, so the
// log never holds more than kMaxLogBytes plus the text of one write however
// much a run logs.
void writeText(int fd, off_t size, std::string_view text) {
  if (size > kMaxLogBytes) {
    // Started over in place: the file stays the one this user owns.
    [[maybe_unused]] const int truncated = ftruncate(fd, 0);
  }
  // One write per call so that lines of different threads never interleave.
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int appendEntry(const char* path, std::string_view msg, int value) {
  const int fd = openForAppend(path);
  if (fd < 0) return 0;
  struct stat st {};
  const off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  const Entry entry{msg, value};
  writeText(fd, size, formatEntries(std::span(&entry, 1)));
  close(fd);
  return 1;
}

KeptLog::KeptLog(std::string path) : m_path(std::move(path)), m_uid(geteuid()) {}

KeptLog::~KeptLog() { drop(); }

void KeptLog::drop() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

int KeptLog::append(std::string_view msg, int value) {
  const Entry entry{msg, value};
  return append(std::span(&entry, 1));
}

// The log whose batch this thread holds, if any.
static thread_local const KeptLog* t_batching = nullptr;

int KeptLog::append(std::span<const Entry> entries) {
  if (t_batching == this) {
    // The batch holds m_mutex for this thread.
    m_batch += formatEntries(entries);
    return 1;
  }
  const std::string text = formatEntries(entries);
  std::lock_guard lock(m_mutex);
  return writeLocked(text);
}

bool KeptLog::beginBatch() {
  if (t_batching == this) return false;
  m_mutex.lock();
  t_batching = this;
  m_batch.clear();
  return true;
}

void KeptLog::endBatch() {
  t_batching = nullptr;
  if (!m_batch.empty()) writeLocked(m_batch);
  m_batch.clear();
  m_mutex.unlock();
}

int KeptLog::writeLocked(std::string_view text) {
  struct stat st {};
  // The kept file serves only while the name still leads to it, and it is
  // still a regular file of this user (an owner can be changed in place).
  const bool same = m_fd >= 0 && lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev &&
                    st.st_ino == m_ino && S_ISREG(st.st_mode) && st.st_uid == m_uid;
  if (!same) {
    drop();
    const int fd = openForAppend(m_path.c_str());
    if (fd < 0) return 0;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return 0;
    }
    m_fd = fd;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }
  writeText(m_fd, st.st_size, text);
  return 1;
}

void resetLogFile(const char* path) {
  const int fd = openOwnRegularFile(path, O_RDONLY, 0, nullptr);
  if (fd < 0) return;
  struct stat st {};
  bool tooBig = fstat(fd, &st) == 0 && st.st_size > kMaxLogBytes;
  close(fd);
  if (tooBig) unlink(path);
}

}  // namespace servicelog

static servicelog::KeptLog& serviceLog() {
  // Never destroyed: threads may still log while the process ends.
  static auto* log = new servicelog::KeptLog(kServiceLogPath);
  return *log;
}

int WriteLog(const char* msg, int value) {
  return serviceLog().append(msg ? std::string_view(msg) : std::string_view(), value);
}

int WriteLog(const std::string& msg, int value) { return serviceLog().append(msg, value); }

int WriteLogEntries(std::initializer_list<servicelog::Entry> entries) {
  return serviceLog().append(std::span(entries.begin(), entries.size()));
}

LogBatch::LogBatch() : m_owner(serviceLog().beginBatch()) {}

LogBatch::~LogBatch() {
  if (m_owner) serviceLog().endBatch();
}

void ReSetLog() { servicelog::resetLogFile(kServiceLogPath); }

std::string formatted(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}
