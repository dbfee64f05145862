// The message members of the service's replies: every fixed text a command
// answers with, written once, and the one builder for a message of variable
// text. Each constant is a complete JSON member list, ready for a reply.
#ifndef INKSERVE_REPLYTEXT_H
#define INKSERVE_REPLYTEXT_H

#include <string>
#include <string_view>

namespace replytext {

// Opens the "message" member; the text and a closing quote follow.
constexpr const char* kMessageKey = "\"message\":\"";

constexpr const char* kLoadFail = "\"message\":\"load libzqkvo.so fail\"";
constexpr const char* kOpenFail = "\"message\":\"Open Sign Device fail\"";
constexpr const char* kNoDevice = "\"message\":\" no Device\"";
constexpr const char* kNoId = "\"message\":\"No Id\"";
constexpr const char* kNoSign = "\"message\":\"no Sign\"";
constexpr const char* kCancelSign = "\"message\":\"cancel sign\"";
constexpr const char* kTimeout = "\"message\":\"timeout\"";
constexpr const char* kInitializeSuccess = "\"message\":\"ZQInitialize success\"";
constexpr const char* kFinalizeSuccess = "\"message\":\"ZQFinalize success\"";
constexpr const char* kClearSignSuccess = "\"message\":\"ZQClearSign success\"";
constexpr const char* kCapFingerSuccess = "\"message\":\"ZQCapFinger success\"";
constexpr const char* kSuccess = "\"message\":\"success\"";
constexpr const char* kNoSourceData = "\"message\":\"no source data\"";
constexpr const char* kInvalidSourceData = "\"message\":\"invalid source data\"";
constexpr const char* kReplayStopped = "\"message\":\"replay stopped\"";
constexpr const char* kReplayFailed = "\"message\":\"replay failed\"";
constexpr const char* kSignInUse = "\"message\":\"sign in use by another page\"";
constexpr const char* kOs = "\"message\":\"os:linux\"";
constexpr const char* kNoFunction = "\"message\":\"no function\"";
constexpr const char* kNoSignData = "\"message\":\"no sign data\"";
constexpr const char* kNoFingerprintDevice = "\"message\":\"没有指纹设备\"";
constexpr const char* kFprInitFail = "\"message\":\"zqFprInit fail\"";
constexpr const char* kFprNotConnected = "\"message\":\"指纹设备未连接\"";
constexpr const char* kFprOpenFail = "\"message\":\"打开指纹设备失败\"";
constexpr const char* kBexInitFail = "\"message\":\"BexInit fail\"";
constexpr const char* kFprInfoFail = "\"message\":\"获取指纹设备信息失败\"";

// "message":"<text>"; the text is placed as it is, so it must need no escape.
inline std::string quotedMessage(std::string_view text) {
  std::string out(kMessageKey);
  out.append(text);
  out += '"';
  return out;
}

}  // namespace replytext

#endif
