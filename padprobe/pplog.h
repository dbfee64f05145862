// padprobe's two logs: the event log "/tmp/padprobe.log" (WriteLog, one
// line per event) and the Qt message log "zqtest.log" in the working
// directory (LogMsgOutput, installed as the Qt message handler).
#pragma once

#include <QString>
#include <QtGlobal>
#include <ctime>
#include <mutex>
#include <string>

namespace padprobe {

inline constexpr const char* kEventLogPath = "/tmp/padprobe.log";
inline constexpr const char* kMessageLogName = "zqtest.log";
inline constexpr long long kEventLogMaxBytes = 4194304;  // ReSetLog deletes a larger log
inline constexpr std::time_t kLogUtcOffset = 28800;      // stamps are UTC+8 wall-clock time

// Serialises the message handler; not recursive, so the handler never logs
// through Qt itself.
extern std::mutex mutexlog;

// "%d%02d%02d-%02d:%02d:%02d " of utcSeconds + 8 h broken down as UTC, the
// message verbatim, " %d" when value is non-zero, and a line feed.
std::string formatEventLine(std::time_t utcSeconds, const char* message, int value);

// Appends one line to the event log; 1 written, 0 failed ("create log fail"
// on standard output when the log cannot be opened).
int WriteLog(const char* message, int value);

// Deletes the event log when it has grown past kEventLogMaxBytes.
void ReSetLog();

// The text the message log gets for one message (without the leading
// "\n\r"); empty for an unknown type. file and function may be NULL.
QString formatMessage(QtMsgType type, const char* file, int line, const char* function,
                      const QString& message);

// The Qt message handler: the message on standard output, then "\n\r" and
// formatMessage's text appended to zqtest.log. A fatal message aborts after
// reaching standard output.
void LogMsgOutput(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace padprobe
