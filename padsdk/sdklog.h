// The SDK's log: one line per event appended to a fixed file under /tmp,
// the file opened per line.
#pragma once

#include <ctime>
#include <string>

namespace zqkvo {

inline constexpr const char* kLogDir = "/tmp";
inline constexpr const char* kLogPath = "/tmp/zqkvoso.log";
inline constexpr long long kLogMaxBytes = 4194304;   // a larger log starts over
inline constexpr std::time_t kLogUtcOffset = 28800;  // stamps are UTC+8 wall-clock time

// "%d%02d%02d-%02d:%02d:%02d " of utcSeconds + 8 h, broken down as UTC.
std::string formatLogStamp(std::time_t utcSeconds);

// Stamp, the message verbatim, " %d" when value is non-zero, a line feed.
std::string formatLogLine(std::time_t utcSeconds, const char* message, int value);

// Appends one line; 1 when written, 0 when the log could not be written.
// A log already past kLogMaxBytes is emptied in place first.
// Anything at the path but a regular file of the running user is left alone
// and the line dropped; "create log fail" goes to standard error once until
// the log works again.
int WriteLog(const char* message, int value);

// WriteLog of a message formatted from one of our own constant formats.
int writeLogf(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deletes the log once it has grown past kLogMaxBytes.
void ReSetLog();

}  // namespace zqkvo
