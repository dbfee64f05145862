// The names the product uses on every machine: the service's TCP port and its
// files at fixed paths under /tmp. A test that uses one of them claims it
// first. A leftover of this user's own earlier run is removed; anything else
// (another user's file, a link or directory, a file some process holds a lock
// on, a program bound to the port) fails the test loudly: removing it would
// break whoever owns it, and using it would test that program instead of ours.
// scripts/test gives the suite a private /tmp and loopback when it can, so
// there these claims always succeed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fixedenv {

inline constexpr unsigned short kServicePort = 29999;
inline constexpr const char* kServiceLog = "/tmp/inkserve.log";
inline constexpr const char* kSdkLog = "/tmp/zqkvoso.log";
inline constexpr const char* kLockFile = "/tmp/zqtabletlockfile";

inline std::string takenMessage(const std::string& what, const std::string& why) {
  return what + " is taken by something else (" + why +
         "); run the suite through scripts/test, which gives it a private /tmp and network, "
         "or free it";
}

// Empty when `path` is free now (absent, or this user's leftover, which is
// removed); otherwise the reason it is not.
inline std::string claimFile(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0)
    return errno == ENOENT ? std::string() : takenMessage(path, std::strerror(errno));
  if (st.st_uid != geteuid())
    return takenMessage(path, "owned by uid " + std::to_string(st.st_uid));
  if (S_ISDIR(st.st_mode)) return takenMessage(path, "a directory");
  if (S_ISREG(st.st_mode)) {
    // Never wait on whatever sits there: a FIFO would block a plain open.
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return takenMessage(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat now {};
    const bool same = fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    const bool locked = same && lockf(fd, F_TEST, 0) != 0;
    close(fd);
    if (!same) return takenMessage(path, "replaced while checked");
    if (locked) return takenMessage(path, "a running process holds its lock");
  }
  if (unlink(path) != 0 && errno != ENOENT)
    return takenMessage(path, std::string("cannot remove: ") + std::strerror(errno));
  return {};
}

// Empty when nothing is bound to the loopback address at `port`.
inline std::string claimPort(unsigned short port = kServicePort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return takenMessage("port " + std::to_string(port), std::strerror(errno));
  // The service itself binds with address reuse; a connection of an earlier
  // case still in TIME_WAIT does not count as taken.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = errno;
  close(fd);
  if (r == 0) return {};
  return takenMessage("port " + std::to_string(port),
                      err == EADDRINUSE ? "another program is bound to it" : std::strerror(err));
}

}  // namespace fixedenv

// Inside a GoogleTest case: claim, or fail the case here.
#define ASSERT_FIXED_FILE(path)                                    \
  do {                                                             \
    const std::string fixedenv_why_ = ::fixedenv::claimFile(path); \
    if (!fixedenv_why_.empty()) GTEST_FAIL() << fixedenv_why_;     \
  } while (0)
#define ASSERT_FIXED_PORT()                                    \
  do {                                                         \
    const std::string fixedenv_why_ = ::fixedenv::claimPort(); \
    if (!fixedenv_why_.empty()) GTEST_FAIL() << fixedenv_why_; \
  } while (0)
