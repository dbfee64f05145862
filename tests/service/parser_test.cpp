// Request parser, URL routines, reply forms and log entries: pure functions.
#include "httpservice.h"
#include "protocol_browserproc.h"
#include "servicelog.h"
#include "logcases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the service's parsing, reply and log code by calling it directly, with no socket or
// running service. A request text goes into a protocol_browserproc, which clears its record and
// fills it again; the parameters are then taken back out of the QVariant in that record. Several
// tests reuse one parser across their cases, so values left over from the case before would show.
// The reply tests compare whole strings byte for byte, and the log file tests work in a temporary
// directory, where the file behind a name is swapped, filled or removed between entries.
SignDataParam paramsOf(const protocol_browserproc& p) {
  return p.record().signParam.value<SignDataParam>();
}

// ---- HTTP form -------------------------------------------------------------

struct PathCase {
  const char* path;
  int result;
  // What follows the first '/' or '=' after the tag, taken whole. In /xVADudEzurx/ZQGetOS the x
  // before the slash is skipped; /VADudEzur alone has no separator and is refused, while
  // /VADudEzur/ is accepted with an empty command.
  const char* command;
};

TEST(HttpRequestParser, CommandFromPath) {
  const PathCase cases[] = {
      {"/VADudEzur/ZQInitialize", 1, "ZQInitialize"},
      {"/VADudEzur=ZQInitialize", 1, "ZQInitialize"},
      {"/api/VADudEzur/ZQGetSign", 1, "ZQGetSign"},
      {"/VADudEzur/ZQGetSign/x", 1, "ZQGetSign/x"},
      {"/xVADudEzurx/ZQGetOS", 1, "ZQGetOS"},  // the tag need not be a whole segment
      {"/VADudEzur/", 1, ""},
      {"/VADudEzur/ZQ%20GetOS", 1, "ZQ%20GetOS"},  // the path is not decoded
      {"/VADudEzur", 0, ""},
      {"/vadudezur/ZQInitialize", 0, ""},
      {"/", 0, ""},
      {"", 0, ""},
  };
  protocol_browserproc p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(p.resolv_http_request("VADudEzur", c.path, ""), c.result);
    EXPECT_EQ(p.record().command, c.command);
  }
}

TEST(HttpRequestParser, QueryParameters) {
  protocol_browserproc p;
  ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQInitialize",
                                  "nWidth=600&nHeight=300&title=Hello%20World+again"),
            1);
  auto s = paramsOf(p);
  EXPECT_EQ(s.nWidth, 600);
  EXPECT_EQ(s.nHeight, 300);
  EXPECT_EQ(s.title, "Hello World again");
  EXPECT_EQ(s.nPenColor, -1);  // untouched fields keep their unset values
  EXPECT_EQ(s.showDialog, -1);

  // Every named parameter reaches its own field.
  ASSERT_EQ(
      p.resolv_http_request(
          "VADudEzur", "/VADudEzur/ZQInitialize",
          "callback=cb&title=t&nPenWidth=1&nOrgX=2&nOrgY=3&nWidth=4&nHeight=5&nImageType=6&"
          "nImageWidth=7&nImageHeight=8&nPenColor=9&nBackColor=10&nTitleHeight=11&nFingerCap=12&"
          "nConfirmTimeout=13&nButtonHeight=14&sourceData=sd&showDialog=15&imgpath=x"),
      1);
  s = paramsOf(p);
  EXPECT_EQ(p.record().callback, "cb");
  EXPECT_EQ(s.title, "t");
  EXPECT_EQ(s.sourceData, "sd");
  // Listed in the order of the numbers 1 to 15 in the query, so a value that lands in the wrong
  // field shows up under its index.
  const int32_t got[] = {s.nPenWidth,       s.nOrgX,         s.nOrgY,        s.nWidth,
                         s.nHeight,         s.nImageType,    s.nImageWidth,  s.nImageHeight,
                         s.nPenColor,       s.nBackColor,    s.nTitleHeight, s.nFingerCap,
                         s.nConfirmTimeout, s.nButtonHeight, s.showDialog};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], i + 1) << "field " << i;
}

struct QueryCase {
  const char* query;
  int32_t nWidth;
  const char* title;
};

