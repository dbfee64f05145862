// Service log: one line per entry, appended to /tmp/inkserve.log.
#ifndef INKSERVE_SERVICELOG_H
#define INKSERVE_SERVICELOG_H

#include <ctime>
#include <string>
#include <string_view>

inline constexpr const char* kServiceLogPath = "/tmp/inkserve.log";
inline constexpr const char* kServiceVersion = "2.7.69";

// Appends "<stamp><msg>[ <value>]\n" to the service log. Callable from any
// thread; returns 1 when the entry was written, 0 when the log cannot be opened.
int WriteLog(const char* msg, int value);
int WriteLog(const std::string& msg, int value = 0);

// Deletes the service log once it has grown past 4 MiB.
void ReSetLog();

namespace servicelog {

// The complete entry as it reaches the file. The stamp is the UTC+8 wall
// clock of `now` and appears only in front of a non-empty message.
std::string formatEntry(std::string_view msg, int value, std::time_t now);

// Appends one entry to `path` in a single write; 1 on success.
int appendEntry(const char* path, std::string_view msg, int value);

// Deletes `path` when it is larger than 4194304 bytes.
void resetLogFile(const char* path);

}  // namespace servicelog

#endif
