/*
 * Three request forms, namely a URL path with query, a JSON message and comma-separated pairs, end
 * up in the same two members: m_param collects typed values and m_record carries the command,
 * callback, origin and a QVariant copy of m_param. The constructor's table maps each parameter
 * name to a SignDataParam member, so the URL and JSON paths share one list of names. The HTTP and
 * JSON entry points clear the old state, find the command, apply the parameters and finish with
 * storeParam, without which m_record does not see the changes. FillSignalParams and FillCallback
 * then hand the result out. setOrigin has to come after parsing, because clearing wipes the origin
 * too.
 */
#include "protocol_browserproc.h"

#include "servicelog.h"

#include <QString>
#include <json/json.h>

#include <exception>
#include <memory>

namespace {

constexpr const char* kLoadSourceCommand = "ZQLoadSignSourceData";

}  // namespace

// Empty indentation puts the whole value on one line. writeString adds no line end of its own, so
// it is appended here: an object with b=1 and a=2 becomes {"a":2,"b":1} plus a newline.
std::string compactJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v) + "\n";
}

// The type is tested first because jsoncpp's isInt() also accepts a real with an integral value
// such as 5.0. isInt() then does the range check, so 3000000000 is refused.
bool isIntMember(const Json::Value& v) {
  return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
}

