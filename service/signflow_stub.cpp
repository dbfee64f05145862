// Stand-in for the device side of a signing until the pen road is built:
// every open answers as a pad that cannot be opened, so a signing never
// starts; the replies of an ended signing and of the pen data are those of a
// signing without ink.
#include "dialog.h"

#include "servicelog.h"

namespace {
constexpr const char* kOpenFail = "\"message\":\"Open Sign Device fail\"";
}

int Dialog::openSigning() {
  // The device side of a signing is not available in this build; the request
  // gets the answer of a pad that could not be opened.
  WriteLog("zqInit fail", -4);
  reply("ZQInitialize", m_nClient, 1, kOpenFail);
  return -4;
}

void Dialog::SendImage(int code) {
  const long target = m_nSignClient > 0 ? m_nSignClient : m_nClient;
  if (code == 2) {
    reply("ZQGetSign", target, 4, "\"message\":\"cancel sign\"");
    return;
  }
  if (code == 3) return;
  if (!m_pImage || !IsValideSign()) {
    hexed.clear();
    if (code == 1) reply("ZQGetSign", target, 3, "\"message\":\"timeout\"");
    if (code == 0) reply("ZQGetSign", target, 2, "\"message\":\"no Sign\"");
    return;
  }
}

void Dialog::GetSignSourceData() {
  const long target = m_nSourceClient > 0 ? m_nSourceClient : m_nClient;
  if (m_points.isEmpty()) reply("ZQGetSignSourceData", target, 2, "\"message\":\"no Sign\"");
}

void Dialog::RedrawSign() {}

