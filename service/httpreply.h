// The web server's reply forms: the one reply text of the protocol, the HTTP
// reply around it, the CORS preflight answer, and the small rules on what a
// request carries (its origin, a JSONP callback, the upgrade word) and on
// what the log may show of a reply. Plain functions, no state.
#ifndef INKSERVE_HTTPREPLY_H
#define INKSERVE_HTTPREPLY_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace httpreply {

inline constexpr int kWebSocketClient = 1;
inline constexpr int kHttpClient = 2;

// Requests and replies longer than this reach the log only as a short form.
inline constexpr std::size_t kMaxLoggedText = 1024;

// {"VADudEzur":"<command>","msgID":"<code>",<message>}; the command is escaped,
// the message is a fragment of JSON members inserted as it stands.
std::string replyText(std::string_view command, int code, std::string_view message);
// The HTTP reply bytes: status line, the three fixed header lines,
// Content-Length, blank line, body (wrapped in callback(...) when given).
std::string httpReply(std::string_view text, std::string_view callback);
// The headers a CORS preflight asks for, as they are allowed back: the list
// of `Access-Control-Request-Headers` when every item is a plain header
// token; nothing otherwise.
std::optional<std::string> allowedRequestHeaders(std::string_view requested);
// Answer to a browser's CORS preflight: the methods the service takes and
// the headers asked for, when they are allowed.
std::string preflightReply(std::string_view requestedHeaders = {});
// Origin of a request, the party whose signing results it may see: its
// Origin header; without one, the scheme-host-port of its Referer; without
// either, kNoOrigin (a local program). A browser page can leave both out, but
// not its Fetch Metadata headers (`fetchMetadata`): such a request is a page
// of its own, "sec-fetch:<connection>", equal only for the requests of that
// connection (connection ids are never reused).
inline constexpr const char* kNoOrigin = "none";
std::string requestOrigin(std::optional<std::string_view> origin,
                          std::optional<std::string_view> referer, bool fetchMetadata,
                          long connection);
// A JSONP callback is used only when it is a plain identifier path.
bool isPlainCallbackName(std::string_view name);
// What the log shows of a reply: the reply itself, or only the command when
// the message holds image or pen data.
std::string logFormOfReply(std::string_view command, std::string_view message,
                           std::string_view sent, int& lengthValue);
// The upgrade rule: a Sec-WebSocket-Version header, or "websocket" anywhere.
bool wantsWebSocket(bool hasVersionHeader, std::string_view requestText);
// Answer to an HTTP request that finds every client entry owed a reply; the
// connection closes after it.
inline constexpr std::string_view kTableFullReply =
    "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin:* \r\nRetry-After: 1\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace httpreply

#endif