TEST(HttpRequestParser, QuerySplittingAndValues) {
  // Pieces are split at '&', then at their first '=', which is why a=b survives as a title. Names
  // and integers are compared undecoded, so %3D is no '=' and %35 is no 5; the '+' of +500 is a
  // sign, whereas in a title it means a space. A repeated name takes its last value.
  const QueryCase cases[] = {
      {"nWidth=abc", 0, ""},
      {"nWidth=", 0, ""},
      {"nWidth=%35", 0, ""},  // integers are not URL-decoded
      {"nWidth=+500", 500, ""},
      {"nWidth= 42 ", 42, ""},
      {"nWidth=-7", -7, ""},
      {"nWidth=2147483647", 2147483647, ""},
      {"nWidth=2147483648", 0, ""},  // outside int32
      {"nWidth=12abc", 0, ""},
      {"a=1?nWidth=5", 5, ""},         // parsing starts after the '?'
      {"nWidth=5&flag", 5, ""},        // a last piece without '=' is ignored
      {"title&nWidth=5", 5, "title"},  // between '&' it counts as name and value
      {"nWidth=5&nWidth=7", 7, ""},
      {"imgpath=x", 0, ""},
      {"NWIDTH=5", 0, ""},  // names are case-sensitive
      {"nWidth%3D5", 0, ""},
      {"&&nWidth=3&", 3, ""},
      {"title=a=b", 0, "a=b"},
      {"title=%00tail", 0, ""},  // a decoded zero byte ends the text
      {"title=%E4%BD%A0", 0, "\xE4\xBD\xA0"},
      {"title=%FF", 0, "\xFF"},
      {"title=\xFF", 0, "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  protocol_browserproc p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQInitialize", c.query), 1);
    EXPECT_EQ(paramsOf(p).nWidth, c.nWidth);
    // Raw bytes are made valid UTF-8 but decoded escapes are not, so a title that arrived as %FF
    // holds a byte that is not valid UTF-8.
    EXPECT_EQ(paramsOf(p).title, c.title);
  }
}

TEST(HttpRequestParser, EveryRequestStartsFromUnsetValues) {
  protocol_browserproc p;
  ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQInitialize",
                                  "nWidth=600&nPenColor=5&title=x&callback=cb"),
            1);
  // An empty query, an unknown name and a piece without '=' each set nothing. The unset value
  // differs by field: 0 for nWidth, but -1 for the pen colour, origin and timeout.
  for (const char* query : {"", "unknown=1", "x"}) {
    SCOPED_TRACE(query);
    ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQGetOS", query), 1);
    auto s = paramsOf(p);
    EXPECT_EQ(s.nWidth, 0);
    EXPECT_EQ(s.nPenColor, -1);
    EXPECT_EQ(s.nOrgX, -1);
    EXPECT_EQ(s.nConfirmTimeout, -1);
    EXPECT_TRUE(s.title.empty());
    EXPECT_TRUE(p.record().callback.empty());
  }
  // A rejected request clears too and leaves no command.
  EXPECT_EQ(p.resolv_http_request("VADudEzur", "/nothing", "nWidth=5"), 0);
  EXPECT_TRUE(p.record().command.empty());
  EXPECT_EQ(p.params().nWidth, 0);
}

TEST(HttpRequestParser, LongValuesAreKeptWhole) {
  protocol_browserproc p;
  std::string title(20000, 'a');
  // With 5000 characters ahead of the tag and 3000 after it, neither the search for the tag nor
  // the command may stop at a fixed size.
  std::string path = "/" + std::string(5000, 'p') + "/VADudEzur/" + std::string(3000, 'C');
  ASSERT_EQ(p.resolv_http_request("VADudEzur", path,
                                  "title=" + title + "&callback=" + std::string(400, 'c')),
            1);
  EXPECT_EQ(paramsOf(p).title, title);
  EXPECT_EQ(p.record().command, std::string(3000, 'C'));
  // The parser keeps a callback of 400 characters although isPlainCallbackName accepts 255 at
  // most; judging the name is left to that check.
  EXPECT_EQ(p.record().callback.size(), 400u);
}

// ---- WebSocket JSON form ------------------------------------------------------

