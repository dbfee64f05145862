// Fingerprint capture is not part of this build: a signing that asks for a
// fingerprint is answered as one whose pad has no fingerprint module.
#include "dialog.h"

#include "replytext.h"

int Dialog::CapFinger() {
  if (m_settings.nFingerCap == 1 && m_nPointCount < 20) {
    reply("ZQCapFinger", m_nClient, -3, replytext::kNoSignData);
    return 0;
  }
  reply("ZQCapFinger", m_nClient, -1, replytext::kNoFingerprintDevice);
  return 0;
}
