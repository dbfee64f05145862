// The pen road into the signing window on the real pad SDK and ink engine:
// after every pen packet the window image holds exactly the ink buffer and
// the ink area repaints every pixel that changed, and the reply's ink box is
// the one a scan of the whole ink buffer gives. The window's own re-sign and
// confirm buttons do what the pad's keys do.
#include "devsim.h"
#include "dialog.h"
#include "fixedenv.h"
#include "guipump.h"
#include "localhttp.h"
#include "localws.h"
#include "replyimage.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kUp = 0, kDown = 1, kClearKey = 16, kOkKey = 32;

ZQPACKET packet(int status, float x = 0, float y = 0, float pressure = 0) {
  return ZQPACKET{status, x, y, pressure};
}

// One stroke: pen down at the start, moves along a wave, pen up.
std::vector<ZQPACKET> stroke(float x0, float y0, float length, float amplitude, int moves) {
  std::vector<ZQPACKET> s;
  for (int i = 0; i <= moves; ++i) {
    const float t = float(i) / float(moves);
    s.push_back(packet(kDown, x0 + t * length, y0 + amplitude * std::sin(t * 9.0f),
                       0.3f + 0.6f * t * (1 - t) * 4));
  }
  s.push_back(packet(kUp, s.back().x, s.back().y));
  return s;
}

void append(std::vector<ZQPACKET>& to, const std::vector<ZQPACKET>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Collects the regions the ink area paints.
class PaintLog : public QObject {
 public:
  QRegion painted;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

class PenRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(fixedenv::kServiceLog);
    ASSERT_FIXED_FILE(fixedenv::kSdkLog);
    ASSERT_FIXED_FILE(fixedenv::kLockFile);
    devsim_reset();
    pad_ = devsim_attach_pad(0x8421);
    ASSERT_GT(pad_, 0);
  }
  void TearDown() override {
    if (dialog_) dialog_->endSign(2);
    dialog_.reset();
    devsim_reset();
  }

  // Opens a signing in the default window with the given background colour
  // and, when `buttonHeight` > 10, a button row.
  void open(int backColour = 0xFFFFFF, int buttonHeight = 0) {
    dialog_ = std::make_unique<Dialog>();
    dialog_->settings().nBackColor = backColour;
    dialog_->settings().nButtonHeight = buttonHeight;
    ASSERT_EQ(dialog_->on_openButton_clicked(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    label_ = dialog_->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_NE(label_, nullptr);
    label_->installEventFilter(&paints_);
    ASSERT_TRUE(imageData && g_pBmpBuf);
    width_ = (dialog_->inkRect().width() + 3) / 4 * 4;
    height_ = dialog_->inkRect().height();
  }

  size_t bytes() const { return size_t(width_) * size_t(height_) * 4; }
  const uint32_t* inkBuffer() const { return reinterpret_cast<const uint32_t*>(g_pBmpBuf); }

  // Pixels of the window image that differ from `before`, as a region.
  QRegion changedSince(const std::vector<uchar>& before) const {
    QRegion r;
    const auto* now = reinterpret_cast<const uint32_t*>(imageData);
    const auto* old = reinterpret_cast<const uint32_t*>(before.data());
    for (int y = 0; y < height_; ++y) {
      int x = 0;
      while (x < width_) {
        if (now[size_t(y) * width_ + x] == old[size_t(y) * width_ + x]) {
          ++x;
          continue;
        }
        const int from = x;
        while (x < width_ && now[size_t(y) * width_ + x] != old[size_t(y) * width_ + x]) ++x;
        r += QRect(from, y, x - from, 1);
      }
    }
    return r;
  }

  // Feeds the packets one by one; after each, the window image must equal
  // the ink buffer and what changed in it must be repainted.
  void feed(const std::vector<ZQPACKET>& packets) {
    const QRegion inkArea(label_->rect());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "packet " << i << " status " << packets[i].status);
      std::vector<uchar> before(imageData, imageData + bytes());
      paints_.painted = QRegion();
      dialog_->receiveMsg(packets[i]);
      ASSERT_EQ(std::memcmp(imageData, g_pBmpBuf, bytes()), 0);
      const QRegion due = changedSince(before).intersected(inkArea);
      if (due.isEmpty()) continue;
      ASSERT_TRUE(QTest::qWaitFor([&] { return due.subtracted(paints_.painted).isEmpty(); }, 2000))
          << "not repainted: " << due.subtracted(paints_.painted).boundingRect().x() << ","
          << due.subtracted(paints_.painted).boundingRect().y();
    }
  }

  // The reply's ink box against a scan of the whole ink buffer.
  void expectBoxOfWholeScan(const char* when) {
    SCOPED_TRACE(when);
    QRect box;
    dialog_->GetRealRect(box);
    EXPECT_EQ(box, replyimage::inkBox(inkBuffer(), width_, height_));
  }

  int pad_ = 0;
  std::unique_ptr<Dialog> dialog_;
  QLabel* label_ = nullptr;
  PaintLog paints_;
  int width_ = 0, height_ = 0;
};