namespace {

std::unique_ptr<Json::CharReader> makeReader() {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["failIfExtra"] = false;  // only the first value counts
  // The root may be any JSON value, so callers check isObject() themselves before they look up
  // members.
  builder["strictRoot"] = false;
  builder["allowTrailingCommas"] = false;
  builder["skipBom"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["allowSpecialFloats"] = false;
  builder["rejectDupKeys"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool parseJsonText(std::string_view text, Json::Value& root) {
  // Setting up a reader costs more than reading a short message; a reader
  // keeps no state between texts, one per thread serves them all.
  thread_local const std::unique_ptr<Json::CharReader> reader = makeReader();
  std::string errors;
  // The reader throws instead of failing on nesting past its depth limit;
  // such a message is as unusable as any other malformed text.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// Qt can carry these types through queued signal connections only once they are registered, so
// this has to run before the first such delivery.
void registerRequestTypes() {
  qRegisterMetaType<SignDataParam>("SignDataParam");
  qRegisterMetaType<HttpDataInfo>("HttpDataInfo");
}

// Integer entries need a non-null intField, since the code that applies values dereferences it
// unchecked. Text entries may have a null textField: applyText then uses isCallback or drops the
// value.
protocol_browserproc::protocol_browserproc() {
  using S = SignDataParam;
  auto integer = [](const char* name, int32_t S::*field) {
    return ParamDescriptor{name, Integer, field, nullptr, false};
  };
  auto text = [](const char* name, std::string S::*field) {
    return ParamDescriptor{name, Text, nullptr, field, false};
  };
  m_table = {
      ParamDescriptor{"callback", Text, nullptr, nullptr, true},
      text("title", &S::title),
      integer("nPenWidth", &S::nPenWidth),
      integer("nOrgX", &S::nOrgX),
      integer("nOrgY", &S::nOrgY),
      integer("nWidth", &S::nWidth),
      integer("nHeight", &S::nHeight),
      integer("nImageType", &S::nImageType),
      integer("nImageWidth", &S::nImageWidth),
      integer("nImageHeight", &S::nImageHeight),
      integer("nPenColor", &S::nPenColor),
      integer("nBackColor", &S::nBackColor),
      integer("nTitleHeight", &S::nTitleHeight),
      integer("nFingerCap", &S::nFingerCap),
      integer("nConfirmTimeout", &S::nConfirmTimeout),
      integer("nButtonHeight", &S::nButtonHeight),
      text("sourceData", &S::sourceData),
      integer("showDialog", &S::showDialog),
      ParamDescriptor{"imgpath", Text, nullptr, nullptr, false},  // accepted, ignored
  };
}

// signParam is left alone here and keeps its former value until storeParam runs, so after a failed
// parse the record's parameters are not those of the failed request.
void protocol_browserproc::clearParam() {
  m_param = SignDataParam{};
  m_record.command.clear();
  m_record.callback.clear();
  m_record.origin.clear();
}

void protocol_browserproc::storeParam() { m_record.signParam = QVariant::fromValue(m_param); }

void protocol_browserproc::applyText(const ParamDescriptor& d, std::string value) {
  if (d.isCallback)
    m_record.callback = std::move(value);
  else if (d.textField)
    m_param.*d.textField = std::move(value);
}

// Returns 1 when a command was found and 0 otherwise. Parameters cannot make it fail: unknown
// names are skipped and unusable integers become 0.
int protocol_browserproc::resolv_http_request(std::string_view headTag, std::string_view path,
                                              std::string_view query) {
  clearParam();
  auto tag = headTag.empty() ? std::string::npos : path.find(headTag);
  if (tag == std::string::npos) {
    WriteLog("no match headtag, json param error\n", 0);
    return 0;
  }
  // The search starts at the tag, so the path's leading slash does not count.
  // "/VADudEzur=ZQCapFinger" has no later slash, is cut at '=' and gives the command
  // "ZQCapFinger". A slash after the tag wins over '='.
  auto cut = path.find('/', tag);
  if (cut == std::string::npos) cut = path.find('=', tag);
  if (cut == std::string::npos) {
    WriteLog("UrlPath no match '=', param error\n", 0);
    return 0;
  }
  m_record.command = path.substr(cut + 1);

  if (!query.empty()) {
    auto q = query.find('?');
    std::string_view rest = query;
    if (q != std::string::npos) rest.remove_prefix(q + 1);
    // Pieces are applied from left to right, so a repeated name keeps its last value.
    // "?nWidth=600&title=A%20B" sets nWidth to 600 and title to "A B". Only the last piece is
    // required to contain '='.
    for (;;) {
      auto amp = rest.find('&');
      if (amp == std::string_view::npos) {
        if (!rest.empty() && rest.find('=') != std::string_view::npos) applyPair(rest);
        break;
      }
      applyPair(rest.substr(0, amp));
      rest.remove_prefix(amp + 1);
    }
  }
  storeParam();
  return 1;
}

// Adds one pair to the current parameters without clearing them, and stores at once so that the
// record stays in step.
void protocol_browserproc::getValueforParam(std::string pair) {
  applyPair(pair);
  storeParam();
}

// Splits at the first '=', so the value may contain further ones. Without '=' the whole piece
// serves as both name and value: "title" sets the title to "title". Names are compared exactly,
// without URL decoding.
void protocol_browserproc::applyPair(std::string_view pair) {
  std::string_view name = pair, value = pair;
  auto eq = pair.find('=');
  if (eq != std::string_view::npos) {
    name = pair.substr(0, eq);
    value = pair.substr(eq + 1);
  }
  for (const auto& d : m_table) {
    if (d.name != name) continue;
    if (d.kind == Text) {
      // Invalid UTF-8 becomes U+FFFD before the escapes are decoded.
      QByteArray utf8 = QString::fromUtf8(value.data(), int(value.size())).toUtf8();
      applyText(d, urlDecode(std::string_view(utf8.constData(), size_t(utf8.size()))));
    } else {
      // Integers are not URL-decoded, and text that is no number stores 0, replacing even a
      // default of -1.
      m_param.*d.intField = toInt32(value);
    }
  }
}

bool protocol_browserproc::resolv_websocket_payload_json(const std::string& headTag,
                                                         std::string_view text) {
  clearParam();
  Json::Value root;
  if (!parseJsonText(text, root)) {
    WriteLog("resolve websocket payload:json param error\n", 0);
    return false;
  }
  // The order matters: isMember may only be asked of an object, and the non-const operator[] would
  // insert a missing member, so presence is tested before the value is read.
  if (!root.isObject() || headTag.empty() || !root.isMember(headTag) || !root[headTag].isString()) {
    WriteLog("no match headtag,json param error\n", 0);
    return false;
  }
  // The command must be set before the members are applied, because applyJsonMembers chooses its
  // branch by it.
  m_record.command = root[headTag].asString();
  // The message is already parsed; pen data can make it megabytes long.
  applyJsonMembers(root);
  return true;
}

// Merges into the current parameters and relies on the command of the earlier parse. Malformed
// text or a root that is not an object changes nothing.
void protocol_browserproc::getValueforJson(std::string json) {
  Json::Value root;
  if (parseJsonText(json, root) && root.isObject()) applyJsonMembers(root);
}

void protocol_browserproc::applyJsonMembers(const Json::Value& root) {
  // This command takes pen data only; the table is bypassed, so a callback or size in the same
  // message is ignored. An object in "data" takes precedence over "sourceData".
  if (m_record.command == kLoadSourceCommand) {
    const Json::Value& data = root["data"];
    if (root.isMember("data") && data.isObject()) {
      m_param.sourceData = compactJson(data);
    } else {
      const Json::Value& src = root["sourceData"];
      if (src.isString())
        m_param.sourceData = src.asString();
      else if (src.isBool())
        m_param.sourceData = src.asBool() ? "true" : "false";
    }
    storeParam();
    return;
  }
  for (const auto& d : m_table) {
    // One lookup per parameter: most messages carry few of them.
    const Json::Value* member = root.find(d.name.data(), d.name.data() + d.name.size());
    if (!member || member->isNull()) continue;
    const Json::Value& v = *member;
    if (d.kind == Text) {
      if (v.isString())
        applyText(d, v.asString());
      else if (v.isBool())
        applyText(d, v.asBool() ? "true" : "false");
    } else {
      // A number that is not an int, such as 5.5 or 3000000000, leaves the field as it was,
      // whereas a string that does not convert sets it to 0.
      if (isIntMember(v))
        m_param.*d.intField = v.asInt();
      else if (v.isString())
        m_param.*d.intField = toInt32(v.asString());
    }
  }
  storeParam();
}

// Returns the text from the head tag up to the first comma and applies the pairs after it. It
// neither clears the earlier parameters nor sets the command.
std::optional<std::string> protocol_browserproc::resolv_websocket_payload(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto tag = text.find(kHeadTag);
  if (tag == std::string_view::npos) {
    WriteLog("  url error", 0);
    return std::nullopt;
  }
  auto comma = text.find(',', tag);
  if (comma != std::string_view::npos && comma - tag >= 6) {
    std::string result(text.substr(tag, comma - tag));
    std::string_view rest = text.substr(comma + 1);
    for (;;) {
      auto next = rest.find(',');
      // A piece shorter than six characters ends the splitting, and all that remains is applied as
      // one pair. In "a=1,nWidth=600" the comma is at 3, so the name is "a", the value is
      // "1,nWidth=600" and nothing is set.
      if (next == std::string_view::npos || next < 6) {
        applyPair(rest);
        break;
      }
      applyPair(rest.substr(0, next));
      rest.remove_prefix(next + 1);
    }
    storeParam();
    return result;
  }
  // Without a comma the last character is left off: "VADudEzur=X;" returns "VADudEzur=X". No
  // parameter changes.
  if (text.size() - 1 - tag >= 6) return std::string(text.substr(tag, text.size() - 1 - tag));
  return std::nullopt;
}

// Wraps a copy of the whole record, not just its parameters, so a later parse does not alter what
// was handed out.
void protocol_browserproc::FillSignalParams(QVariant& out) const {
  out = QVariant::fromValue(m_record);
}

// An empty callback leaves the caller's string untouched, so a default put there beforehand
// survives.
void protocol_browserproc::FillCallback(std::string& out) const {
  if (!m_record.callback.empty()) out = m_record.callback;
}

void protocol_browserproc::setOrigin(std::string origin) { m_record.origin = std::move(origin); }

// The load command counts even when its message held no usable data.
bool protocol_browserproc::holdsSourceData() const {
  return m_record.command == kLoadSourceCommand || !m_param.sourceData.empty();
}

unsigned char protocol_browserproc::FromHex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}

// Expects 0 to 15 and gives upper-case digits: 10 + 55 is 65, 'A'.
unsigned char protocol_browserproc::ToHex(unsigned char n) { return n > 9 ? n + 55 : n + '0'; }

static bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void protocol_browserproc::UrlDecode(char* out, size_t size, const char* in) {
  if (!out || size < 1) return;
  size_t o = 0;
  if (in) {
    // Room for the terminating zero is kept back by o + 1 < size; output that does not fit is cut
    // off.
    for (size_t i = 0; in[i] != '\0' && o + 1 < size; ++i) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '+') {
        out[o++] = ' ';
      } else if (c == '%') {
        // The second test runs only if the first byte is not the terminator, so reading stays
        // inside the input. Only the '%' goes: "ab%4" becomes "ab4".
        if (in[i + 1] == '\0' || in[i + 2] == '\0')
          continue;  // a '%' among the last two bytes is dropped
        unsigned char hi = static_cast<unsigned char>(in[i + 1]);
        unsigned char lo = static_cast<unsigned char>(in[i + 2]);
        if (!isAlnum(hi) || !isAlnum(lo)) {
          out[o++] = '%';  // not an escape: keep the text as it stands
          continue;
        }
        // FromHex gives more than 15 for letters past F, so the mask cuts the result to one byte:
        // "%41" is 0x41, 'A'.
        out[o++] = static_cast<char>(((FromHex(hi) << 4) | FromHex(lo)) & 0xFF);
        i += 2;
      } else {
        out[o++] = static_cast<char>(c);
      }
    }
  }
  out[o] = '\0';
}

void protocol_browserproc::UrlEncode(char* out, size_t size, const char* in) {
  if (!out || size < 1) return;
  size_t o = 0;
  if (in) {
    for (size_t i = 0; in[i] != '\0'; ++i) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ' ') {
        if (o + 1 >= size) break;
        out[o++] = c == ' ' ? '+' : static_cast<char>(c);
      } else {
        // An escape is written whole or not at all: it needs three bytes plus the terminator, so a
        // size of 4 holds exactly one.
        if (o + 3 >= size) break;
        out[o++] = '%';
        out[o++] = static_cast<char>(ToHex(c >> 4));
        out[o++] = static_cast<char>(ToHex(c & 0x0F));
      }
    }
  }
  out[o] = '\0';
}

std::string protocol_browserproc::urlDecode(std::string_view in) {
  std::string src(in);  // zero-terminated copy; decoding stops at an embedded zero
  // Decoding never lengthens text, so this buffer cannot cut the result.
  std::string out(src.size() + 3, '\0');
  UrlDecode(out.data(), out.size(), src.c_str());
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string protocol_browserproc::urlEncode(std::string_view in) {
  std::string src(in);
  // In the worst case each byte becomes a three-character escape, and one byte is added for the
  // terminator.
  std::string out(src.size() * 3 + 1, '\0');
  UrlEncode(out.data(), out.size(), src.c_str());
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The caller cannot tell a failure from a real zero: "600px", "2147483648" and "0" all give 0.
int32_t protocol_browserproc::toInt32(std::string_view value) {
  bool ok = false;
  int v = QString::fromUtf8(value.data(), int(value.size())).toInt(&ok, 10);
  return ok ? v : 0;
}
