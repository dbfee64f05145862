// padprobe's main window and handwriting test on the simulated bus: the
// form, opening every kind of device, live ink on a sign pad, the pad's
// keys, the fingerprint button and the full-screen test's geometry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "decode.h"
#include "guipump.h"
#include "devsim.h"
#include "fixedenv.h"
#include "mainwindow.h"
#include "pplog.h"
#include "signextenddlg.h"
#include "testutil.h"
#include "ui_mainwindow.h"

namespace {

using namespace padprobe;
using padprobe_test::hex;

std::string transcript() {
  char* t = devsim_transcript_text();
  std::istringstream in(t);
  devsim_free(t);
  std::string line, out;
  while (std::getline(in, line)) out += line.substr(line.find(' ') + 1) + "\n";
  return out;
}

// The window with its message boxes recorded instead of shown.
class TestWindow : public MainWindow {
 public:
  void showMessage(const QString& title, const QString& text) override {
    boxes << title + "|" + text;
  }
  QStringList boxes;
  QStringList lines() const {
    QStringList l;
    for (int i = 0; i < eventList()->rowCount(); ++i) l << eventList()->item(i)->text();
    return l;
  }
  QString field(const char* name) const { return findChild<QLineEdit*>(name)->text(); }
};

// Counts pixels darker than mid-grey in a rectangle of an image.
int darkPixels(const QImage& img, const QRect& r) {
  int n = 0;
  const QRect box = r.intersected(img.rect());
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) n += qGray(img.pixel(x, y)) < 128;
  return n;
}

// Qt paints a gradient a level apart here and there depending on where a
// repaint starts; anything more is a stale or missing repaint.
bool nearlyEqual(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
          std::abs(qBlue(p) - qBlue(q)) > 2)
        return false;
    }
  return true;
}

// Notes the reader's records on its own thread: a hover at kMarkX, kMarkY
// (a spot no test writes at) marks the end of the reports under test.
constexpr int kMarkX = 4321, kMarkY = 1234;
std::mutex g_markLock;
std::condition_variable g_markRead;
int g_marksRead = 0;

int markListener(TOUCH_INFO r) {
  if (r.x == kMarkX && r.y == kMarkY && r.status == 0 && r.key == 0) {
    std::lock_guard<std::mutex> lk(g_markLock);
    ++g_marksRead;
    g_markRead.notify_all();
  }
  return 1;  // the window's listener still gets every record
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(kEventLogPath);
    devsim_reset();
    signPadState() = SignPadState{};
    w = new TestWindow;
    w->show();
  }
  void TearDown() override {
    UnregisterTouchInfoCallBack(markListener);
    testing::internal::CaptureStdout();
    delete w;
    testing::internal::GetCapturedStdout();
    devsim_counters c;
    devsim_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
  }
  void open() {
    testing::internal::CaptureStdout();
    w->on_button_Open_clicked();
    testing::internal::GetCapturedStdout();
  }
  // Plays a stroke and waits until the window has handled its last record.
  void stroke(int dev, std::vector<devsim_point> pts) {
    ASSERT_EQ(devsim_stroke(dev, pts.data(), pts.size(), 1000), 0);
    ASSERT_EQ(devsim_wait_idle(dev, 5000), 0);
    settle(dev);
  }
  // Waits until the window has handled every record of the reports sent so
  // far. A marker report goes behind them; once the reader has handed it on,
  // each record before it is queued to the window, and a call queued now
  // runs after all of them. This thread runs no events meanwhile, so the
  // window cannot close the device before the marker is read.
  void settle(int dev) {
    ASSERT_EQ(RegisterTouchInfoCallBack(markListener), 0);
    std::unique_lock<std::mutex> lk(g_markLock);
    const int before = g_marksRead;
    ASSERT_EQ(devsim_pen(dev, kMarkX, kMarkY, 0, 0), 0);
    ASSERT_TRUE(
        g_markRead.wait_for(lk, std::chrono::seconds(10), [&] { return g_marksRead > before; }));
    lk.unlock();
    ASSERT_TRUE(postedEventsHandled(w));
  }
  TestWindow* w = nullptr;
};

