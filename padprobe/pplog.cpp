/*
 * Keeps two append-only text logs, one for events and one for Qt messages. Both are opened afresh
 * for each entry through openAppend, which accepts only a regular file owned by the effective
 * user, and are written with a single write. The formatting functions touch no file, so their text
 * can be checked separately. The Qt handler holds mutexlog from its first output to its last; the
 * event log takes no lock and relies on appending whole lines.
 */
#include "pplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace padprobe {

std::mutex mutexlog;

namespace {

// Opens a log file for appending without following a planted link or
// waiting on a FIFO, and keeps it only when it is a regular file of ours.
int openAppend(const char* path, int extraFlags, mode_t mode) {
  const int fd =
      open(path, extraFlags | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  // The test looks at the opened descriptor, not the path, so it describes the very file that will
  // be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    // Set after close, which may change errno itself; LogMsgOutput prints this value as the
    // reason.
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  // One write keeps the lines of concurrent writers whole; a regular file
  // takes it at once.
  const ssize_t w = write(fd, data, n);
  // A short write counts as a failure and is not continued.
  return w == static_cast<ssize_t>(n);
}

}  // namespace

std::string formatEventLine(std::time_t utcSeconds, const char* message, int value) {
  // Shifting the time and then breaking it down as UTC makes the stamp independent of the
  // process's time zone: 0 gives 19700101-08:00:00.
  const std::time_t local = utcSeconds + kLogUtcOffset;
  std::tm tm{};
  std::string line;
  if (gmtime_r(&local, &tm) != nullptr) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d%02d%02d-%02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line = stamp;
  }
  if (message != nullptr) line += message;
  // A value of 0 leaves no trace in the line, so it cannot be told from a call without a number.
  if (value != 0) {
    line += ' ';
    line += std::to_string(value);
  }
  line += '\n';
  return line;
}

int WriteLog(const char* message, int value) {
  const int fd = openAppend(kEventLogPath, O_WRONLY, 0600);
  if (fd < 0) {
    std::puts("create log fail");
    return 0;
  }
  const std::string line = formatEventLine(std::time(nullptr), message, value);
  const bool ok = writeAll(fd, line.data(), line.size());
  close(fd);
  return ok ? 1 : 0;
}

void ReSetLog() {
  struct stat st {};
  // lstat looks at a link itself, so a link fails the regular-file test. A log of exactly
  // kEventLogMaxBytes stays; after a deletion the next WriteLog creates a new file.
  if (lstat(kEventLogPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      st.st_size > kEventLogMaxBytes)
    unlink(kEventLogPath);
}

QString formatMessage(QtMsgType type, const char* file, int line, const char* function,
                      const QString& message) {
  const QString f = QString::fromUtf8(file ? file : "");
  const QString fn = QString::fromUtf8(function ? function : "");
  const QString l = QString::number(line);
  // One multi-argument arg(): a "%2" inside the message or a file name
  // stays as it is.
  switch (type) {
    case QtDebugMsg:
      // Debug text puts the file, function and line before the content; the other types start with
      // the message.
      return QStringLiteral("Debug  File:%1 %2  Line:%3  Content:%4").arg(f, fn, l, message);
    case QtWarningMsg:
      return QStringLiteral("Warning: %1  %2  %3  %4").arg(message, f, l, fn);
    case QtCriticalMsg:
      return QStringLiteral("Critical: %1  %2  %3  %4").arg(message, f, l, fn);
    case QtFatalMsg:
      return QStringLiteral("Fatal: %1  %2  %3  %4").arg(message, f, l, fn);
    case QtInfoMsg:
      return QStringLiteral("Info: %1  %2  %3  %4").arg(message, f, l, fn);
  }
  return QString();
}

void LogMsgOutput(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  std::lock_guard<std::mutex> lk(mutexlog);
  const QByteArray out = message.toUtf8() + '\n';
  std::fwrite(out.constData(), 1, static_cast<std::size_t>(out.size()), stdout);
  std::fflush(stdout);
  // The abort precedes the file output, so a fatal message never reaches the message log.
  if (type == QtFatalMsg) std::abort();
  const QByteArray text =
      "\n\r" + formatMessage(type, context.file, context.line, context.function, message).toUtf8();
  const int fd = openAppend(kMessageLogName, O_RDWR, 0644);
  if (fd < 0) {
    const std::string why = std::string(std::strerror(errno)) + '\n';
    std::fwrite(why.data(), 1, why.size(), stdout);
    std::fflush(stdout);
    return;
  }
  writeAll(fd, text.constData(), static_cast<std::size_t>(text.size()));
  close(fd);
}

}  // namespace padprobe
