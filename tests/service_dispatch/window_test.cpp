// The signing window as a widget: its form, its layout on the screen, its key
// and close handling, and what it looks like.
#include "dialog.h"
#include "fixedenv.h"
#include "guipump.h"
#include "localhttp.h"
#include "servicelog.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class T>
T* child(Dialog& d, const char* name) {
  auto* w = d.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// A 600 x 400 window with a 60-pixel title bar and button row.
void withTitleAndButtons(inkserve::SignSettings& s) {
  s.nWidth = 600;
  s.nHeight = 400;
  s.nTitleHeight = 60;
  s.nButtonHeight = 60;
}

TEST(SigningWindow, FormObjectsAndTexts) {
  Dialog d;
  EXPECT_EQ(d.objectName(), "Dialog");
  EXPECT_EQ(d.windowTitle(), " ");
  const Qt::WindowFlags f = d.windowFlags();
  EXPECT_TRUE(f.testFlag(Qt::Tool));
  EXPECT_TRUE(f.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(d.isHidden());
  EXPECT_EQ(d.styleSheet(), "background-color: rgb(204, 222, 247);");

  auto* title = child<QLabel>(d, "labelTitle");
  auto* close = child<QPushButton>(d, "cancelButton");
  auto* clear = child<QPushButton>(d, "clearButton");
  auto* confirm = child<QPushButton>(d, "confirmButton");
  auto* ink = child<QLabel>(d, "label");
  ASSERT_TRUE(title && close && clear && confirm && ink);
  EXPECT_EQ(title->text(), "");
  EXPECT_EQ(title->styleSheet(),
            "background-color: rgba(255, 255, 255, 0);\ncolor: rgb(69, 88, 123);");
  EXPECT_EQ(close->text(), "");
  EXPECT_TRUE(close->isFlat());
  EXPECT_EQ(close->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(clear->text(), QString::fromUtf8("重签"));
  EXPECT_FALSE(clear->isFlat());
  EXPECT_EQ(clear->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(confirm->text(), QString::fromUtf8("确定"));
  EXPECT_TRUE(confirm->autoDefault());
  EXPECT_EQ(confirm->styleSheet(),
            "background-color: rgb(50, 119, 204);\ncolor: rgb(255, 255, 255);");
  EXPECT_EQ(ink->styleSheet(), "background-color: rgb(255, 255, 255);");
  EXPECT_EQ(d.settings().nWidth, 500);
  EXPECT_EQ(d.windowEdges().right, -1);
}

TEST(SigningWindow, LayoutIsApplied) {
  Dialog d;
  auto& s = d.settings();
  withTitleAndButtons(s);
  s.m_strTitle = QString::fromUtf8("请签名");
  ASSERT_TRUE(d.getSize());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const int left = screen.left() + (screen.width() - 600) / 2;
  const int top = screen.top() + (screen.height() - 400) / 2;
  EXPECT_EQ(d.pos(), QPoint(left, top));
  EXPECT_EQ(d.size(), QSize(600, 400));
  EXPECT_EQ(d.windowEdges().right, left + 600);
  EXPECT_EQ(d.inkRect(), QRect(QPoint(20, 60), QPoint(580, 340)));
  EXPECT_EQ(child<QLabel>(d, "label")->geometry(), d.inkRect());
  EXPECT_EQ(child<QPushButton>(d, "confirmButton")->geometry(),
            QRect(QPoint(481, 351), QPoint(580, 390)));
  EXPECT_EQ(child<QPushButton>(d, "clearButton")->geometry(),
            QRect(QPoint(361, 351), QPoint(460, 390)));
  EXPECT_EQ(child<QPushButton>(d, "confirmButton")->font().pointSize(), 12);
  auto* title = child<QLabel>(d, "labelTitle");
  EXPECT_EQ(title->text(), QString::fromUtf8("请签名"));
  EXPECT_EQ(title->font().pointSize(), 18);
  EXPECT_FALSE(child<QPushButton>(d, "cancelButton")->icon().isNull());

  // Without a button row the buttons are hidden and the ink reaches down.
  s.nButtonHeight = 0;
  ASSERT_TRUE(d.getSize());
  EXPECT_TRUE(child<QPushButton>(d, "confirmButton")->isHidden());
  EXPECT_TRUE(child<QPushButton>(d, "clearButton")->isHidden());
  EXPECT_EQ(d.inkRect(), QRect(QPoint(20, 60), QPoint(580, 390)));

  // An unusable geometry changes nothing.
  s.nTitleHeight = 1000;
  EXPECT_FALSE(d.getSize());
  EXPECT_EQ(d.inkRect(), QRect(QPoint(20, 60), QPoint(580, 390)));
  EXPECT_EQ(d.size(), QSize(600, 400));
}

TEST(SigningWindow, EscapeIsSwallowed) {
  Dialog d;
  d.getSize();
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  QTest::keyClick(&d, Qt::Key_Escape);
  // Anything the key posted (a close, a hide) runs before a call queued now.
  ASSERT_TRUE(postedEventsHandled(&d));
  EXPECT_TRUE(d.isVisible());
  // A plain dialog closes on the same key, so the check above means something.
  QDialog plain;
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  QTest::keyClick(&plain, Qt::Key_Escape);
  EXPECT_FALSE(plain.isVisible());
}

// The window on the real X server: the ink area is white, the buttons carry
// their colours where the layout puts them, the title bar shows the window's
// background colour.
TEST(SigningWindow, Screenshot) {
  Dialog d;
  auto& s = d.settings();
  withTitleAndButtons(s);
  ASSERT_TRUE(d.getSize());
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  const QColor white(255, 255, 255), back(204, 222, 247);
  QImage shot;
  auto grab = [&] {
    if (QGuiApplication::platformName() == "xcb") {
      shot = QGuiApplication::primaryScreen()
                 ->grabWindow(0, d.x(), d.y(), d.width(), d.height())
                 .toImage();
    } else {
      shot = d.grab().toImage();
    }
    return shot;
  };
  // Exposed is not yet painted on the X server: grab until the ink area and
  // the background both show.
  const bool painted = QTest::qWaitFor(
      [&] {
        grab();
        return shot.size() == QSize(600, 400) && QColor(shot.pixel(300, 200)) == white &&
               QColor(shot.pixel(10, 200)) == back;
      },
      10000);
  EXPECT_TRUE(painted);
  ASSERT_EQ(shot.size(), QSize(600, 400));
  shot.save(QStringLiteral(TEST_ARTEFACT_DIR "/signing_window.png"));
  auto at = [&](int x, int y) { return QColor(shot.pixel(x, y)); };
  // The style shades push buttons slightly; their colour is checked loosely.
  auto near = [&](int x, int y, const QColor& c) {
    const QColor p = at(x, y);
    return std::abs(p.red() - c.red()) <= 32 && std::abs(p.green() - c.green()) <= 32 &&
           std::abs(p.blue() - c.blue()) <= 32;
  };
  for (QPoint p :
       {QPoint(20, 60), QPoint(580, 340), QPoint(300, 200), QPoint(21, 339), QPoint(579, 61)})
    EXPECT_EQ(at(p.x(), p.y()), white) << p.x() << "," << p.y();
  // Just outside the ink area: window background.
  for (QPoint p : {QPoint(10, 200), QPoint(590, 200), QPoint(300, 345), QPoint(300, 30)})
    EXPECT_EQ(at(p.x(), p.y()), back) << p.x() << "," << p.y();
  // Confirm button (481,351)-(580,390): blue near its corners, background beside it.
  // The style draws the confirm colour as a gradient; it stays clearly blue.
  auto blueish = [&](int x, int y) {
    const QColor p = at(x, y);
    return p.blue() - p.red() > 90 && p.blue() > 180;
  };
  for (QPoint p : {QPoint(486, 356), QPoint(575, 385), QPoint(486, 385), QPoint(575, 356)})
    EXPECT_TRUE(blueish(p.x(), p.y()))
        << p.x() << "," << p.y() << " " << at(p.x(), p.y()).name().toStdString();
  EXPECT_FALSE(blueish(478, 370));
  EXPECT_FALSE(blueish(584, 370));
  EXPECT_FALSE(blueish(530, 347));
  EXPECT_EQ(at(470, 370), back);  // gap between the two buttons
  EXPECT_EQ(at(590, 370), back);
  // Clear button (361,351)-(460,390): white.
  EXPECT_TRUE(near(366, 356, white)) << at(366, 356).name().toStdString();
  EXPECT_TRUE(near(455, 385, white)) << at(455, 385).name().toStdString();
  EXPECT_FALSE(near(366, 356, back));
  EXPECT_EQ(at(355, 370), back);
}

// ---- closing with a server -------------------------------------------------------

// The window on screen with its server listening on the service's port.
void showServing(Dialog& d) {
  ASSERT_EQ(d.CreateListen(nullptr, 0), 1);
  d.getSize();
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
}

TEST(SigningWindowServed, ClosingEndsTheSigningWithCancel) {
  ASSERT_FIXED_PORT();
  ASSERT_FIXED_FILE(kServiceLogPath);
  Dialog d;
  ASSERT_NO_FATAL_FAILURE(showServing(d));

  const int fd = connectLocal(29999);
  ASSERT_GE(fd, 0);
  // While the window is open ZQGetSign waits for the end of the signing.
  const std::string req = "GET /VADudEzur/ZQGetSign HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  auto answer = std::async(std::launch::async, [fd] { return readReply(fd); });
  // The request is dispatched on this thread; then the window is closed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.currentClient() >= 0; }, 20000));
  ASSERT_GT(d.currentClient(), 0);
  // The first reply on the connection must be the cancel: nothing answered
  // the request while the window was open.
  d.close();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(pumpUntil(answer),
            "{\"VADudEzur\":\"ZQGetSign\",\"msgID\":\"4\",\"message\":\"cancel sign\"}");
  close(fd);
}

TEST(SigningWindowServed, AWaitingSignatureRequestKeepsItsEntryInAFullTable) {
  ASSERT_FIXED_PORT();
  ASSERT_FIXED_FILE(kServiceLogPath);
  Dialog d;
  ASSERT_NO_FATAL_FAILURE(showServing(d));

  auto ask = [](int fd, const std::string& command) {
    const std::string req = "GET /VADudEzur/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return send(fd, req.data(), req.size(), 0) == ssize_t(req.size());
  };
  // The connection idle longest is the one the signature is owed to.
  const int waiting = connectLocal(29999);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(ask(waiting, "ZQGetSign"));
  auto signature = std::async(std::launch::async, [waiting] { return readReply(waiting); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.currentClient() >= 0; }, 20000));
  const std::string os = reply("ZQGetOS", 0, "\"message\":\"os:linux\"");
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {  // 19 fill the table, the 20th needs room
    idle.push_back(connectLocal(29999));
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(ask(idle.back(), "ZQGetOS"));
    const int fd = idle.back();
    EXPECT_EQ(pumped([fd] { return readReply(fd); }), os) << i;
  }
  // The first of the others made the room.
  char byte;
  EXPECT_EQ(recv(idle[0], &byte, 1, 0), 0);
  EXPECT_EQ(signature.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  d.close();
  EXPECT_EQ(pumpUntil(signature),
            "{\"VADudEzur\":\"ZQGetSign\",\"msgID\":\"4\",\"message\":\"cancel sign\"}");
  close(waiting);
  for (int fd : idle) close(fd);
}

}  // namespace