TEST_F(Gui, FormAsLaidOut) {
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Merocti手写设备测试程序V1.51"));
  EXPECT_EQ(w->size(), QSize(660, 500));
  EXPECT_EQ(w->minimumSize(), QSize(660, 500));
  EXPECT_EQ(w->maximumSize(), QSize(660, 660));
  struct Geo {
    const char* name;
    QRect rect;
  } geos[] = {{"label", {10, 0, 471, 61}},
              {"button_Open", {480, 80, 151, 41}},
              {"button_Close", {480, 130, 151, 41}},
              {"button_CapFinger", {480, 180, 151, 41}},
              {"label_3", {460, -40, 180, 140}},
              {"layoutWidget", {480, 230, 121, 29}},
              {"layoutWidget1", {480, 260, 121, 29}},
              {"layoutWidget_2", {480, 290, 141, 29}},
              {"label_4", {480, 320, 81, 31}},
              {"layoutWidget2", {480, 350, 154, 136}},
              {"horizontalLayoutWidget", {10, 70, 401, 241}},
              {"listView", {10, 330, 400, 165}}};
  for (const auto& g : geos) {
    auto* o = w->findChild<QWidget*>(g.name);
    ASSERT_NE(o, nullptr) << g.name;
    EXPECT_EQ(o->geometry(), g.rect) << g.name;
  }
  const QString rules =
      "    border-radius: 10px; \n    border: none; \n    width: 35px; \n    height: 35px; \n    "
      "background-color: rgb(114, 159, 207);\n    font: bold 25px;\n";
  const QString tail =
      "}\n\nQPushButton:hover { \n    background: rgb(84,138,196); \n}\nQPushButton:pressed{ \n  "
      "  background: rgb(62,120,182); \n}\n";
  EXPECT_EQ(w->form()->button_Open->styleSheet(),
            "QPushButton {\n" + rules + "border-image: url(:/src/text/opendevice.png);\n" + tail);
  EXPECT_EQ(w->form()->button_Close->styleSheet(),
            "QPushButton {\n" + rules + "border-image: url(:/src/text/closedevice.png);\n" + tail);
  EXPECT_EQ(w->form()->button_CapFinger->styleSheet(),
            "QPushButton {\nborder-image: url(:/src/text/zhiwenceshi.png);\n" + rules + tail);
  for (const char* res :
       {":/src/PadProbe.png", ":/src/logo/zqnewlogo128.png", ":/src/text/opendevice.png",
        ":/src/text/closedevice.png", ":/src/text/zhiwenceshi.png"})
    EXPECT_FALSE(QImage(res).isNull()) << res;
  EXPECT_TRUE(w->form()->lineEdit_pid->isReadOnly());
  EXPECT_FALSE(w->form()->lineEdit_category->isReadOnly());
  EXPECT_EQ(w->inkView()->size(), QSize(400, 250));
  EXPECT_GE(w->form()->horizontalLayout_4->indexOf(w->inkView()), 0);
  std::ifstream log(kEventLogPath);
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find(" \n\t\t\t\tversion:1.51\n"), std::string::npos);
}

TEST_F(Gui, OpenWithNothingAttached) {
  open();
  EXPECT_EQ(w->boxes, QStringList{"padprobe|未连接Merocti手写设备"});
  EXPECT_EQ(w->lines(), QStringList{"未连接Merocti手写设备"});
  EXPECT_EQ(w->field("lineEdit_vid"), "");
  EXPECT_EQ(w->inkImage(), nullptr);
}