TEST(WebSocketParser, AcceptedAndRejectedMessages) {
  struct Case {
    const char* text;
    bool ok;
    const char* command;
  };
  // The text must begin with an object, comments aside, that has the tag as a member, in this
  // exact case, with a string as its value. What follows that object is ignored, but inside it the
  // grammar is strict.
  const Case cases[] = {
      {R"({"VADudEzur":"ZQGetOS"})", true, "ZQGetOS"},
      {R"( /* c */ {"VADudEzur":"ZQGetSign"} // tail)", true, "ZQGetSign"},
      {R"({"VADudEzur":"ZQGetOS"} trailing garbage)", true, "ZQGetOS"},
      {R"({"VADudEzur":5})", false, ""},
      {R"(["VADudEzur","ZQGetOS"])", false, ""},
      {R"({"vadudezur":"ZQGetOS"})", false, ""},
      {R"("VADudEzur")", false, ""},
      {"not json", false, ""},
      {"", false, ""},
      {R"({"VADudEzur":"ZQGetOS")", false, ""},
      // Nothing lenient beyond comments and text after the first value.
      {R"({"VADudEzur":"ZQGetOS",})", false, ""},
      {R"({"VADudEzur":"ZQInitialize","nWidth":[1,]})", false, ""},
      {"\xEF\xBB\xBF{\"VADudEzur\":\"ZQGetOS\"}", false, ""},
      {R"({'VADudEzur':'ZQGetOS'})", false, ""},
      {R"({"VADudEzur":"ZQGetOS","nWidth":NaN})", false, ""},
      {R"({"VADudEzur":"ZQGetOS","x":[1,,2]})", false, ""},
      {R"({"VADudEzur":"ZQGetOS",5:1})", false, ""},
  };
  protocol_browserproc p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p.resolv_websocket_payload_json("VADudEzur", c.text), c.ok);
    EXPECT_EQ(p.record().command, c.command);
  }
  // Nesting deeper than the JSON reader allows is refused like any bad text.
  for (const std::string& deep :
       {std::string(5000, '['), R"({"VADudEzur":"ZQGetOS","x":)" + std::string(5000, '[')}) {
    // The second text names a good command ahead of the nesting, so this also shows that a command
    // read before the failure is not kept.
    EXPECT_FALSE(p.resolv_websocket_payload_json("VADudEzur", deep));
    EXPECT_TRUE(p.record().command.empty());
  }
}

TEST(WebSocketParser, MemberKinds) {
  struct Case {
    const char* members;
    int32_t nWidth;
    const char* title;
  };
  // An integer field takes a whole number in range or a string holding one; the other kinds listed
  // give 0, and 600.5 is not cut to 600. A text field takes a string, or a boolean as its word,
  // but a number leaves it empty.
  const Case cases[] = {
      {R"("nWidth":600)", 600, ""},
      {R"("nWidth":"600")", 600, ""},
      {R"("nWidth":"abc")", 0, ""},
      {R"("nWidth":600.5)", 0, ""},
      {R"("nWidth":true)", 0, ""},
      {R"("nWidth":4294967296)", 0, ""},
      {R"("nWidth":-2147483648)", INT32_MIN, ""},
      {R"("nWidth":[1])", 0, ""},
      {R"("nWidth":{"a":1})", 0, ""},
      {R"("nWidth":null)", 0, ""},
      {R"("title":true)", 0, "true"},
      {R"("title":false)", 0, "false"},
      {R"("title":5)", 0, ""},
      {R"("title":"Hello%20W")", 0, "Hello%20W"},  // JSON text is taken as it stands
      {R"("title":"\u4f60")", 0, "\xE4\xBD\xA0"},
  };
  protocol_browserproc p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::string text = std::string(R"({"VADudEzur":"ZQInitialize",)") + c.members + "}";
    ASSERT_TRUE(p.resolv_websocket_payload_json("VADudEzur", text));
    EXPECT_EQ(paramsOf(p).nWidth, c.nWidth);
    EXPECT_EQ(paramsOf(p).title, c.title);
  }

  ASSERT_TRUE(p.resolv_websocket_payload_json(
      "VADudEzur",
      R"({"VADudEzur":"ZQInitialize","nWidth":600,"nHeight":"300","showDialog":1,"callback":"cb"})"));
  auto s = paramsOf(p);
  EXPECT_EQ(s.nWidth, 600);
  EXPECT_EQ(s.nHeight, 300);
  EXPECT_EQ(s.showDialog, 1);
  EXPECT_EQ(p.record().callback, "cb");
}

