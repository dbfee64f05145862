#include "dialog.h"
#include "servicelog.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTextCodec>
#include <QTimer>

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* kLockPath = "/tmp/zqtabletlockfile";
int g_stopPipe[2] = {-1, -1};
}  // namespace

int fd = -1;

// 1 when this process now holds the single-instance lock, 0 when another
// instance holds it, -1 when the lock could not be tried at all.
int checkOnly() {
  // Only a regular file of this user serves as the lock: anything else at the
  // name (a link, a FIFO that would block the open, a directory) fails the
  // start-up like any other open failure.
  fd = servicelog::openOwnRegularFile(kLockPath, O_WRONLY | O_CREAT, 0600, nullptr);
  if (fd < 0) {
    perror("open lockfile/n");
    return -1;
  }
  if (lockf(fd, F_TLOCK, 0) < 0) {
    const int err = errno;
    perror("lock zqtabletlock file error/n");
    close(fd);
    fd = -1;
    return err == EACCES || err == EAGAIN ? 0 : -1;
  }
  return 1;
}

void quitApp() { QCoreApplication::quit(); }

void process_exit(int) {
  int saved = errno;
  // The file is removed while this process still holds its lock, and only
  // once: a repeated signal must not remove the lock of an instance that
  // started in the meantime.
  if (fd >= 0) {
    unlink(kLockPath);
    close(fd);
    fd = -1;
  }
  // The event loop watches the pipe and ends itself on the GUI thread.
  if (g_stopPipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

static void installStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = process_exit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTSTP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int main(int argc, char* argv[]) {
  XInitThreads();
  // Another instance running is the normal way to be refused; a lock that
  // cannot be tried is a failed start.
  if (const int only = checkOnly(); only != 1) return only == 0 ? 0 : 1;
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

  char version[64];
  std::snprintf(version, sizeof version, "\n\t\t\t\tversion:%s", kServiceVersion);
  WriteLog(version, 0);

  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;

  int result;
  {
    QApplication app(argc, argv);
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (g_stopPipe[0] >= 0) {
      stopNotifier = std::make_unique<QSocketNotifier>(g_stopPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, [] {
        char buf[16];
        while (read(g_stopPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::exit(0);
      });
    }
    {
      Dialog w;
      if (w.CreateListen(nullptr, 0) == 1) {
        w.hide();
        installStopHandler();
      } else {
        w.close();
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        QCoreApplication::exit(0);
        WriteLog("exit", 0);
      }
      result = app.exec();
    }
  }
  return result;
}
