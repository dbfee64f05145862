// The fingerprint library loader against test libraries copied into a
// scratch install folder: every failure's reply and log entry, what a second
// set-up looks up, and that unloading leaves no pointer into a library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fprlibs.h"
#include "readerpointers.h"
#include "servicelog.h"

namespace inkserve {
namespace {

// (folder under the test libraries, file name) of each library on offer.
const std::pair<const char*, const char*> kCapture{"fakewhorlkit", "whorlkit.so"};
const std::pair<const char*, const char*> kCaptureNoRaw{"fakewhorlkit_norawdata", "whorlkit.so"};
const std::pair<const char*, const char*> kQuality{"ridgequal", "ridgequal.so"};
const std::pair<const char*, const char*> kQualityNoSym{"ridgequal_nosym", "ridgequal.so"};
const std::pair<const char*, const char*> kScanner{"fakebexscan", "libBexVornprint.so"};
const std::pair<const char*, const char*> kScannerNoQuality{"fakebexscan_noquality",
                                                            "libBexVornprint.so"};
const std::pair<const char*, const char*> kTint{"tintprint", "tintprint.so"};

class Loader : public ::testing::Test {
 protected:
  void install(const std::pair<const char*, const char*>& lib) {
    const QString from = QString(FPRLIBS_DIR "/%1/%2").arg(lib.first, lib.second);
    const QString to = dir_.path() + "/" + lib.second;
    QFile::remove(to);
    ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
  }
  void remove(const char* file) { QFile::remove(dir_.path() + "/" + file); }
  bool loadedNow(const char* file) {
    const std::string path = (dir_.path() + "/" + file).toStdString();
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
  int load(FprLibraries& libs, int type) {
    replies_.clear();
    return libs.Loadzqfpr(
        type, [this](int code, const char* message) { replies_.emplace_back(code, message); });
  }
  static qint64 logEnd() { return QFile(kServiceLogPath).size(); }
  // The service log's text from offset `from` on. The test holds the log's
  // lock, so no other test writes there meanwhile; a log that has started
  // over since holds only new text.
  static std::string logSince(qint64 from) {
    QFile log(kServiceLogPath);
    if (!log.open(QIODevice::ReadOnly)) return {};
    if (log.size() >= from) log.seek(from);
    return log.readAll().toStdString();
  }
  // The one entry a loader failure writes: the system's reason, which names
  // the file it tried in this test's own folder.
  void expectLoaderError(const std::string& text, const char* file) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find((dir_.path() + "/" + file).toStdString()), std::string::npos) << text;
  }
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QTemporaryDir dir_;
  std::vector<std::pair<int, std::string>> replies_;
};

using Reply = std::vector<std::pair<int, std::string>>;

TEST_F(Loader, ReaderFailures) {
  struct Case {
    const char* what;
    int type;
    std::vector<std::pair<const char*, const char*>> files;
    const char* reply;
    bool logsLoaderError;
    const char* libFile;
  };
  const Case cases[] = {
      {"capture library missing",
       0,
       {kQuality},
       "\"message\":\"load whorlkit.so fail\"",
       true,
       "whorlkit.so"},
      {"capture library without LIVESCAN_GetFPRawData",
       0,
       {kCaptureNoRaw, kQuality},
       "\"message\":\"load whorlkit function fail\"",
       false,
       "whorlkit.so"},
      {"scanner library missing",
       1,
       {},
       "\"message\":\"load libBexVornprint.so fail\"",
       true,
       "libBexVornprint.so"},
      {"scanner library lacking a name",
       1,
       {kScannerNoQuality},
       "\"message\":\"load libBexVornprint function fail\"",
       false,
       "libBexVornprint.so"},
  };
  for (const Case& c : cases) {
    for (const char* f : {"whorlkit.so", "ridgequal.so", "libBexVornprint.so"}) remove(f);
    for (const auto& f : c.files) install(f);
    const qint64 before = logEnd();
    FprLibraries libs(dir_.path());
    EXPECT_EQ(load(libs, c.type), 0) << c.what;
    EXPECT_EQ(replies_, (Reply{{-1, c.reply}})) << c.what;
    EXPECT_FALSE(libs.readerLoaded()) << c.what;
    EXPECT_FALSE(libs.qualityLoaded()) << c.what;
    EXPECT_TRUE(allReaderPointersNull()) << c.what;
    EXPECT_FALSE(loadedNow(c.libFile)) << c.what << ": still loaded";
    SCOPED_TRACE(c.what);
    if (c.logsLoaderError)
      expectLoaderError(logSince(before), c.libFile);
    else
      EXPECT_EQ(logSince(before), "");
  }
}

TEST_F(Loader, CaptureLibraryWithQualityAndSecondSetUp) {
  install(kCapture);
  install(kQuality);
  FprLibraries libs(dir_.path());
  ASSERT_EQ(load(libs, 0), 1);
  EXPECT_TRUE(replies_.empty());
  EXPECT_NE(zqFprInit, nullptr);
  EXPECT_NE(zqFprGetRawData, nullptr);
  EXPECT_NE(zqFprGetQuality, nullptr);
  EXPECT_EQ(BexInit, nullptr);
  auto init = zqFprInit;
  // The files gone: a second set-up in the same signing looks nothing up.
  remove("whorlkit.so");
  remove("ridgequal.so");
  ASSERT_EQ(load(libs, 0), 1);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(zqFprInit, init);
  EXPECT_NE(zqFprGetQuality, nullptr);

  libs.unload();
  EXPECT_TRUE(allReaderPointersNull());
  EXPECT_FALSE(libs.readerLoaded());
  EXPECT_FALSE(libs.qualityLoaded());
}

TEST_F(Loader, QualityLibraryMissingIsTriedAgain) {
  install(kCapture);
  FprLibraries libs(dir_.path());
  const qint64 before = logEnd();
  ASSERT_EQ(load(libs, 0), 1);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(zqFprGetQuality, nullptr);
  EXPECT_FALSE(libs.qualityLoaded());
  expectLoaderError(logSince(before), "ridgequal.so");
  install(kQuality);
  ASSERT_EQ(load(libs, 0), 1);
  EXPECT_NE(zqFprGetQuality, nullptr);
}

TEST_F(Loader, QualityLibraryWithoutItsFunctionStaysLoaded) {
  install(kCapture);
  install(kQualityNoSym);
  FprLibraries libs(dir_.path());
  const qint64 before = logEnd();
  ASSERT_EQ(load(libs, 0), 1);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(zqFprGetQuality, nullptr);
  EXPECT_TRUE(libs.qualityLoaded());
  EXPECT_TRUE(loadedNow("ridgequal.so"));
  const std::string text = logSince(before);
  ASSERT_GT(text.size(), 18u) << text;  // after the stamp, the entry itself and nothing else
  EXPECT_EQ(text.substr(18), "load ridgequal.so function fail\n");
  libs.unload();
  EXPECT_FALSE(loadedNow("ridgequal.so"));
}

TEST_F(Loader, ModuleTypeChangedWithinASigning) {
  install(kCapture);
  install(kScanner);
  FprLibraries libs(dir_.path());
  ASSERT_EQ(load(libs, 0), 1);
  ASSERT_NE(zqFprInit, nullptr);
  ASSERT_EQ(load(libs, 1), 1);
  EXPECT_EQ(zqFprInit, nullptr);
  EXPECT_NE(BexInit, nullptr);
  EXPECT_NE(BexImgQuality, nullptr);
  EXPECT_FALSE(loadedNow("whorlkit.so"));
  EXPECT_EQ(load(libs, 7), 1);  // no reader: nothing loaded or unloaded
  EXPECT_NE(BexInit, nullptr);
}

TEST_F(Loader, TintFunctionStaysBound) {
  FprLibraries libs(dir_.path());
  ChangeColor = nullptr;
  libs.bindTint();  // not installed: stays unbound, retried later
  EXPECT_EQ(ChangeColor, nullptr);
  install(kTint);
  install(kCapture);
  libs.bindTint();
  ASSERT_NE(ChangeColor, nullptr);
  ASSERT_EQ(load(libs, 0), 1);
  auto tint = ChangeColor;
  libs.unload();
  EXPECT_TRUE(allReaderPointersNull());
  EXPECT_EQ(ChangeColor, tint);
  EXPECT_TRUE(loadedNow("tintprint.so"));
  ChangeColor = nullptr;
}

}  // namespace
}  // namespace inkserve