TEST(WebSocketParser, LoadSourceDataReadsOnlyTheData) {
  protocol_browserproc p;
  ASSERT_TRUE(p.resolv_websocket_payload_json(
      "VADudEzur",
      R"({"VADudEzur":"ZQLoadSignSourceData","data":{"b":1,"a":2},"nWidth":600,"callback":"cb"})"));
  // The object is written out anew rather than copied: keys sorted, so a comes before b, no
  // spaces, and a newline at the end.
  EXPECT_EQ(paramsOf(p).sourceData, "{\"a\":2,\"b\":1}\n");
  // With this command the members other than the data are passed over, so a width or callback sent
  // along has no effect.
  EXPECT_EQ(paramsOf(p).nWidth, 0);
  EXPECT_TRUE(p.record().callback.empty());

  struct Case {
    const char* members;
    const char* sourceData;
  };
  const Case cases[] = {
      {R"("sourceData":"x,y;1")", "x,y;1"},
      {R"("sourceData":true)", "true"},
      {R"("sourceData":5)", ""},
      {R"("data":"str","sourceData":"s")", "s"},  // data that is no object falls back
      {R"("data":{"k":[1,2]})", "{\"k\":[1,2]}\n"},
      {R"("other":1)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::string text = std::string(R"({"VADudEzur":"ZQLoadSignSourceData",)") + c.members + "}";
    ASSERT_TRUE(p.resolv_websocket_payload_json("VADudEzur", text));
    EXPECT_EQ(paramsOf(p).sourceData, c.sourceData);
  }
}

TEST(WebSocketParser, PenDataIsRecognisedByMeaningNotSpelling) {
  struct Case {
    const char* text;
    bool holds;
  };
  const Case cases[] = {
      {R"({"VADudEzur":"ZQGetOS"})", false},
      {R"({"VADudEzur":"ZQLoadSignSourceData"})", true},  // the command itself carries it
      {R"({"VADudEzur":"ZQLoad\u0053ignSourceData","d\u0061ta":{"s\u006furceData":"QUJD"}})", true},
      {R"({"VADudEzur":"ZQInitialize","s\u006furceData":"QUJD"})", true},
      {R"({"VADudEzur":"ZQInitialize","title":"sourceData"})", false},
  };
  protocol_browserproc p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(p.resolv_websocket_payload_json("VADudEzur", c.text));
    // The answer belongs to the latest message: the last case expects false after three that gave
    // true.
    EXPECT_EQ(p.holdsSourceData(), c.holds);
  }
}

TEST(WebSocketParser, CommaForm) {
  struct Case {
    const char* text;
    std::optional<std::string> result;
    int32_t nWidth;
  };
  // The result runs from the tag to the first comma, and text ahead of the tag is dropped, like
  // the x in the third case. With no comma the last character is left out, so VADudEzur comes back
  // as VADudEzu.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {"no tag here", std::nullopt, 0},
      {"xVADudEzur/ZQGetOS,nWidth=5,nHeight=6", "VADudEzur/ZQGetOS", 5},
      {"VADudEzur/ZQGetOS,a=1,nWidth=9", "VADudEzur/ZQGetOS", 0},  // short piece takes the rest
      {"VADudEzur/ZQGetOS!", "VADudEzur/ZQGetOS", 0},
      {"VADudEzur", "VADudEzu", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    protocol_browserproc p;
    EXPECT_EQ(p.resolv_websocket_payload(c.text), c.result);
    EXPECT_EQ(p.params().nWidth, c.nWidth);
  }
}

// ---- URL routines -----------------------------------------------------------

TEST(UrlRoutines, Decode) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Two hex digits make one byte: (4 << 4) | 1 = 0x41, the letter A. A '%' with fewer than two
  // characters after it is dropped and the rest kept. A pair too large for a byte keeps its low
  // eight bits, so 0x233 becomes 0x33, the digit 3.
  const Case cases[] = {
      {"%41%42", "AB"},
      {"a+b", "a b"},
      {"50%", "50"},
      {"%4", "4"},
      // Letters count as digits: z is 35, and (35 << 4) | 35 is 0x233.
      {"%zz", "3"},
      {"%$1x", "%$1x"},  // no escape: kept as it stands
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(protocol_browserproc::urlDecode(c.in), c.out);
  }
  // The output buffer bounds the result and is always terminated.
  char small[4];
  std::memset(small, 'X', sizeof small);
  // The size counts the terminator: 4 leaves room for three characters, and 1 for the terminator
  // alone.
  protocol_browserproc::UrlDecode(small, sizeof small, "abcdef");
  EXPECT_STREQ(small, "abc");
  char one[1] = {'X'};
  protocol_browserproc::UrlDecode(one, 1, "abc");
  EXPECT_EQ(one[0], '\0');
}