TEST_F(Gui, OpenShowsTheIdentityFields) {
  struct Case {
    const char* name;
    uint16_t pid, bcd;
    const char* identity;  // hex, or empty for the model's default
    QStringList fields;    // productid, category, pid, industry, serial, version
  } cases[] = {
      {"8420", 0x8420, 0x0100, "", {"8420", "1", "4660", "7", "22136", "0001"}},
      {"8807",
       0x8807,
       0x0100,
       "A5 88 04 01 00 00 80 05 00 FF FF 00 00 00 00 00",
       {"8807", "4", "-2147483647", "5", "-1", "0001"}},
      {"8534", 0x8534, 0x0102, "", {"8534", "0", "0", "0", "0", "0201"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->on_button_Close_clicked();
    devsim_reset();
    const int d = devsim_attach_model(c.pid, 0, c.bcd);
    std::string id = c.identity;
    id.erase(std::remove_if(id.begin(), id.end(), [](char ch) { return !isxdigit(ch); }), id.end());
    if (!id.empty()) {
      const auto b = hex(id);
      ASSERT_EQ(devsim_pad_set_identity(d, b.data(), b.size(), 0), 0);
    }
    open();
    EXPECT_TRUE(w->boxes.isEmpty()) << w->boxes.join(";").toStdString();
    EXPECT_EQ(w->field("lineEdit_vid"), "0B57");
    EXPECT_EQ((QStringList{w->field("lineEdit_productid"), w->field("lineEdit_category"),
                           w->field("lineEdit_pid"), w->field("lineEdit_industry"),
                           w->field("lineEdit_serial"), w->field("lineEdit_version")}),
              c.fields);
    EXPECT_EQ(w->lines(), QStringList{"打开手写设备测试手写"});
    EXPECT_EQ(w->handwritingTest() != nullptr, c.pid == 0x8534);
  }
}

TEST_F(Gui, OpenFailureShowsTheLayersText) {
  const int d = devsim_attach_pad(0x8811);
  devsim_fault(d, DEVSIM_FAULT_SILENT, 1);
  open();
  EXPECT_EQ(w->boxes, QStringList{"padprobe|设备验证错误"});
  EXPECT_EQ(w->lines(), (QStringList{"打开手写设备测试手写", "打开手写设备失败"}));
}

TEST_F(Gui, InkKeysAndCloseOnASignPad) {
  const int d = devsim_attach_pad(0x8807);
  open();
  ASSERT_NE(w->inkImage(), nullptr);
  const QImage& img = *w->inkImage();
  EXPECT_EQ(img.size(), QSize(400, 250));
  EXPECT_EQ(darkPixels(img, img.rect()), 0);

  stroke(d, {{5103, 3247, 600}});  // one sample only begins the stroke
  EXPECT_EQ(darkPixels(img, img.rect()), 0);

  // x' = x * 400 / 10206, y' = y * 250 / 7422: (2041, 1484) -> (79, 49),
  // (6124, 1484) -> (240, 49).
  std::vector<devsim_point> line;
  for (int x = 2041; x <= 6124; x += 100) line.push_back({x, 1484, 600});
  stroke(d, line);
  EXPECT_GT(darkPixels(img, QRect(90, 40, 140, 20)), 50);
  EXPECT_EQ(darkPixels(img, QRect(0, 120, 400, 130)), 0);
  const QImage grab = w->inkView()->grab().toImage();
  EXPECT_GT(darkPixels(grab, QRect(90, 40, 140, 20)), 50);
  grab.save(QString(TEST_ARTEFACT_DIR) + "/padprobe_ink.png");

  ASSERT_EQ(devsim_key(d, DEVSIM_KEY_CLEAR), 0);
  settle(d);
  EXPECT_EQ(darkPixels(img, img.rect()), 0);
  EXPECT_EQ(w->lines().last(), "点击签名板【重签】按键");

  stroke(d, line);
  ASSERT_GT(darkPixels(img, img.rect()), 0);
  ASSERT_EQ(devsim_key(d, DEVSIM_KEY_OK), 0);
  ASSERT_EQ(devsim_key(d, DEVSIM_KEY_OK), 0);
  // Records the reader queued before the close must not bring ink back (a
  // clear key would make the next record copy the whole old buffer): they
  // and the marker are queued before the window handles the confirm key.
  ASSERT_EQ(devsim_key(d, DEVSIM_KEY_CLEAR), 0);
  ASSERT_EQ(devsim_pen(d, 100, 100, 0, 0), 0);
  settle(d);
  EXPECT_TRUE(w->lines().isEmpty());
  EXPECT_EQ(darkPixels(img, img.rect()), 0);
  EXPECT_EQ(w->field("lineEdit_vid"), "");
  EXPECT_EQ(w->field("lineEdit_serial"), "");
  EXPECT_EQ(w->field("lineEdit_version"), "0001");
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_LOGO);
  EXPECT_EQ(devsim_open_count(d), 0);
}

// Only the changed rectangle is copied and repainted, yet after every pen
// record the image holds the buffer's bytes, and the screen shows what a
// full repaint of the window would show: also across the clear key, after
// which every pixel of the next copy changes (0x00FFFFFF -> 0x1FFFFFFF).
TEST_F(Gui, SignPadImageFollowsTheBufferAfterEveryRecord) {
  devsim_attach_pad(0x8807);
  open();
  ASSERT_NE(w->inkImage(), nullptr);
  const QImage& img = *w->inkImage();
  auto same = [&] {
    return std::memcmp(img.constBits(), w->inkBuffer(), std::size_t(img.sizeInBytes())) == 0;
  };
  // Raw units: 10206 x 7422 onto 400 x 250.
  auto pen = [&](int x, int y, int status) {
    w->receiveMsg(TOUCH_INFO{x * 10206 / 400, y * 7422 / 250, status ? 0.6f : 0.0f, status, 0});
    EXPECT_TRUE(same()) << x << "," << y << " status " << status;
  };
  auto onScreenIsAFullRepaint = [&] {
    const QRect r(w->inkView()->mapTo(w, QPoint(0, 0)), w->inkView()->size());
    const QImage shown = w->screen()
                             ->grabWindow(w->winId(), r.x(), r.y(), r.width(), r.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    const QImage fresh = w->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
    return nearlyEqual(shown, fresh);
  };
  for (int x = 50; x <= 350; x += 50) pen(x, 60 + x / 10, 1);
  pen(350, 95, 0);
  EXPECT_GT(darkPixels(img, QRect(60, 50, 300, 60)), 50);
  EXPECT_TRUE(QTest::qWaitFor(onScreenIsAFullRepaint, 3000));

  w->receiveMsg(TOUCH_INFO{0, 0, 0.0f, 0, 16});  // the clear key
  EXPECT_EQ(darkPixels(img, img.rect()), 0);
  EXPECT_FALSE(same());
  EXPECT_TRUE(QTest::qWaitFor(onScreenIsAFullRepaint, 3000));  // the cleared view is shown
  pen(100, 200, 1);  // only begins a stroke, yet copies everything
  pen(300, 150, 1);
  pen(320, 120, 1);
  pen(320, 120, 0);
  EXPECT_EQ(darkPixels(img, QRect(0, 0, 400, 100)), 0);
  EXPECT_GT(darkPixels(img, QRect(100, 120, 230, 90)), 0);
  EXPECT_TRUE(QTest::qWaitFor(onScreenIsAFullRepaint, 3000));
}

TEST_F(Gui, FingerprintButton) {
  w->on_button_CapFinger_clicked();
  EXPECT_EQ(w->boxes, QStringList{"padprobe|设备未连接"});
  EXPECT_TRUE(w->lines().isEmpty());

  w->boxes.clear();
  devsim_attach_pad(0x8420);
  testing::internal::CaptureStdout();
  w->on_button_CapFinger_clicked();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(w->boxes.isEmpty());
  EXPECT_EQ(w->lines(), QStringList{"未连接指纹设备"});
  const std::string t = transcript();
  const auto fpr = t.find("FEATURE_SET id=5 05 FF 70");
  ASSERT_NE(fpr, std::string::npos) << t;
  EXPECT_NE(t.find("FEATURE_SET id=5 05 22 70", fpr), std::string::npos) << t;
}

TEST_F(Gui, TimerSlotOpensThenCloses) {
  const int d = devsim_attach_pad(0x8534);
  timeFlag = 1;
  testing::internal::CaptureStdout();
  w->onTimeOut();
  EXPECT_EQ(devsim_open_count(d), 1);
  w->onTimeOut();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(devsim_open_count(d), 0);
  EXPECT_EQ(timeFlag, 1);
}

TEST(HandwritingGeometry, ScreenChoice) {
  struct Case {
    const char* name;
    QVector<QRect> screens;
    int primary;
    int index;
  } cases[] = {
      {"one screen", {{0, 0, 800, 600}}, 0, -1},
      {"primary, then 1920", {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}}, 0, 1},
      {"the last wins", {{0, 0, 1920, 1080}, {1920, 0, 1280, 800}, {3200, 0, 1366, 768}}, 0, 2},
      {"1280 x 800 before the primary", {{-1280, 0, 1280, 800}, {0, 0, 1920, 1080}}, 1, 0},
      {"nothing qualifies", {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 1, -1},
  };
  static QStringList debug;
  const QtMessageHandler old =
      qInstallMessageHandler([](QtMsgType t, const QMessageLogContext&, const QString& m) {
        if (t == QtDebugMsg) debug << m;
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    debug.clear();
    const ScreenChoice s = chooseScreen(c.screens, c.primary);
    EXPECT_EQ(debug, c.index < 0 ? QStringList{"手写屏未连接\n"} : QStringList{});
    EXPECT_EQ(s.index, c.index);
    EXPECT_EQ(s.rect, c.index < 0 ? QRect(0, 0, 800, 600) : c.screens[c.index]);
  }
  qInstallMessageHandler(old);
}

TEST(HandwritingGeometry, AreasMappingAndImage) {
  const SignGeometry g = signGeometry(QRect(0, 0, 1920, 1080));
  EXPECT_EQ(g.hitArea, QRect(QPoint(910, 1039), QPoint(1009, 1068)));
  EXPECT_EQ(g.signArea, QRect(QPoint(0, 0), QPoint(1919, 1039)));
  EXPECT_EQ(g.image, QSize(1920, 1030));
  EXPECT_EQ(clearButtonRect(QSize(1920, 1080)), QRect(QPoint(910, 1040), QPoint(1009, 1069)));
  EXPECT_EQ(signGeometry(QRect(1280, 0, 1366, 768)).image, QSize(1368, 718));
  EXPECT_EQ(mapToScreen(28147, 15833, QRect(1280, 0, 1920, 1080), 56296, 31667),
            QPoint(1280 + 959, 539));
  EXPECT_EQ(mapToScreen(100, 100, QRect(10, 20, 800, 600), 0, 0), QPoint(10, 20));
}

TEST(HandwritingDialog, OffscreenSingleScreenFallback) {
  if (QGuiApplication::screens().size() != 1) GTEST_SKIP() << "needs one screen";
  SignExtendDlg dlg(56296, 31667);
  ASSERT_TRUE(dlg.StartSign());
  EXPECT_EQ(dlg.size(), QSize(800, 600));
  EXPECT_EQ(dlg.pos(), QPoint(0, 0));
  EXPECT_EQ(dlg.image()->size(), QSize(800, 550));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("手写测试"));
  dlg.show();
  EXPECT_EQ(dlg.clearButton()->geometry(), QRect(QPoint(350, 560), QPoint(449, 589)));
  EXPECT_EQ(dlg.clearButton()->text(), QStringLiteral("清除"));
}

}  // namespace
