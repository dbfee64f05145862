// Browser request parser: turns an HTTP request target or a WebSocket JSON
// message into the request record handed to the dispatcher.
#ifndef INKSERVE_PROTOCOL_BROWSERPROC_H
#define INKSERVE_PROTOCOL_BROWSERPROC_H

#include <QMetaType>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

// The protocol's head tag: it marks the command in a request path or message
// and names the command member of every reply.
constexpr const char* kHeadTag = "VADudEzur";

// Reads JSON text as the service's requests and pen data are read: comments
// allowed, the first value counts, nothing else lenient (no trailing commas,
// byte-order mark, single quotes, dropped values, numeric keys or special
// floats). False for malformed text, also for nesting past the reader's depth
// limit (which jsoncpp reports by throwing).
bool parseJsonText(std::string_view text, Json::Value& root);

// Writes a JSON value on one line, UTF-8 unescaped, members in key order,
// with the writer's closing newline: the form of every JSON text the service
// hands on (pen data it exports, a data object it was given).
std::string compactJson(const Json::Value& v);

// True for a JSON integer that fits an int; a float, a string or an integer
// out of range is not one.
bool isIntMember(const Json::Value& v);

// Signing parameters of one request; unset fields keep the values below and
// the dispatcher turns them into the values used.
struct SignDataParam {
  int32_t nPenColor = -1;
  int32_t nBackColor = -1;
  int32_t nPenWidth = 0;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  int32_t nImageWidth = 0;
  int32_t nImageHeight = 0;
  int32_t nOrgX = -1;
  int32_t nOrgY = -1;
  int32_t nTitleHeight = 0;
  int32_t nButtonHeight = 0;
  int32_t nImageType = 0;
  int32_t nFingerCap = -1;
  int32_t nConfirmTimeout = -1;
  int32_t showDialog = -1;
  std::string title;
  std::string sourceData;
};
Q_DECLARE_METATYPE(SignDataParam)

// The request record: command, JSONP callback and parameters (a QVariant
// holding a SignDataParam; invalid in the server's notice of a closed client).
struct HttpDataInfo {
  std::string command;
  std::string callback;
  QVariant signParam;
  // Who sent it (Origin, the Referer's scheme-host-port, or "none"): the
  // results of a signing are given only to requests of its origin.
  std::string origin;
  // Number the server gave the request when it handed it on (never reused
  // while the service runs); a reply names it to answer this request.
  std::uint64_t request = 0;
  // Set only in the server's notice that the client has gone: no request of
  // a page can carry it, whatever its command says.
  bool clientClosed = false;
};
Q_DECLARE_METATYPE(HttpDataInfo)

// Registers both records with Qt's meta-type system under their names.
void registerRequestTypes();

class protocol_browserproc {
 public:
  enum Kind { Integer = 0, Text = 1 };
  struct ParamDescriptor {
    std::string name;
    Kind kind;
    int32_t SignDataParam::*intField;       // integer parameters
    std::string SignDataParam::*textField;  // text parameters (null for callback/imgpath)
    bool isCallback;
  };

  protocol_browserproc();

  void clearParam();
  int resolv_http_request(std::string_view headTag, std::string_view path, std::string_view query);
  void getValueforParam(std::string pair);
  bool resolv_websocket_payload_json(const std::string& headTag, std::string_view text);
  void getValueforJson(std::string json);
  // Comma-separated text form; nullopt stands for the null result.
  std::optional<std::string> resolv_websocket_payload(std::string_view text);

  void FillSignalParams(QVariant& out) const;
  void FillCallback(std::string& out) const;
  // Origin of the request just parsed (the server knows it, not the text).
  void setOrigin(std::string origin);
  // Whether the request just parsed carries pen source data.
  bool holdsSourceData() const;

  const HttpDataInfo& record() const { return m_record; }
  const SignDataParam& params() const { return m_param; }

  // URL routines. The buffer forms always zero-terminate inside `size`
  // bytes and never read past the input's terminating zero.
  static void UrlDecode(char* out, size_t size, const char* in);
  static void UrlEncode(char* out, size_t size, const char* in);
  static unsigned char FromHex(unsigned char c);
  static unsigned char ToHex(unsigned char n);
  // Decodes up to the first zero byte of the result.
  static std::string urlDecode(std::string_view in);
  static std::string urlEncode(std::string_view in);
  // Decimal conversion of an integer parameter: surrounding blanks and an
  // optional sign allowed; anything else, or overflow of int32, gives 0.
  static int32_t toInt32(std::string_view value);

 private:
  void storeParam();
  // One pair into the current parameters, without storing them: a query
  // of many pairs stores its record once, at the end.
  void applyPair(std::string_view pair);
  void applyText(const ParamDescriptor& d, std::string value);
  void applyJsonMembers(const Json::Value& root);  // root is an object

  std::vector<ParamDescriptor> m_table;
  HttpDataInfo m_record;
  SignDataParam m_param;
};

#endif