TEST(UrlRoutines, EncodeAndHex) {
  EXPECT_EQ(protocol_browserproc::urlEncode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(protocol_browserproc::urlEncode("-._~Az09"), "-._~Az09");
  EXPECT_EQ(protocol_browserproc::urlEncode("\xE4"), "%E4");
  char buf[5];
  // After ab, the three characters of %2F and the terminator would need 6 bytes where there are 5.
  // Encoding stops there, neither writing half an escape nor going on with cd.
  protocol_browserproc::UrlEncode(buf, sizeof buf, "ab/cd");  // the escape no longer fits
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(protocol_browserproc::FromHex('7'), 7);
  EXPECT_EQ(protocol_browserproc::FromHex('f'), 15);
  EXPECT_EQ(protocol_browserproc::FromHex('Z'), 35);
  EXPECT_EQ(protocol_browserproc::ToHex(9), '9');
  EXPECT_EQ(protocol_browserproc::ToHex(10), 'A');
}

TEST(RequestRecord, TravelsByValueInAVariant) {
  registerRequestTypes();
  protocol_browserproc p;
  ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQInitialize", "nWidth=640&callback=cb"),
            1);
  QVariant v;
  p.FillSignalParams(v);
  ASSERT_EQ(p.resolv_http_request("VADudEzur", "/VADudEzur/ZQGetOS", ""), 1);  // parser moves on
  auto info = v.value<HttpDataInfo>();
  EXPECT_EQ(info.command, "ZQInitialize");
  EXPECT_EQ(info.callback, "cb");
  EXPECT_EQ(info.signParam.value<SignDataParam>().nWidth, 640);
  std::string cb = "keep";
  // FillCallback writes only when the request had a callback, so a caller must set its own default
  // first.
  p.FillCallback(cb);  // no callback now: untouched
  EXPECT_EQ(cb, "keep");
  EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<HttpDataInfo>()), "HttpDataInfo");
  EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<SignDataParam>()), "SignDataParam");
}

// ---- replies ----------------------------------------------------------------

