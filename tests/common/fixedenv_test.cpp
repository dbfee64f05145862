// The claims on fixed names, tried on names in a private folder and on a
// port picked by the kernel, so that the checks run the same anywhere.
#include "fixedenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FixedFileClaim : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fixedenv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/fixed";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir, path;
};

TEST_F(FixedFileClaim, AbsentOrOwnLeftoverIsFreeAndGone) {
  EXPECT_EQ(fixedenv::claimFile(path.c_str()), "");
  std::ofstream(path) << "old run";
  EXPECT_EQ(fixedenv::claimFile(path.c_str()), "");
  EXPECT_FALSE(fs::exists(path));
  // An own link is a leftover too; what it points at is left alone.
  std::ofstream(dir + "/target") << "keep";
  fs::create_symlink(dir + "/target", path);
  EXPECT_EQ(fixedenv::claimFile(path.c_str()), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(dir + "/target"));
  // A FIFO is removed without being opened, so nothing blocks.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(fixedenv::claimFile(path.c_str()), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(FixedFileClaim, ALockedFileIsTakenAndKept) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && lockf(fd, F_TLOCK, 0) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const std::string why = fixedenv::claimFile(path.c_str());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(why, path +
                     " is taken by something else (a running process holds its lock); run the "
                     "suite through scripts/test, which gives it a private /tmp and network, or "
                     "free it");
  EXPECT_TRUE(fs::exists(path));
  // Once the holder is gone the same file is a leftover.
  EXPECT_EQ(fixedenv::claimFile(path.c_str()), "");
}

TEST_F(FixedFileClaim, ADirectoryOrAnotherUsersFileIsTaken) {
  fs::create_directory(path);
  EXPECT_NE(fixedenv::claimFile(path.c_str()).find("(a directory)"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::ofstream(path) << "theirs";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_NE(fixedenv::claimFile(path.c_str()).find("(owned by uid 65534)"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
}

TEST(FixedPortClaim, ABoundPortIsTakenAFreedOneIsNot) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const unsigned short port = ntohs(a.sin_port);
  // Bound but not yet listening already blocks the service's own bind.
  EXPECT_EQ(fixedenv::claimPort(port),
            "port " + std::to_string(port) +
                " is taken by something else (another program is bound to it); run the suite "
                "through scripts/test, which gives it a private /tmp and network, or free it");
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_NE(fixedenv::claimPort(port), "");
  close(fd);
  EXPECT_EQ(fixedenv::claimPort(port), "");
}

}  // namespace
