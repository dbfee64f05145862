// Shared set-up of the fingerprint dialog tests: the Qt application, the
// stand-ins reset, the event log, and a dialog whose boxes are recorded.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capfingerdlg.h"
#include "fprstub.h"
#include "pplog.h"

namespace padprobe_test {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "padprobe_fprdlg_test";
  static char* argv[] = {name, nullptr};
  static auto* a = new QApplication(argc, argv);
  return *a;
}

inline std::string eventLog() {
  std::ifstream in(padprobe::kEventLogPath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool logHas(const std::string& message) {
  return eventLog().find(" " + message + "\n") != std::string::npos;
}

// Frame number a picture shows: its run of ink rows from the top (fromTop)
// or the bottom, over the stand-ins' rows per frame.
inline int shownFrame(const QImage& picture, bool fromTop) {
  int rows = 0;
  for (int i = 0; i < picture.height(); ++i) {
    const int y = fromTop ? i : picture.height() - 1 - i;
    if (qAlpha(picture.pixel(0, y)) != 255) break;
    ++rows;
  }
  return rows / kStubRowsPerFrame;
}

class FprDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    std::remove(padprobe::kEventLogPath);
    fprstub_whorlkit.reset(1);
    fprstub_scanner.reset(0);
    unsetenv("RIDGEQUAL_SCORES");
    unsetenv("RIDGEQUAL_FAIL");
    unsetenv("RIDGEQUAL_REJECT_BM");
    dlg_ = std::make_unique<padprobe::CapFingerDlg>(
        nullptr, [this](const QString& title, const QString& text) {
          EXPECT_EQ(title.toStdString(), "指纹采集");
          boxes_.push_back(text.toStdString());
        });
  }
  void TearDown() override {
    fprstub_whorlkit.release();
    fprstub_scanner.release();
    dlg_.reset();
  }

  bool waitPicture(int ms = 10000) {
    return QTest::qWaitFor([this] { return !dlg_->picture().isNull(); }, ms);
  }
  bool waitThreadGone(int ms = 10000) {
    return QTest::qWaitFor([this] { return dlg_->captureThread() == nullptr; }, ms);
  }

  std::unique_ptr<padprobe::CapFingerDlg> dlg_;
  std::vector<std::string> boxes_;
};

}  // namespace padprobe_test