TEST(ReplyForm, TextAndHttpBytes) {
  // The third argument is a finished piece of JSON, inserted as it stands; the command is escaped,
  // as the quote, backslash and newline further down show. The code goes out as a string, not a
  // number.
  std::string text = httpreply::replyText("ZQGetOS", 0, "\"message\":\"os:linux\"");
  EXPECT_EQ(text, R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})");
  EXPECT_EQ(text.size(), 56u);
  EXPECT_EQ(httpreply::replyText("x", -102, "\"m\":\"100%s\""),
            R"({"VADudEzur":"x","msgID":"-102","m":"100%s"})");
  EXPECT_EQ(httpreply::replyText("a\"b\\c\n", 1, "\"m\":1"),
            R"({"VADudEzur":"a\"b\\c\n","msgID":"1","m":1})");

  EXPECT_EQ(httpreply::httpReply(text, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: "
            "text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* \r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 56\r\n\r\n" +
                text);
  // The callback wraps the text: 56 bytes plus three for cb1 and two parentheses make the
  // Content-Length of 61.
  EXPECT_EQ(
      httpreply::httpReply(text, "cb1"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* "
      "\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 61\r\n\r\ncb1(" +
          text + ")");
}

TEST(ReplyForm, EchoedTextIsValidUtf8) {
  struct Case {
    std::string command;
    std::string inReply;
  };
  const Case cases[] = {
      {"\xFF\xFE", "\\ufffd\\ufffd"},
      {"a\xC3", "a\\ufffd"},  // cut short
      {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80"},  // kept
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong '/'
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\x80x", "\\ufffdx"},
      {"\x01", "\\u0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(httpreply::replyText(c.command, -1, "\"m\":1"),
              "{\"VADudEzur\":\"" + c.inReply + "\",\"msgID\":\"-1\",\"m\":1}");
  }
}

TEST(ReplyForm, PreflightAllowsTheHeadersAskedFor) {
  struct Case {
    const char* requested;
    std::optional<std::string> allowed;
  };
  // The list is split at commas, trimmed, rid of blank items and joined again with a comma and a
  // space. One item that is no token voids the whole list, which keeps a line break in the request
  // from adding a header to the reply.
  const Case cases[] = {
      {"content-type", "content-type"},
      {"Content-Type, X-Custom-1", "Content-Type, X-Custom-1"},
      {" a ,\tb,,c ", "a, b, c"},
      {"x-a!#$%&'*+-.^_`|~z", "x-a!#$%&'*+-.^_`|~z"},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"content-type, bad header", std::nullopt},  // one item that is no token: none
      {"a\r\nSet-Cookie: x", std::nullopt},
      {"a:b", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(httpreply::allowedRequestHeaders(c.requested), c.allowed);
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n";
  EXPECT_EQ(httpreply::preflightReply(), head + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(httpreply::preflightReply("content-type,x-a"),
            head + "Access-Control-Allow-Headers: content-type, x-a\r\nContent-Length: 0\r\n\r\n");
}

TEST(RequestOrigin, OriginThenRefererThenFetchMetadataThenNone) {
  using O = std::optional<std::string_view>;
  struct Case {
    O origin, referer;
    bool fetchMetadata;
    const char* result;
  };
  // An empty Origin counts as absent, so the Referer is used, cut down to scheme, host and port.
  // Scheme and host come out in lower case, so different spellings of one origin compare equal.
  const Case cases[] = {
      {"http://a.example:8080", "http://b.example/x", false, "http://a.example:8080"},
      {"null", std::nullopt, false, "null"},  // an opaque origin stays one
      {"HTTP://A.Example", std::nullopt, false, "http://a.example"},
      {"", "https://b.example/p?q#f", false, "https://b.example"},
      {std::nullopt, "http://b.example:81/dir/page.html", false, "http://b.example:81"},
      {std::nullopt, "http://b.example?x", false, "http://b.example"},
      {std::nullopt, "http://b.example", false, "http://b.example"},
      {std::nullopt, "b.example/page", false, "none"},  // no scheme: no origin in it
      {std::nullopt, "http://", false, "none"},
      {std::nullopt, std::nullopt, false, "none"},
      // A browser's request that hides its page is a page of its own
      // connection, never the local programs' "none".
      {std::nullopt, std::nullopt, true, "sec-fetch:17"},
      {"", "b.example/page", true, "sec-fetch:17"},
      // What the page does say still counts.
      {"http://a.example", std::nullopt, true, "http://a.example"},
      {"null", std::nullopt, true, "null"},
      {std::nullopt, "http://b.example/p", true, "http://b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("-")) + " " + std::string(c.referer.value_or("-")) +
                 (c.fetchMetadata ? " fetch-metadata" : ""));
    // The number 17 stands for the connection; it becomes part of the result when fetch metadata
    // is all there is, so two such connections do not share an origin.
    EXPECT_EQ(httpreply::requestOrigin(c.origin, c.referer, c.fetchMetadata, 17), c.result);
  }
}

TEST(ReplyForm, CallbackNames) {
  for (const char* good : {"cb1", "jQuery123_456", "a.b.c", "$cb", "_"})
    EXPECT_TRUE(httpreply::isPlainCallbackName(good)) << good;
  for (const char* bad : {"", "alert(1)", "a;b", "a b", "a\"b", "<script>", "a\nb"})
    EXPECT_FALSE(httpreply::isPlainCallbackName(bad)) << bad;
  // 255 characters is the longest name accepted. httpReply puts the name unescaped before the
  // parenthesis, so parentheses, quotes or line breaks must not get past this check.
  EXPECT_TRUE(httpreply::isPlainCallbackName(std::string(255, 'a')));
  EXPECT_FALSE(httpreply::isPlainCallbackName(std::string(256, 'a')));
}

TEST(ReplyForm, WhatTheLogShows) {
  int value = -1;
  std::string image = "\"message\":\"data:image/png;base64," + std::string(300, 'A') + "\"";
  EXPECT_EQ(httpreply::logFormOfReply("ZQGetSign", image, "sent", value),
            R"({"VADudEzur":"ZQGetSign"})");
  // An output parameter: 0 for an image, but the length of the members for pen data, so the log
  // can tell how much was sent without showing it.
  EXPECT_EQ(value, 0);
  std::string shortImage = "\"message\":\"image\"";
  EXPECT_EQ(httpreply::logFormOfReply("X", shortImage, "sent", value), "sent");
  std::string pen = "\"message\":\"success\",\"data\":{\"sourceData\":\"1,2,3\"}";
  EXPECT_EQ(httpreply::logFormOfReply("ZQGetSignSourceData", pen, "sent", value),
            R"({"VADudEzur":"ZQGetSignSourceData"})");
  EXPECT_EQ(value, int(pen.size()));
}

// ---- log entries ------------------------------------------------------------

TEST(LogEntry, Format) {
  struct Case {
    const char* msg;
    int value;
    std::time_t now;
    const char* entry;
  };
  // Times are shown eight hours ahead of UTC, and the test sets no zone for that: 0 becomes
  // 08:00:00. An empty message drops the time stamp too, and a value of 0 is left out, so an empty
  // message with 0 is a bare line break.
  const Case cases[] = {
      {"exit", 0, 1704040200, "20240101-00:30:00 exit\n"},  // 16:30 UTC, 31 Dec 2023
      {"exit", 0, 0, "19700101-08:00:00 exit\n"},
      {"", 0, 0, "\n"},
      {"", 5, 0, " 5\n"},
      {"v", -3, 0, "19700101-08:00:00 v -3\n"},
      {"%s %d %n", 0, 0, "19700101-08:00:00 %s %d %n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(servicelog::formatEntry(c.msg, c.value, c.now), c.entry) << c.msg;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/inkserve-logtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/test.log";
  }
  void TearDown() override {
    unlink(path.c_str());
    unlink((dir + "/target").c_str());
    unlink((dir + "/other").c_str());
    rmdir(dir.c_str());
  }
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir, path;
};

TEST_F(LogFileTest, AppendsWholeEntriesPrivately) {
  ASSERT_EQ(servicelog::appendEntry(path.c_str(), "first %s", 0), 1);
  ASSERT_EQ(servicelog::appendEntry(path.c_str(), "", 7), 1);
  std::string text = read(path);
  EXPECT_NE(text.find(" first %s\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), " 7\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, OnlyARegularFileOfThisUserIsUsed) {
  const std::string target = dir + "/target";
  struct Case {
    const char* kind;
    std::function<int()> plant;
  };
  const Case cases[] = {
      {"link", [&] { return symlink(target.c_str(), path.c_str()); }},
      {"fifo", [&] { return mkfifo(path.c_str(), 0600); }},
      {"directory", [&] { return mkdir(path.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(c.plant(), 0);
    // Never waited on, never written through; the log is skipped.
    EXPECT_EQ(servicelog::appendEntry(path.c_str(), "x", 0), 0);
    servicelog::resetLogFile(path.c_str());
    const char* why = nullptr;
    // Opening a FIFO for writing normally waits until a reader appears, so an ordinary blocking
    // open would hang here. The reason for the refusal comes back through why.
    EXPECT_EQ(servicelog::openOwnRegularFile(path.c_str(), O_WRONLY | O_CREAT, 0600, &why), -1);
    EXPECT_NE(why, nullptr);
    EXPECT_EQ(read(target), "keep");
    struct stat st {};
    // lstat does not follow links, so it proves that the planted object itself is still there and
    // was not cleared away by resetLogFile.
    EXPECT_EQ(lstat(path.c_str(), &st), 0);  // left where it was
    if (S_ISDIR(st.st_mode))
      rmdir(path.c_str());
    else
      unlink(path.c_str());
  }
  // A regular file of another user (can be made only with the right to).
  { std::ofstream(path) << "theirs"; }
  if (chown(path.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(servicelog::appendEntry(path.c_str(), "x", 0), 0);
    EXPECT_EQ(read(path), "theirs");
  }
}

// The bound is checked before every entry, not only the first of a run: a
// log past it is emptied first, one at it is appended to, after which the
// next entry starts over.
TEST_F(LogFileTest, AFullLogStartsOverBeforeEveryEntry) {
  servicelog::KeptLog kept(path);  // the service's way: one descriptor for many entries
  struct Writer {
    const char* name;
    std::function<int(int)> append;
  };
  const Writer writers[] = {
      {"fresh open", [&](int v) { return servicelog::appendEntry(path.c_str(), "", v); }},
      {"kept log", [&](int v) { return kept.append("", v); }},
  };
  // The log at `size` bytes, emptied in place: the same file, so that the kept
  // descriptor stays valid.
  const auto fill = [&](off_t size) {
    { std::ofstream(path, std::ios::binary); }
    // Opening the stream empties the file and truncate then lengthens it with zero bytes, so the
    // inode stays the same and no real entries are needed to reach the size.
    return truncate(path.c_str(), size) == 0;
  };
  for (const LogLimitCase& c : kLogLimitCases) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(w.name) + " at " + std::to_string(c.size));
      ASSERT_TRUE(fill(c.size));
      // The entries " 3\n" and " 4\n" are 3 bytes each.
      ASSERT_EQ(w.append(3), 1);
      // The first append goes by the size set above: a log past the bound is emptied and then
      // holds just these 3 bytes. Otherwise this append itself has to carry the log past the
      // bound, since the next one is expected to start over. A size in kLogLimitCases without
      // startsOver must therefore lie within three bytes of the bound.
      EXPECT_EQ(read(path).size(), c.startsOver ? 3u : size_t(c.size) + 3);
      ASSERT_EQ(w.append(4), 1);
      EXPECT_EQ(read(path), c.startsOver ? " 3\n 4\n" : " 4\n");
    }
    ASSERT_TRUE(fill(c.size));
    servicelog::resetLogFile(path.c_str());
    // resetLogFile deletes a log past the bound and leaves any other. After a deletion the kept
    // descriptor leads to a file without a name, so the next round also needs KeptLog to notice
    // this and open anew.
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.startsOver);
  }
  servicelog::resetLogFile((dir + "/missing").c_str());  // nothing there: nothing happens
}

// The service keeps its log open between entries; whatever happens to the
// name in between, the next entry lands where a fresh open would put it, and
// never in the file the name no longer leads to.
TEST_F(LogFileTest, AKeptLogFollowsItsName) {
  const std::string target = dir + "/target";
  const std::string other = dir + "/other";
  auto removeName = [&] {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      rmdir(path.c_str());
    else
      unlink(path.c_str());
  };
  struct Case {
    const char* change;
    std::function<int()> apply;
    bool written;        // the entry after the change reaches the name
    const char* before;  // what the name holds ahead of that entry
  };
  const Case cases[] = {
      {"removed", [&] { return unlink(path.c_str()); }, true, ""},
      {"replaced by another file",
       [&] {
         { std::ofstream(other) << "other\n"; }
         chmod(other.c_str(), 0600);
         return rename(other.c_str(), path.c_str());
       },
       true, "other\n"},
      {"replaced by a link to the kept file",
       [&] {
         rename(path.c_str(), target.c_str());
         // The link leads to the very file the log has open, so comparing the files alone would
         // find no change; that the name itself is a link is what rules it out.
         return symlink(target.c_str(), path.c_str());
       },
       false, nullptr},
      {"replaced by a fifo",
       [&] {
         unlink(path.c_str());
         return mkfifo(path.c_str(), 0600);
       },
       false, nullptr},
      {"given to another user", [&] { return chown(path.c_str(), 65534, 65534); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    removeName();
    unlink(target.c_str());
    servicelog::KeptLog log(path);
    ASSERT_EQ(log.append("before", 0), 1);
    // The file the name leads to now, watched through a descriptor of its own.
    const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    if (c.apply() != 0) {
      close(old);
      ASSERT_EQ(errno, EPERM) << "only the owner change may be out of reach";
      continue;
    }
    EXPECT_EQ(log.append("after", 0), c.written ? 1 : 0);
    char buf[256];
    // Through this descriptor the original file stays readable even after it has lost its name;
    // the first entry must be there and the later one must not.
    const ssize_t n = pread(old, buf, sizeof buf, 0);
    close(old);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)).find("after"), std::string::npos);
    struct stat st {};
    if (c.written) {
      const std::string text = read(path);
      ASSERT_GE(text.size(), strlen(c.before) + 24) << text;
      EXPECT_EQ(text.substr(0, strlen(c.before)), c.before);
      // A time stamp is 17 characters and a space follows, so the message starts 18 after the
      // earlier content. With the 6 bytes of the message and its line break, an entry is 24 long.
      EXPECT_EQ(text.substr(strlen(c.before) + 18), "after\n");
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      if (c.change == std::string("given to another user")) {
        EXPECT_EQ(read(path).find("after"), std::string::npos);
      } else {
        EXPECT_FALSE(S_ISREG(st.st_mode));  // left as it was
      }
      if (access(target.c_str(), F_OK) == 0) {
        EXPECT_EQ(read(target).find("after"), std::string::npos);
      }
    }
    // Once the name is free again the log comes back, private and fresh.
    removeName();
    // The same KeptLog is used again: a refusal must not outlast its cause.
    ASSERT_EQ(log.append("again", 0), 1);
    const std::string text = read(path);
    ASSERT_EQ(text.size(), 24u) << text;
    EXPECT_EQ(text.substr(18), "again\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A batch's entries reach the file in one piece when it ends, and an entry
// another thread writes meanwhile comes after them, never between.
TEST_F(LogFileTest, ABatchIsWrittenWholeWhenItEnds) {
  servicelog::KeptLog log(path);
  ASSERT_EQ(log.append("before", 0), 1);
  ASSERT_TRUE(log.beginBatch());
  // Batches do not nest: a second begin on the same thread returns false, and the single endBatch
  // below ends the batch.
  EXPECT_FALSE(log.beginBatch());  // already this thread's
  // Returns 1 although the entry is only collected, so success here does not mean that it is in
  // the file yet.
  EXPECT_EQ(log.append("first", 0), 1);
  std::thread other([&] { log.append("other", 0); });
  EXPECT_EQ(log.append("", 5), 1);
  EXPECT_EQ(read(path).find("first"), std::string::npos);  // still collected
  log.endBatch();
  // Joined after endBatch and not before: the other entry may have to wait for the batch, and the
  // join would then never return.
  other.join();
  const std::string text = read(path);
  const size_t first = text.find(" first\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.substr(first, 10), " first\n 5\n") << text;
  EXPECT_GT(text.find(" other\n"), first) << text;
}

}  // namespace