TEST_F(PenRoad, WindowImageIsTheInkBufferAfterEveryPacket) {
  open();
  std::vector<ZQPACKET> road;
  append(road, stroke(20, 60, 300, 30, 40));
  road.push_back(packet(kUp, 200, 100));  // hovering: nothing drawn
  append(road, stroke(40, 150, 380, 20, 30));
  road.push_back(packet(kClearKey));  // the pad's clear key, between strokes
  append(road, stroke(100, 120, 200, 60, 12));
  road.push_back(packet(kOkKey));  // fewer than 20 points: refused, the ink cleared
  append(road, stroke(10, 10, 440, 220, 50));
  // A clear in the middle of a stroke: the rest of it starts no new ink
  // until the pen comes down again.
  road.push_back(packet(kDown, 200, 50, 0.5f));
  road.push_back(packet(kDown, 220, 60, 0.5f));
  road.push_back(packet(kClearKey));
  road.push_back(packet(kDown, 240, 70, 0.5f));
  road.push_back(packet(kDown, 260, 80, 0.5f));
  road.push_back(packet(kUp, 260, 80));
  feed(road);
  // The last stroke left ink, so the last comparisons had ink to see.
  EXPECT_FALSE(
      replyimage::inkExtent(inkBuffer(), width_, height_, QRect(0, 0, width_, height_)).isNull());

  // Replayed points take the same road.
  const PenPoint replay[] = {{30, 200, 500, 0},
                             {60, 210, 600, 0},
                             {90, 190, 700, 0},
                             {120, 220, 400, 0},
                             {120, 220, 0, 0}};
  for (const PenPoint& p : replay) {
    dialog_->receivePoint(p);
    ASSERT_EQ(std::memcmp(imageData, g_pBmpBuf, bytes()), 0);
  }
}

TEST_F(PenRoad, InkBoxFromStrokesEqualsWholeScan) {
  open();
  expectBoxOfWholeScan("nothing written");
  feed(stroke(50, 100, 300, 40, 30));
  expectBoxOfWholeScan("one stroke");
  feed(stroke(10, 20, 30, 5, 8));
  expectBoxOfWholeScan("a second stroke far from the first");
  feed({packet(kClearKey)});
  expectBoxOfWholeScan("after the clear key");
  // A short stroke after the clear: the reply is a cut-out widened to the
  // window's aspect ratio, from this stroke's box alone.
  feed(stroke(300, 150, 40, 6, 12));
  expectBoxOfWholeScan("short stroke after the clear");
  QRect box;
  dialog_->GetRealRect(box);
  const auto& s = dialog_->settings();
  EXPECT_EQ(replyimage::plan(box, s.nWidth, s.nHeight, -1, -1).kind, replyimage::Plan::Crop);
  feed({packet(kOkKey)});  // fewer than 20 points since the clear: refused
  expectBoxOfWholeScan("after a refused OK");
  // A stroke reaching past the ink area's edges.
  feed(stroke(-20, 230, 520, 30, 25));
  expectBoxOfWholeScan("stroke past the edges");
}

TEST_F(PenRoad, ColouredBackgroundIsInkEverywhere) {
  open(0xE0F0FF);
  feed(stroke(100, 100, 50, 10, 25));
  expectBoxOfWholeScan("coloured background");
  QRect box;
  dialog_->GetRealRect(box);
  EXPECT_EQ(box, QRect(QPoint(-5, -5), QPoint(width_ + 4, height_ + 4)));
}

