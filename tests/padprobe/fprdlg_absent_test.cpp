// The fingerprint dialog when libraries are missing. Built three times, each
// with a library folder of its own first on the program's search path:
// FPR_NONE (no library), FPR_PARTIAL (a whorlkit.so lacking a function),
// FPR_NOQUALITY (whorlkit.so without ridgequal.so or a scanner library).
#include <dlfcn.h>

#include "fprdlg_fixture.h"

using namespace padprobe_test;

namespace {

using FprAbsent = FprDialogTest;

[[maybe_unused]] bool loaded(const char* name) {
  void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

#if defined(FPR_NONE)
TEST_F(FprAbsent, NoCaptureLibraryIsOnlyLogged) {
  EXPECT_EQ(dlg_->StartCapture(0), 0);
  EXPECT_TRUE(logHas("加载whorlkit.so失败"));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(dlg_->StartCapture(1), 0);
  EXPECT_EQ(boxes_, std::vector<std::string>{"加载libBexVornprint.so失败"});
}
#elif defined(FPR_PARTIAL)
TEST_F(FprAbsent, MissingFunctionReleasesTheLibraryAndTriesAgain) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(dlg_->StartCapture(0), 0);
    EXPECT_EQ(boxes_, std::vector<std::string>(attempt, "加载whorlkit.so接口函数失败"));
    EXPECT_FALSE(loaded("whorlkit.so"));
    EXPECT_EQ(fprstub_whorlkit.loads.load(), attempt);
  }
  EXPECT_EQ(fprstub_whorlkit.initCalls.load(), 0);
}
#elif defined(FPR_NOQUALITY)
TEST_F(FprAbsent, WithoutQualityLibraryTheFirstFrameIsShown) {
  ASSERT_EQ(dlg_->StartCapture(0), 1);
  ASSERT_TRUE(waitPicture());
  ASSERT_TRUE(waitThreadGone());
  EXPECT_EQ(shownFrame(dlg_->picture(), false), 1);
  EXPECT_EQ(fprstub_whorlkit.frames.load(), 1);
  EXPECT_FALSE(loaded("ridgequal.so"));
  EXPECT_EQ(dlg_->StartCapture(1), 0);
  EXPECT_EQ(boxes_, std::vector<std::string>{"加载libBexVornprint.so失败"});
}
#endif

}  // namespace
