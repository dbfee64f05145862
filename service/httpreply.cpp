// The reply forms of the web server (see httpreply.h).
#include "httpreply.h"

#include "protocol_browserproc.h"
#include "servicelog.h"

#include <algorithm>
#include <cstdint>

namespace {

// Builds the text the web server sends back and decides a few matters from request headers.
// replyText makes the JSON body, httpReply wraps it in an optional callback and adds the HTTP
// header, and preflightReply answers with headers alone. Text taken from requests is escaped or
// checked against a fixed character set before it enters those forms. The functions keep no state
// between calls, so any order works.
constexpr std::size_t kMaxCallbackLength = 255;

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is
// not one (stray continuation byte, overlong form, surrogate, past U+10FFFF,
// cut short).
std::size_t utf8SequenceLength(std::string_view s) {
  // char may be signed, so bytes are compared as unsigned; otherwise 0xC2 could be negative and
  // fail each range test.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Some lead bytes narrow the second byte's range: E0 80 80 would be overlong, ED A0 80 a
    // surrogate, and F4 90 80 80 beyond the last code point.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so that b(1) is not read past the end of a cut-off sequence.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Text of a request placed inside a JSON string: quotes, backslashes and
// control characters escaped, and every byte that is not part of well-formed
// UTF-8 replaced by U+FFFD, so that every reply is valid UTF-8 JSON.
void appendJsonEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        // Skips just one byte, so a valid character right after the damage survives. E2 82 41
        // becomes two replacement characters followed by A.
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += formatted("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
}

// Pen data and oversized messages never reach the log in full.
bool mayHoldPenData(std::string_view text) {
  // Looks for the field names only, so text that merely mentions them is also treated as pen data.
  return text.find("sourceData") != std::string_view::npos ||
         text.find("\"data\"") != std::string_view::npos;
}

}  // namespace

namespace httpreply {

// Only command is escaped. message is inserted as it is, so it must already be one or more JSON
// members without the outer braces, such as "message":"done".
std::string replyText(std::string_view command, int code, std::string_view message) {
  std::string text;
  text.reserve(command.size() + message.size() + 40);
  text += "{\"";
  text += kHeadTag;
  text += "\":\"";
  appendJsonEscaped(text, command);
  text += "\",\"msgID\":\"";
  text += std::to_string(code);
  text += "\",";
  text += message;
  text += '}';
  return text;
}

std::string httpReply(std::string_view text, std::string_view callback) {
  std::string body;
  if (callback.empty()) {
    body = text;
  } else {
    // The 2 covers the brackets around the text.
    body.reserve(callback.size() + text.size() + 2);
    body += callback;
    body += '(';
    body += text;
    body += ')';
  }
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/json;charset=UTF-8\r\n"
      "Access-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n"
      "Content-Length: ";
  // Counts bytes of the finished body, wrapper included: callback cb and text {} give cb({}),
  // length 6. It is therefore written after the body is built.
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Rebuilds the list rather than echoing it: "X-A , ,b" becomes "X-A, b". One character outside the
// token set rejects the whole list, so a line break cannot reach the reply's header.
std::optional<std::string> allowedRequestHeaders(std::string_view requested) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  std::string list;
  while (!requested.empty()) {
    auto comma = requested.find(',');
    std::string_view item = requested.substr(0, comma);
    // With no comma left, the rest is consumed and the loop ends; npos + 1 would wrap to 0 and
    // remove nothing.
    requested.remove_prefix(comma == std::string_view::npos ? requested.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    for (unsigned char c : item) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                kTokenSymbols.find(char(c)) != std::string_view::npos;
      if (!ok) return std::nullopt;
    }
    if (!list.empty()) list += ", ";
    list += item;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::string preflightReply(std::string_view requestedHeaders) {
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Access-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n";
  // An empty or rejected list leaves this header out; the rest of the reply stays the same.
  if (auto allowed = allowedRequestHeaders(requestedHeaders)) {
    out += "Access-Control-Allow-Headers: ";
    out += *allowed;
    out += "\r\n";
  }
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// Tries the sources in order: Origin, then the site part of Referer, then a name made from the
// connection number, then kNoOrigin. An empty Origin counts as absent.
std::string requestOrigin(std::optional<std::string_view> origin,
                          std::optional<std::string_view> referer, bool fetchMetadata,
                          long connection) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    // Lowers ASCII letters only, independent of the locale, so that differing spellings of one
    // site compare equal.
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  };
  if (origin && !origin->empty()) return lower(*origin);
  if (referer) {
    auto scheme = referer->find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      // The search starts after "://", so the scheme's own slashes do not end the site part; a
      // port stays in it.
      auto end = referer->find_first_of("/?#", scheme + 3);
      std::string_view sitePart = referer->substr(0, end);
      // Something must follow "://"; a bare scheme falls through to the next source.
      if (sitePart.size() > scheme + 3) return lower(sitePart);
    }
  }
  // The connection number keeps two connections that name no site from sharing one origin.
  if (fetchMetadata) return "sec-fetch:" + std::to_string(connection);
  return kNoOrigin;
}

// Dots are allowed, so a member path such as app.done passes, while brackets, quotes and spaces
// fail. 255 characters are accepted, 256 are not.
bool isPlainCallbackName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCallbackLength) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Gives the sent text unchanged unless it is long, may hold pen data, or is an image message of
// 200 bytes or more; then only the command, cut to 120 bytes, remains. lengthValue stays 0 for
// full text and for images.
std::string logFormOfReply(std::string_view command, std::string_view message,
                           std::string_view sent, int& lengthValue) {
  lengthValue = 0;
  bool image = message.size() >= 200 && message.find("image") != std::string_view::npos;
  bool penData = mayHoldPenData(message);
  if (!image && !penData && sent.size() <= kMaxLoggedText) return std::string(sent);
  std::string shortForm = "{\"";
  shortForm += kHeadTag;
  shortForm += "\":\"";
  shortForm += command.substr(0, 120);
  shortForm += "\"}";
  // Capped before the cast, so a huge message cannot turn into a negative length.
  if (!image) lengthValue = static_cast<int>(std::min<std::size_t>(message.size(), INT32_MAX));
  return shortForm;
}

bool wantsWebSocket(bool hasVersionHeader, std::string_view requestText) {
  // Either sign is enough: the version header, or the lower-case word anywhere in the request.
  return hasVersionHeader || requestText.find("websocket") != std::string_view::npos;
}

}  // namespace httpreply