// A visible button of the window, clicked as a user does.
void click(Dialog& d, const char* name) {
  auto* button = d.findChild<QPushButton*>(QString::fromLatin1(name));
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isVisible()) << name;
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

struct Way {
  const char* name;
  std::function<void(Dialog&, int pad)> press;
};

// The re-sign button, like the pad's clear key, wipes the ink from the pad,
// the ink buffer, the window image and the screen; the signing goes on.
TEST_F(PenRoad, ReSignButtonClearsAsTheClearKey) {
  const Way ways[] = {
      {"the pad's clear key",
       [](Dialog&, int pad) { EXPECT_EQ(devsim_key(pad, DEVSIM_KEY_CLEAR), 0); }},
      {"the re-sign button", [](Dialog& d, int) { click(d, "clearButton"); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_NO_FATAL_FAILURE(open(0xFFFFFF, 60));
    feed(stroke(20, 40, 400, 60, 30));
    ASSERT_TRUE(dialog_->IsValideSign());
    const int padClears = devsim_pad_clears(pad_);
    std::vector<uchar> before(imageData, imageData + bytes());
    paints_.painted = QRegion();

    way.press(*dialog_, pad_);
    // The key comes through the pen reader; the button acts at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->IsValideSign(); }, 10000));
    EXPECT_EQ(devsim_pad_clears(pad_), padClears + 1);
    EXPECT_TRUE(
        replyimage::inkExtent(inkBuffer(), width_, height_, QRect(0, 0, width_, height_)).isNull());
    EXPECT_EQ(std::memcmp(imageData, g_pBmpBuf, bytes()), 0);
    const QRegion due = changedSince(before).intersected(QRegion(label_->rect()));
    EXPECT_FALSE(due.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return due.subtracted(paints_.painted).isEmpty(); }, 10000));
    EXPECT_TRUE(dialog_->isVisible());

    // Still signing: the next stroke inks.
    feed(stroke(100, 100, 200, 30, 12));
    EXPECT_FALSE(
        replyimage::inkExtent(inkBuffer(), width_, height_, QRect(0, 0, width_, height_)).isNull());
    dialog_->endSign(2);
    dialog_.reset();
  }
}

// The confirm button, like the pad's confirm key, ends the signing and sends
// the page the signature: the same reply for the same strokes.
TEST_F(PenRoad, ConfirmButtonEndsTheSigningAsTheConfirmKey) {
  ASSERT_FIXED_PORT();
  const Way ways[] = {
      {"the pad's confirm key",
       [](Dialog&, int pad) { EXPECT_EQ(devsim_key(pad, DEVSIM_KEY_OK), 0); }},
      {"the confirm button", [](Dialog& d, int) { click(d, "confirmButton"); }},
  };
  std::vector<std::string> replies;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    dialog_ = std::make_unique<Dialog>();
    ASSERT_EQ(dialog_->CreateListen(nullptr, 0), 1);
    LocalWs ws(fixedenv::kServicePort, 10);
    ASSERT_EQ(pumped([&] { return ws.ask(R"({"VADudEzur":"ZQInitialize","nButtonHeight":60})"); }),
              reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\""));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    ASSERT_EQ(devsim_pad_mode(pad_), DEVSIM_MODE_SIGN);
    std::vector<ZQPACKET> road = stroke(30, 50, 380, 50, 25);
    append(road, stroke(60, 150, 300, 20, 15));
    for (const ZQPACKET& p : road) dialog_->receiveMsg(p);

    way.press(*dialog_, pad_);
    replies.push_back(pumped([&] { return ws.next(); }));
    const std::string head =
        R"({"VADudEzur":"ZQGetSign","msgID":"0","message":"data:image/png;base64,)";
    EXPECT_EQ(replies.back().compare(0, head.size(), head), 0) << replies.back().substr(0, 120);
    EXPECT_GT(replies.back().size(), head.size() + 100);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(g_pBmpBuf, nullptr);
    EXPECT_NE(devsim_pad_mode(pad_), DEVSIM_MODE_SIGN);
    dialog_.reset();
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], replies[1]);
}

}  // namespace
