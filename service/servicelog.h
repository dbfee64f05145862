// Service log: one line per entry, appended to /tmp/inkserve.log.
#ifndef INKSERVE_SERVICELOG_H
#define INKSERVE_SERVICELOG_H

#include <ctime>
#include <sys/types.h>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

inline constexpr const char* kServiceLogPath = "/tmp/inkserve.log";
inline constexpr const char* kServiceVersion = "2.7.69";

// Appends "<stamp><msg>[ <value>]\n" to the service log. Callable from any
// thread; returns 1 when the entry was written, 0 when the log cannot be opened.
int WriteLog(const char* msg, int value);
int WriteLog(const std::string& msg, int value = 0);

// A log line built from a printf format, cut at 255 bytes.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace servicelog {
struct Entry {
  std::string_view msg;
  int value = 0;
};
}  // namespace servicelog

// Appends several entries of one event in the order given, in one write:
// the same lines as one WriteLog each, for the cost of one.
int WriteLogEntries(std::initializer_list<servicelog::Entry> entries);

// While one lives, the service log entries its thread writes are collected
// and reach the file in one write when it ends; other threads' entries wait
// meanwhile, so the log reads as if each had been written at once. The
// server thread hands a request on inside one, so that its lines are written
// while the main thread wakes up. Nested batches join the outer one.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  bool m_owner;
};

// Deletes the service log once it has grown past 4 MiB.
void ReSetLog();

namespace servicelog {

// The complete entry as it reaches the file. The stamp is the UTC+8 wall
// clock of `now` and appears only in front of a non-empty message.
std::string formatEntry(std::string_view msg, int value, std::time_t now);

// A log larger than this is emptied before the next entry is written.
inline constexpr long kMaxLogBytes = 4194304;

// Opens `path` (a fixed name in a shared directory) only when it is a
// regular file of the running user: links are not followed, FIFOs and
// devices are never waited on. -1 otherwise, with errno set (EINVAL for
// another kind of file, EPERM for another owner) and `why` (when given)
// naming the reason. The descriptor is blocking and closed on exec.
int openOwnRegularFile(const char* path, int flags, mode_t mode, const char** why);

// Appends one entry to `path` in a single write; 1 on success. A file larger
// than kMaxLogBytes is emptied first. Anything but a regular file of this
// user at `path` is skipped: 0, and one line on standard error for the whole
// process.
int appendEntry(const char* path, std::string_view msg, int value);

// A log file kept open between entries. Reopening the file for each line
// costs most of a short request's time; instead, before each entry the name
// is looked up once (lstat) and compared with the open file. When the name
// was removed, or now names another file or a link, the kept descriptor is
// dropped and the name opened afresh under the rules of appendEntry: created
// 0600 when missing, never through a link, only a regular file of this user.
// Callable from any thread; one write per entry.
class KeptLog {
 public:
  explicit KeptLog(std::string path);
  ~KeptLog();
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;

  // As appendEntry: 1 when the entry was written, 0 when the log is unusable.
  int append(std::string_view msg, int value);
  // Several entries, in order, in one write.
  int append(std::span<const Entry> entries);

  // From beginBatch to endBatch the calling thread's entries are collected
  // (append returns 1) and written in one write at the end; other threads'
  // entries wait until then, so the file keeps the order of the calls. False
  // when this thread already holds a batch of this log (nothing to end then).
  bool beginBatch();
  void endBatch();

 private:
  void drop();
  // Writes `text` where the name leads now; the caller holds m_mutex.
  int writeLocked(std::string_view text);

  std::mutex m_mutex;
  const std::string m_path;
  const uid_t m_uid;
  int m_fd = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::string m_batch;  // entries collected under a batch
};

// Deletes `path` when it is larger than 4194304 bytes.
void resetLogFile(const char* path);

}  // namespace servicelog

#endif
