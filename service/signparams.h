// Signing parameters of the window, the pad record the service keeps, and the
// pure rules that turn a request and a pad into them.
#ifndef INKSERVE_SIGNPARAMS_H
#define INKSERVE_SIGNPARAMS_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace inkserve {

constexpr uint16_t kPadVendor = 0x0B57;

// The SDK's device-information record as the service reserves it: 74 bytes,
// identity text from offset 10, NUL-terminated when the SDK wrote one.
struct tagZQDEVINFO {
  uint16_t vid;
  uint16_t pid;
  uint16_t model1;
  uint16_t model2;
  uint16_t pressLevels;
  char serial[64];
};
static_assert(sizeof(tagZQDEVINFO) == 74);

// Identity text of the record; never reads past the record, also when the
// text fills the field without a terminating zero.
inline std::string deviceIdText(const tagZQDEVINFO& info) {
  return std::string(info.serial, strnlen(info.serial, sizeof info.serial));
}

// The window's signing parameters with their defaults.
struct SignSettings {
  int nPenWidth = 3;
  int nWidth = 500;
  int nHeight = 300;
  int nImageWidth = -1;
  int nImageHeight = -1;
  int nOrgX = -1;
  int nOrgY = -1;
  int nTitleHeight = 50;
  int nButtonHeight = 0;
  int nImageType = 3;
  int nPenColor = 0;
  int nBackColor = 0xFFFFFF;
  int nFingerCap = 0;
  int nConfirmTimeout = 30;
  int showDialog = 1;
  QString m_strTitle;
  std::string m_strSourceData;
};

// Takes the values of one request into the settings, each only under its
// rule; a value that fails its rule leaves the setting as it is. Works on any
// request record with the parser's field names. The pad test: only the two
// fingerprint pads may capture fingerprints (skipped while no pad is known).
template <class Request>
void applyRequestParams(SignSettings& s, const Request& r, const tagZQDEVINFO& dev) {
  if (!r.title.empty()) s.m_strTitle = QString::fromUtf8(r.title.data(), int(r.title.size()));
  if (r.nPenWidth > 0) s.nPenWidth = r.nPenWidth;
  if (r.nOrgX > 0) s.nOrgX = r.nOrgX;
  if (r.nOrgY > 0) s.nOrgY = r.nOrgY;
  if (r.nWidth > s.nWidth) s.nWidth = r.nWidth;
  if (r.nHeight > s.nHeight) s.nHeight = r.nHeight;
  if (r.nImageWidth > 0) s.nImageWidth = r.nImageWidth;
  if (r.nImageHeight > 0) s.nImageHeight = r.nImageHeight;
  if (r.nImageType > 0) s.nImageType = r.nImageType;
  if (s.nImageType == 1) s.nImageType = 2;
  if (r.nPenColor >= 0) s.nPenColor = r.nPenColor;
  if (r.nBackColor >= 0) s.nBackColor = r.nBackColor;
  if (unsigned(r.nFingerCap) <= 2u) s.nFingerCap = r.nFingerCap;
  if (r.nConfirmTimeout > 0) s.nConfirmTimeout = r.nConfirmTimeout;
  if (r.showDialog >= 0) s.showDialog = r.showDialog;
  if (r.nTitleHeight > 0) s.nTitleHeight = r.nTitleHeight;
  if (r.nButtonHeight > 0) s.nButtonHeight = r.nButtonHeight;
  if (!r.sourceData.empty()) s.m_strSourceData = r.sourceData;
  if (dev.vid == kPadVendor && dev.pid != 0x8420 && dev.pid != 0x8807) s.nFingerCap = 0;
}

// Reply code and text of the SDK's device-status result.
struct StatusText {
  int code;
  const char* text;
};
StatusText deviceStatusText(int sdkResult);

// Fits the window height to the pad's shape and returns the aspect-ratio
// member to append to the status reply (always a complete JSON member).
std::string fitAspectRatio(uint16_t pid, int nWidth, int& nHeight);

}  // namespace inkserve

#endif
