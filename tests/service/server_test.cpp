// The web server thread in process, on a free loopback port, with a stand-in
// dispatcher on the main thread behind the real queued signal.
#include "fixedenv.h"
#include "httpservice.h"
#include "netclient.h"
#include "servicelog.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;

const std::string kGetOsText = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";

std::string expectedHttp(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: "
         "text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* \r\n"
         "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends ZQGetOS on `c` (with `headers` added) and checks the exact reply.
void expectGetOsServed(TcpClient& c, const std::string& body = kGetOsText,
                       const std::string& headers = {}, int timeoutMs = 5000) {
  c.send(httpGet("/VADudEzur/ZQGetOS", headers));
  auto reply = c.readHttpReply(timeoutMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, expectedHttp(body));
}

// Sends ZQGetOS on the upgraded `ws` and checks the exact message.
void expectWsGetOsServed(WsClient& ws) {
  ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
  auto f = ws.readFrame(10000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, kGetOsText);
}

// A loopback connection whose socket buffers are as small as the kernel
// allows, so that a peer that stops reading or writing is felt at once; -1
// when it cannot connect.
int connectWithSmallBuffers(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "service_server_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }

  void SetUp() override {
    ASSERT_FIXED_FILE(kServiceLogPath);
    struct stat st {};
    logStart = stat(kServiceLogPath, &st) == 0 ? st.st_size : 0;
    server = std::make_unique<HTTPServiceThread>(0);
    server->setHeadTag("VADudEzur");
    QObject::connect(server.get(), &HTTPServiceThread::sendHttpProcessCmd, &receiver,
                     [this](long id, QVariant v) { dispatch(id, v.value<HttpDataInfo>()); });
    server->start();
    for (int i = 0; i < 200 && !server->isListening(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->isListening());
    port = server->listeningPort();
  }

  void TearDown() override {
    if (!server) return;
    server->quitThread();
    server->wait();
    server.reset();
  }

  // The stand-in dispatcher: records every request, answers like the service.
  void dispatch(long id, const HttpDataInfo& info) {
    {
      std::lock_guard lock(mutex);
      received.emplace_back(id, info);
    }
    if (respond) {
      respond(id, info);
      return;
    }
    if (info.clientClosed) return;
    if (info.command == "ZQGetOS")
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
    else
      server->sendMessage(info.command, {id, info.request}, -1, "\"message\":\"no function\"");
  }

  // Runs client code on its own thread while this thread delivers the
  // queued requests, as the GUI thread does.
  void withClient(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    QCoreApplication::processEvents();
  }

  bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  std::vector<std::pair<long, HttpDataInfo>> requests() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.second.command);
    return out;
  }

  // The commands handed on since the first `before` requests, close
  // notices left out.
  std::vector<std::string> commandsHandedOnSince(size_t before) {
    std::vector<std::string> out;
    const auto all = requests();
    for (size_t i = before; i < all.size(); ++i)
      if (!all[i].second.clientClosed) out.push_back(all[i].second.command);
    return out;
  }

  size_t closeNotices() {
    size_t n = 0;
    for (auto& r : requests()) n += r.second.clientClosed;
    return n;
  }

  std::string newLog() {
    std::ifstream in(kServiceLogPath, std::ios::binary);
    in.seekg(logStart);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<HTTPServiceThread> server;
  unsigned short port = 0;
  QObject receiver;
  std::mutex mutex;
  std::vector<std::pair<long, HttpDataInfo>> received;
  std::function<void(long, const HttpDataInfo&)> respond;
  off_t logStart = 0;
};

TEST_F(ServerTest, GetOsReplyBytesAreExact) {
  withClient([&] {
    TcpClient c(port);
    ASSERT_TRUE(c.connected());
    c.send(httpGet("/VADudEzur/ZQGetOS"));
    auto reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(kGetOsText));
    EXPECT_NE(reply->find("Content-Length: 56\r\n"), std::string::npos);
    // The connection stays open for the next request.
    c.send(httpGet("/VADudEzur/zqgetos"));
    reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              expectedHttp(R"({"VADudEzur":"zqgetos","msgID":"-1","message":"no function"})"));
  });
  auto log = newLog();
  EXPECT_NE(log.find(" http msg\n"), std::string::npos);
  EXPECT_NE(log.find(" /VADudEzur/ZQGetOS\n"), std::string::npos);
  EXPECT_NE(log.find("sendMessage: client[0] "), std::string::npos);
  EXPECT_NE(log.find(" " + kGetOsText + "\n\n"), std::string::npos);
}

TEST_F(ServerTest, JsonpCallbackWrapsAndSticksToTheConnection) {
  withClient([&] {
    TcpClient c(port);
    const std::pair<const char*, std::string> steps[] = {
        {"/VADudEzur/ZQGetOS?callback=cb1", "cb1(" + kGetOsText + ")"},
        {"/VADudEzur/ZQGetOS", "cb1(" + kGetOsText + ")"},  // still wrapped
        {"/VADudEzur/ZQGetOS?callback=cb2", "cb2(" + kGetOsText + ")"},
        {"/VADudEzur/ZQGetOS?callback=alert(1)%3B",
         "cb2(" + kGetOsText + ")"},  // not a name: ignored
    };
    for (const auto& [target, body] : steps) {
      SCOPED_TRACE(target);
      c.send(httpGet(target));
      auto reply = c.readHttpReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, expectedHttp(body));
    }
    // Another connection starts without a callback.
    TcpClient other(port);
    expectGetOsServed(other);
  });
}

TEST_F(ServerTest, RepliesDoNotWaitForThePollPeriod) {
  // 50 round trips through the GUI-thread hop; waiting for the 500 ms poll
  // instead of the wake-up would take about 25 s.
  auto start = std::chrono::steady_clock::now();
  withClient([&] {
    TcpClient c(port);
    for (int i = 0; i < 50; ++i) {
      c.send(httpGet("/VADudEzur/ZQGetOS"));
      auto reply = c.readHttpReply();
      ASSERT_TRUE(reply) << i;
      ASSERT_EQ(*reply, expectedHttp(kGetOsText)) << i;
    }
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ServerTest, RepliesFromAnyThreadLeaveInQueueOrder) {
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.command != "ZQBurst") return;
    // Queued from a thread that is neither the server's nor the GUI's.
    std::thread([this, to = ReplyTarget{id, info.request}] {
      for (int i = 0; i < 200; ++i)
        server->sendMessage("ZQBurst", to, i, "\"message\":\"" + std::to_string(i) + "\"");
    }).join();
  };
  withClient([&] {
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    ws.sendText(R"({"VADudEzur":"ZQBurst"})");
    for (int i = 0; i < 200; ++i) {
      auto f = ws.readFrame();
      ASSERT_TRUE(f) << i;
      ASSERT_EQ(f->payload,
                httpreply::replyText("ZQBurst", i, "\"message\":\"" + std::to_string(i) + "\""));
    }
  });
}

// ---- a full client table ----------------------------------------------------------

std::string requestFrom(const std::string& target, const std::string& origin) {
  return httpGet(target, "Origin: " + origin + "\r\n");
}

std::string upgradeFrom(const std::string& origin) {
  return upgradeRequest("/", "Origin: " + origin + "\r\n");
}

const std::string kIdleOrigin = "http://idle.example";
const std::string kNewOrigin = "http://new.example";

// Upgrades `client` as a page of `origin`; the server must switch protocols.
void upgradeAs(WsClient& client, const std::string& origin) {
  client.tcp().send(upgradeFrom(origin));
  auto head = client.tcp().readHead(10000);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->rfind("HTTP/1.1 101", 0), 0u);
}

// The end of a page given up to make room: a WebSocket reads a close frame
// with code 1013 (try again later) and the connection ends once the page
// answers it; an HTTP connection just ends.
void expectToldToComeBack(WsClient& page, bool overWebSocket = true) {
  if (overWebSocket) {
    auto f = page.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->payload, std::string("\x03\xF5", 2));
    page.sendClose();
  }
  EXPECT_TRUE(page.tcp().waitPeerClosed(10000));
  EXPECT_FALSE(page.readFrame(0));
}

// A new page's ZQGetOS over HTTP or WebSocket; the exact answer.
void expectNewPageServed(WsClient& page, bool overWebSocket) {
  if (overWebSocket) {
    ASSERT_NO_FATAL_FAILURE(upgradeAs(page, kNewOrigin));
    expectWsGetOsServed(page);
  } else {
    expectGetOsServed(page.tcp(), kGetOsText, "Origin: " + kNewOrigin + "\r\n", 10000);
  }
}

// A new page's ZQGetOS over HTTP, sent from this thread, which stands for
// the dispatcher's and takes nothing meanwhile: once the request has been
// handed on, the newcomer has its entry, chosen while every held request
// was still with the dispatcher. The answer is read later.
void sendNewPageGetOs(HTTPServiceThread& server, TcpClient& page) {
  const std::uint64_t before = server.lastRequestHandedOn();
  page.send(httpGet("/VADudEzur/ZQGetOS", "Origin: " + kNewOrigin + "\r\n"));
  for (int wait = 0; wait < 10000 && server.lastRequestHandedOn() == before; ++wait)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(server.lastRequestHandedOn(), before);
}

TEST_F(ServerTest, AFullTableMakesRoomByClosingTheClientIdleLongest) {
  struct Case {
    bool idleWebSockets;
    bool newPageOverWebSocket;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.idleWebSockets ? "idle WebSockets" : "idle keep-alive") +
                 ", new page over " + (c.newPageOverWebSocket ? "WebSocket" : "HTTP"));
    std::vector<std::unique_ptr<WsClient>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<WsClient>(port));
      WsClient& client = *idle.back();
      withClient([&] {
        if (c.idleWebSockets) {
          client.tcp().send(upgradeFrom(kIdleOrigin));
          ASSERT_TRUE(client.tcp().readHead(10000));
        } else {
          client.tcp().send(requestFrom("/VADudEzur/ZQGetOS", kIdleOrigin));
          ASSERT_TRUE(client.tcp().readHttpReply(10000));
        }
      });
      // A WebSocket takes its entry once its handshake is done.
      ASSERT_TRUE(waitFor([&] { return server->clientCount() == i + 1; }, 10000)) << i;
    }
    const size_t closesBefore = closeNotices();

    WsClient page(port);
    withClient([&] { expectNewPageServed(page, c.newPageOverWebSocket); });
    withClient([&] { expectToldToComeBack(*idle[0], c.idleWebSockets); });
    // Only that one: the next idle longest is still served on its entry.
    withClient([&] {
      if (c.idleWebSockets)
        expectWsGetOsServed(*idle[1]);
      else
        expectGetOsServed(idle[1]->tcp(), kGetOsText, {}, 10000);
    });
    EXPECT_EQ(server->clientCount(), 20);
    EXPECT_EQ(closeNotices(), closesBefore + 1);  // the dispatcher heard of it

    idle.clear();
    page.tcp().close();
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }, 10000));
  }
}

TEST_F(ServerTest, ClientsOwedAReplyKeepTheirEntriesAndNewcomersAreToldToComeBack) {
  std::vector<std::unique_ptr<TcpClient>> clients;
  withClient([&] {
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<TcpClient>(port));
      clients.back()->send(httpGet("/VADudEzur/ZQGetOS"));
      ASSERT_TRUE(clients.back()->readHttpReply(10000)) << i;
    }
  });
  ASSERT_EQ(server->clientCount(), 20);
  std::vector<ReplyTarget> targets;
  for (auto& r : requests()) targets.push_back({r.first, r.second.request});
  ASSERT_EQ(targets.size(), 20u);
  // Every entry is one the window may still answer.
  server->setReplyTargets(targets);

  const std::string busy(httpreply::kTableFullReply);
  ASSERT_EQ(busy,
            "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin:* \r\n"
            "Retry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  withClient([&] {
    TcpClient page(port);
    page.send(requestFrom("/VADudEzur/ZQGetOS", kNewOrigin));
    auto reply = page.readHttpReply(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, busy);
    EXPECT_TRUE(page.waitPeerClosed(10000));

    WsClient ws(port);
    ASSERT_NO_FATAL_FAILURE(upgradeAs(ws, kNewOrigin));
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    auto f = ws.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->payload, std::string("\x03\xF5", 2));  // 1013, try again later
    ws.sendClose();
    EXPECT_TRUE(ws.tcp().waitPeerClosed(10000));
    EXPECT_FALSE(ws.readFrame(0));  // and no answer to its command
  });
  EXPECT_EQ(requests().size(), 20u);  // neither newcomer reached the dispatcher
  EXPECT_EQ(server->clientCount(), 20);
  withClient([&] { expectGetOsServed(*clients[0]); });

  // A request still with the dispatcher keeps no entry: the newcomer takes
  // the place of the busy client idle longest, which gets the answer to that
  // request and then closes. This thread, which stands for the dispatcher's,
  // takes none of them while the newcomer asks.
  server->setReplyTargets({});
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t before = server->lastRequestHandedOn();
    clients[size_t(i)]->send(httpGet("/VADudEzur/ZQHold" + std::to_string(i)));
    for (int wait = 0; wait < 10000 && server->lastRequestHandedOn() == before; ++wait)
      std::this_thread::sleep_for(1ms);
    ASSERT_NE(server->lastRequestHandedOn(), before) << i;
  }
  TcpClient late(port);
  ASSERT_NO_FATAL_FAILURE(sendNewPageGetOs(*server, late));
  withClient([&] {
    auto served = late.readHttpReply(10000);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, expectedHttp(kGetOsText));
    for (int i = 0; i < 20; ++i) {
      auto held = clients[size_t(i)]->readHttpReply(10000);
      ASSERT_TRUE(held) << i;
      EXPECT_EQ(*held, expectedHttp(R"({"VADudEzur":"ZQHold)" + std::to_string(i) +
                                    R"(","msgID":"-1","message":"no function"})"));
    }
    EXPECT_TRUE(clients[0]->waitPeerClosed(10000));
    // Only that one: the others keep their entries and are served on.
    expectGetOsServed(*clients[1]);
  });
  EXPECT_EQ(server->clientCount(), 20);
}

// The entry given up to make room comes from the origin that holds the most,
// however long another origin's entry has been idle; a WebSocket whose
// message is still with the dispatcher gets that answer before it closes.
TEST_F(ServerTest, ANewcomerTakesThePlaceOfTheMostNumerousOrigin) {
  const std::string kFewOrigin = "http://few.example";
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 20; ++i) {
    pages.push_back(std::make_unique<WsClient>(port));
    withClient([&] {
      ASSERT_NO_FATAL_FAILURE(upgradeAs(*pages.back(), i == 0 ? kFewOrigin : kIdleOrigin));
      expectWsGetOsServed(*pages.back());
    });
  }
  ASSERT_EQ(server->clientCount(), 20);
  // Every page of the numerous origin has a message with the dispatcher,
  // which this thread does not take while the newcomer asks.
  for (int i = 1; i < 20; ++i) {
    const std::uint64_t before = server->lastRequestHandedOn();
    pages[size_t(i)]->sendText(R"({"VADudEzur":"ZQHold)" + std::to_string(i) + "\"}");
    for (int wait = 0; wait < 10000 && server->lastRequestHandedOn() == before; ++wait)
      std::this_thread::sleep_for(1ms);
    ASSERT_NE(server->lastRequestHandedOn(), before) << i;
  }
  WsClient newcomer(port);
  ASSERT_NO_FATAL_FAILURE(sendNewPageGetOs(*server, newcomer.tcp()));
  withClient([&] {
    auto served = newcomer.tcp().readHttpReply(10000);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, expectedHttp(kGetOsText));
    // The busy page idle longest made room: it still got its answer.
    auto held = pages[1]->readFrame(10000);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->payload, R"({"VADudEzur":"ZQHold1","msgID":"-1","message":"no function"})");
    expectToldToComeBack(*pages[1]);
    // The lone page of the other origin, idle longer still, is served on.
    expectWsGetOsServed(*pages[0]);
    for (int i = 2; i < 20; ++i) {
      auto f = pages[size_t(i)]->readFrame(10000);
      ASSERT_TRUE(f) << i;
      expectWsGetOsServed(*pages[size_t(i)]);
    }
  });
  EXPECT_EQ(closeNotices(), 1u);
}

// An entry given up to make room while its request is with the dispatcher
// stays what it was to the dispatcher (its kind, found in the table) until
// its connection closes, and the dispatcher hears that it is gone only then.
// When that request makes it a reply target, it keeps its entry beyond the
// twenty places (by at most the number of targets) and is served on; once
// it is no target any more, it ends after its answer. Otherwise it ends
// after the answer to that request.
TEST_F(ServerTest, AnEntryGivenUpWhileItsRequestIsWithTheDispatcherStaysWhatItWas) {
  struct Case {
    bool overWebSocket;
    bool becomesTarget;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.overWebSocket ? "WebSocket" : "HTTP") +
                 (c.becomesTarget ? ", made a reply target" : ", answered at once"));
    const size_t seenBefore = requests().size();
    int kindSeen = -1;
    int indexSeen = -1;
    ReplyTarget held;
    respond = [&](long id, const HttpDataInfo& info) {
      if (info.clientClosed) return;
      if (info.command == "ZQHold0") {
        // What the dispatcher finds while it handles the given-up request.
        kindSeen = server->getClientKind(id);
        indexSeen = server->getClientIndex(id);
        held = {id, info.request};
        if (c.becomesTarget) {
          server->setReplyTargets({held});
          return;
        }
      }
      if (info.command == "ZQGetOS")
        server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
      else
        server->sendMessage(info.command, {id, info.request}, -1, "\"message\":\"no function\"");
    };
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 20; ++i) {
      pages.push_back(std::make_unique<WsClient>(port));
      WsClient& page = *pages.back();
      withClient([&] {
        if (c.overWebSocket) {
          ASSERT_NO_FATAL_FAILURE(upgradeAs(page, kIdleOrigin));
          expectWsGetOsServed(page);
        } else {
          expectGetOsServed(page.tcp(), kGetOsText, "Origin: " + kIdleOrigin + "\r\n", 10000);
        }
      });
    }
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 20; }, 10000));
    // Every page has a request with the dispatcher, which this thread does
    // not take while the newcomer asks: page 0, idle longest, gives way.
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t before = server->lastRequestHandedOn();
      const std::string name = "ZQHold" + std::to_string(i);
      if (c.overWebSocket)
        pages[size_t(i)]->sendText(R"({"VADudEzur":")" + name + "\"}");
      else
        pages[size_t(i)]->tcp().send(httpGet("/VADudEzur/" + name));
      for (int wait = 0; wait < 10000 && server->lastRequestHandedOn() == before; ++wait)
        std::this_thread::sleep_for(1ms);
      ASSERT_NE(server->lastRequestHandedOn(), before) << i;
    }
    TcpClient newcomer(port), second(port);
    ASSERT_NO_FATAL_FAILURE(sendNewPageGetOs(*server, newcomer));
    const auto heldAnswer = [&](const std::string& message, int code) {
      return R"({"VADudEzur":"ZQHold0","msgID":")" + std::to_string(code) + R"(","message":")" +
             message + "\"}";
    };
    const auto readHeldAnswer = [&](const std::string& expected) {
      if (c.overWebSocket) {
        auto f = pages[0]->readFrame(10000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, expected);
      } else {
        auto reply = pages[0]->tcp().readHttpReply(10000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, expectedHttp(expected));
      }
    };
    withClient([&] {
      auto served = newcomer.readHttpReply(10000);
      ASSERT_TRUE(served);
      EXPECT_EQ(*served, expectedHttp(kGetOsText));
      for (int i = 1; i < 20; ++i) {
        if (c.overWebSocket) {
          EXPECT_TRUE(pages[size_t(i)]->readFrame(10000)) << i;
        } else {
          EXPECT_TRUE(pages[size_t(i)]->tcp().readHttpReply(10000)) << i;
        }
      }
      if (!c.becomesTarget) {
        ASSERT_NO_FATAL_FAILURE(readHeldAnswer(heldAnswer("no function", -1)));
      }
    });
    ASSERT_GT(held.id, 0);
    EXPECT_EQ(kindSeen, c.overWebSocket ? httpreply::kWebSocketClient : httpreply::kHttpClient);
    EXPECT_GE(indexSeen, 0);
    const auto noticesOfHeld = [&] {
      size_t n = 0;
      const auto all = requests();
      for (size_t i = seenBefore; i < all.size(); ++i)
        n += all[i].first == held.id && all[i].second.clientClosed;
      return n;
    };
    if (c.becomesTarget) {
      // Kept beyond the twenty places, still a client to the dispatcher.
      EXPECT_EQ(server->clientCount(), 21);
      EXPECT_EQ(server->getClientKind(held.id),
                c.overWebSocket ? httpreply::kWebSocketClient : httpreply::kHttpClient);
      withClient([&] {
        if (c.overWebSocket) {
          expectWsGetOsServed(*pages[0]);  // and served on
        } else {
          EXPECT_TRUE(pages[0]->tcp().silentFor(300));
        }
        // Another newcomer takes another place: the table stays one over.
        expectGetOsServed(second, kGetOsText, "Origin: " + kNewOrigin + "\r\n", 10000);
        expectToldToComeBack(*pages[1], c.overWebSocket);
      });
      EXPECT_EQ(server->clientCount(), 21);
      EXPECT_EQ(noticesOfHeld(), 0u);
      // The answer comes later, and the request is no target any more.
      server->sendMessage("ZQHold0", held, 0, "\"message\":\"later\"");
      server->setReplyTargets({});
      withClient([&] { ASSERT_NO_FATAL_FAILURE(readHeldAnswer(heldAnswer("later", 0))); });
    }
    withClient([&] { expectToldToComeBack(*pages[0], c.overWebSocket); });
    EXPECT_TRUE(waitFor([&] { return noticesOfHeld() == 1; }, 10000));
    EXPECT_EQ(server->getClientIndex(held.id), -1);

    pages.clear();
    newcomer.close();
    second.close();
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }, 10000));
    EXPECT_EQ(noticesOfHeld(), 1u);
  }
}

// One request at a time per connection: however many a client sends at
// once, the next is handed on only once the dispatcher is done with the
// last, and the answers come in order.
TEST_F(ServerTest, AClientThatSendsManyRequestsAtOnceHasOneWithTheDispatcher) {
  constexpr int kSent = 200;
  std::atomic<int> overtaken{0};
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    // Nothing newer has been handed on while this one waits here.
    if (server->lastRequestHandedOn() > info.request) ++overtaken;
    server->sendMessage(info.command, {id, info.request}, -1, "\"message\":\"no function\"");
  };
  const auto step = [](int i) { return "ZQStep" + std::to_string(i); };
  const auto answer = [&](int i) {
    return R"({"VADudEzur":")" + step(i) + R"(","msgID":"-1","message":"no function"})";
  };
  for (bool overWebSocket : {false, true}) {
    SCOPED_TRACE(overWebSocket ? "WebSocket" : "HTTP");
    withClient([&] {
      WsClient page(port);
      std::string burst;
      if (overWebSocket) {
        ASSERT_TRUE(page.handshake());
        for (int i = 0; i < kSent; ++i)
          ASSERT_TRUE(page.sendText(R"({"VADudEzur":")" + step(i) + "\"}"));
      } else {
        for (int i = 0; i < kSent; ++i) burst += httpGet("/VADudEzur/" + step(i));
        ASSERT_TRUE(page.tcp().send(burst));
      }
      for (int i = 0; i < kSent; ++i) {
        if (overWebSocket) {
          auto f = page.readFrame(10000);
          ASSERT_TRUE(f) << i;
          ASSERT_EQ(f->payload, answer(i));
        } else {
          auto reply = page.tcp().readHttpReply(10000);
          ASSERT_TRUE(reply) << i;
          ASSERT_EQ(*reply, expectedHttp(answer(i)));
        }
      }
    });
  }
  EXPECT_EQ(overtaken.load(), 0);
}

// A client that sends request after request and never reads its answers is
// read no further once its answers stop leaving: what waits to be written
// for it stays bounded, whether the server or the dispatcher answers, over
// HTTP and over a WebSocket.
TEST_F(ServerTest, AClientThatNeverReadsIsNoLongerRead) {
  // Far more than the socket buffers on both sides and the held bytes.
  constexpr size_t kCap = size_t(32) << 20;
  // Large answers fill the buffers towards the client after a few messages.
  const std::string bulk = "\"message\":\"" + std::string(65536, 'b') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQBulk")
      server->sendMessage("ZQBulk", {id, info.request}, 0, bulk);
    else
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  const std::string pad = "X-Pad: " + std::string(400, 'p') + "\r\n";
  const std::string message =
      maskedFrame(1, R"({"VADudEzur":"ZQBulk","pad":")" + std::string(16384, 'p') + "\"}");
  struct Case {
    const char* name;
    bool overWebSocket;
    std::string sent;  // one request or message
  };
  const Case cases[] = {
      {"preflights", false, "OPTIONS /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\n" + pad + "\r\n"},
      {"HTTP commands", false, "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\n" + pad + "\r\n"},
      {"WebSocket messages", true, message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string burst;
    while (burst.size() < 65536) burst += c.sent;
    size_t sent = 0;
    withClient([&] {
      const int fd = connectWithSmallBuffers(port);
      ASSERT_GE(fd, 0);
      if (c.overWebSocket) {
        const std::string upgrade = upgradeRequest("/");
        ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
                  ssize_t(upgrade.size()));
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      // Sends until the server has stopped taking bytes for a while.
      size_t offset = 0;
      while (sent < kCap) {
        const ssize_t n = ::send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
          sent += size_t(n);
          offset = (offset + size_t(n)) % burst.size();
          continue;
        }
        // The server keeps the connection: it only stops reading.
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 0) break;
      }
      ::close(fd);
    });
    EXPECT_LT(sent, kCap);
  }
}

// A connection given up to make room while its answer cannot be written
// (its page reads nothing) still ends once it has been silent for the idle
// limit: otherwise a page could pile up such connections for good.
TEST_F(ServerTest, AConnectionGivenUpWhileItsAnswerIsStuckStillEnds) {
  // Far more than the socket buffers on both sides hold.
  const std::string bulk = "\"message\":\"" + std::string(size_t(16) << 20, 'x') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQBulk")
      server->sendMessage("ZQBulk", {id, info.request}, 0, bulk);
    else
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  const int fd = connectWithSmallBuffers(port);
  ASSERT_GE(fd, 0);
  const std::string ask = httpGet("/VADudEzur/ZQBulk", "Origin: " + kIdleOrigin + "\r\n");
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  // Its answer has started and stays stuck: this page reads nothing.
  ASSERT_TRUE(waitFor(
      [&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      10000));
  // Nineteen pages of the same origin fill the table after it; a newcomer
  // then takes the place of the stuck one, idle longest.
  std::vector<std::unique_ptr<TcpClient>> others;
  TcpClient newcomer(port);
  withClient([&] {
    for (int i = 0; i < 19; ++i) {
      others.push_back(std::make_unique<TcpClient>(port));
      expectGetOsServed(*others.back(), kGetOsText, "Origin: " + kIdleOrigin + "\r\n");
    }
    expectGetOsServed(newcomer, kGetOsText, "Origin: " + kNewOrigin + "\r\n", 10000);
  });
  EXPECT_EQ(closeNotices(), 1u);
  // Once the server has let go of it, what the page sends is refused.
  server->setIdleLimit(0ms);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::send(fd, "x", 1, MSG_NOSIGNAL) < 0 && (errno == ECONNRESET || errno == EPIPE);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  ::close(fd);
  // The pages that kept their entries are not idle in that sense.
  withClient([&] { expectGetOsServed(*others.front()); });
}

// An HTTP reply is written only as the answer to its connection's waiting
// request of that number; one that names another is left out and logged.
// A request that the dispatcher has finished without an answer, and that
// is none of its reply targets, ends its connection: no later reply could
// be taken for its answer.
TEST_F(ServerTest, AnHttpReplyAnswersOnlyTheRequestItNames) {
  std::vector<ReplyTarget> seen;
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    seen.push_back({id, info.request});
    if (info.command == "ZQFirst") {
      server->sendMessage("ZQFirst", {id, info.request}, 0, "\"message\":\"one\"");
    } else if (info.command == "ZQSecond") {
      // Addressed to the answered request before it, then to no request.
      server->sendMessage("ZQStale", seen[seen.size() - 2], 0, "\"message\":\"stale\"");
      server->sendMessage("ZQStale", {id, 0}, 0, "\"message\":\"stale\"");
      server->sendMessage("ZQSecond", {id, info.request}, 0, "\"message\":\"two\"");
      server->sendMessage("ZQSecond", {id, info.request}, 0, "\"message\":\"again\"");
    } else if (info.command == "ZQOwed") {
      server->setReplyTargets({{id, info.request}});
    }
    // ZQNothing: no answer, and not kept as a target.
  };
  withClient([&] {
    TcpClient c(port);
    c.send(httpGet("/VADudEzur/ZQFirst"));
    auto reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(R"({"VADudEzur":"ZQFirst","msgID":"0","message":"one"})"));
    c.send(httpGet("/VADudEzur/ZQSecond"));
    reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(R"({"VADudEzur":"ZQSecond","msgID":"0","message":"two"})"));
    // A target waits for its answer; when it is no target any more, the
    // connection ends.
    c.send(httpGet("/VADudEzur/ZQOwed"));
    EXPECT_TRUE(c.silentFor(300));
    server->setReplyTargets({});
    EXPECT_TRUE(c.waitPeerClosed(10000));
    EXPECT_EQ(c.buffer(), "");

    TcpClient d(port);
    d.send(httpGet("/VADudEzur/ZQNothing"));
    EXPECT_TRUE(d.waitPeerClosed(10000));
    EXPECT_EQ(d.buffer(), "");
  });
  ASSERT_GE(seen.size(), 2u);
  const std::string log = newLog();
  const std::string id = std::to_string(seen[1].id);
  EXPECT_EQ(countOf(log, "sendMessage: no request " + std::to_string(seen[0].request) +
                             " waits on client " + id + ", reply not written: ZQStale\n"),
            1u);
  EXPECT_EQ(countOf(log, "sendMessage: no request 0 waits on client " + id +
                             ", reply not written: ZQStale\n"),
            1u);
  EXPECT_EQ(countOf(log, "sendMessage: no request " + std::to_string(seen[1].request) +
                             " waits on client " + id + ", reply not written: ZQSecond\n"),
            1u);
  EXPECT_EQ(countOf(log, "gets no answer, connection closed\n"), 2u);
}

// Connections that never become clients (silent, half a request, only a
// preflight) are closed once idle for the limit; clients are not.
TEST_F(ServerTest, ConnectionsWithoutAnEntryAreClosedOnceIdle) {
  TcpClient client(port), silent(port), half(port), preflight(port);
  withClient([&] {
    expectGetOsServed(client);
    half.send("GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part");
    preflight.send(
        "OPTIONS /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\nOrigin: http://page\r\n"
        "Access-Control-Request-Method: GET\r\n\r\n");
    ASSERT_TRUE(preflight.readHttpReply());
    // Served after the others connected: the server has them all.
    TcpClient witness(port);
    expectGetOsServed(witness);
  });
  EXPECT_EQ(HTTPServiceThread::kIdleLimit, 30s);
  server->setIdleLimit(0ms);
  withClient([&] {
    EXPECT_TRUE(silent.waitPeerClosed(10000));
    EXPECT_TRUE(half.waitPeerClosed(10000));
    EXPECT_TRUE(preflight.waitPeerClosed(10000));
    expectGetOsServed(client);
  });
}

// The idle rule runs on the server's own poll, with the limit in use: a
// connection still fresh when the limit was set is closed later by the
// poll, and not before the limit.
TEST_F(ServerTest, TheServersOwnPollClosesIdleConnectionsAtTheLimitInUse) {
  EXPECT_EQ(HTTPServiceThread::kIdleLimit, 30s);
  EXPECT_EQ(server->idleLimit(), HTTPServiceThread::kIdleLimit);
  constexpr auto kLimit = 1s;
  server->setIdleLimit(kLimit);
  withClient([&] {
    const auto opened = std::chrono::steady_clock::now();
    TcpClient silent(port);
    ASSERT_TRUE(silent.waitPeerClosed(15000));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kLimit);
  });
}

// A request must arrive whole within the idle limit: one that trickles in,
// a byte at a time far within the limit, is dropped with its connection and
// no reply, whether the connection is new or a client's; so is one that a
// client sends in part and then falls silent.
TEST_F(ServerTest, ARequestThatTricklesInIsDroppedAtTheLimit) {
  constexpr auto kLimit = 1s;
  server->setIdleLimit(kLimit);
  const std::string request = "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  struct Case {
    const char* name;
    bool servedBefore;  // a client with a table entry
    bool trickles;      // else all of it in one write, then nothing
  };
  const Case cases[] = {
      {"a new connection, trickling", false, true},
      {"a client, after its answer, trickling", true, true},
      {"a client, after its answer, part of a request at once", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withClient([&] {
      TcpClient client(port);
      if (c.servedBefore) expectGetOsServed(client);
      const auto first = std::chrono::steady_clock::now();
      if (!c.trickles) {
        ASSERT_TRUE(client.send(request));
      }
      for (size_t i = 0; !client.waitPeerClosed(100); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now() - first, 20s) << "still open";
        if (!c.trickles) continue;
        if (!client.send(std::string(1, i < request.size() ? request[i] : 'p'))) break;
      }
      EXPECT_GE(std::chrono::steady_clock::now() - first, kLimit);
      EXPECT_EQ(client.buffer(), "");
    });
  }
  // Only the requests answered before reached the dispatcher.
  std::vector<std::string> handedOn;
  for (auto& r : requests())
    if (!r.second.clientClosed) handedOn.push_back(r.second.command);
  EXPECT_EQ(handedOn, (std::vector<std::string>{"ZQGetOS", "ZQGetOS"}));
}

// A request that arrives whole within the limit is served, however slowly.
// Its clock runs only while the server reads it: bytes that came while the
// request before it was with the dispatcher wait without a clock, and a
// request whose bytes are all there is complete.
TEST_F(ServerTest, ARequestThatArrivesWithinTheLimitIsServed) {
  std::mutex heldMutex;
  std::optional<ReplyTarget> held;
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQHold") {
      // Kept for an answer later.
      server->setReplyTargets({{id, info.request}});
      std::lock_guard lock(heldMutex);
      held = ReplyTarget{id, info.request};
      return;
    }
    server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  const std::string getOs = httpGet("/VADudEzur/ZQGetOS");
  const std::string holdAnswer =
      expectedHttp(R"({"VADudEzur":"ZQHold","msgID":"0","message":"held"})");
  // Waits until the request held at the dispatcher is there, then until the
  // server's poll has run twice the limit after: two connections opened one
  // after the other, each closed as idle.
  const auto holdPastTheLimit = [&] {
    for (int wait = 0; wait < 10000; ++wait) {
      {
        std::lock_guard lock(heldMutex);
        if (held) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    {
      std::lock_guard lock(heldMutex);
      ASSERT_TRUE(held);
    }
    for (int i = 0; i < 2; ++i) {
      TcpClient witness(port);
      ASSERT_TRUE(witness.waitPeerClosed(15000)) << i;
    }
    std::lock_guard lock(heldMutex);
    server->sendMessage("ZQHold", *held, 0, "\"message\":\"held\"");
    held.reset();
  };

  SCOPED_TRACE("in pieces, within the limit");
  server->setIdleLimit(5s);
  withClient([&] {
    TcpClient c(port);
    for (size_t at = 0; at < getOs.size(); at += 6) {
      ASSERT_TRUE(c.send(getOs.substr(at, 6)));
      ASSERT_FALSE(c.waitPeerClosed(100));
    }
    auto reply = c.readHttpReply(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(kGetOsText));
  });

  server->setIdleLimit(1s);
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole, behind a request held past the limit"
                       : "half of it behind a request held past the limit");
    const size_t half = getOs.size() / 2;
    withClient([&] {
      TcpClient c(port);
      ASSERT_TRUE(c.send(httpGet("/VADudEzur/ZQHold") + (whole ? getOs : getOs.substr(0, half))));
      ASSERT_NO_FATAL_FAILURE(holdPastTheLimit());
      auto reply = c.readHttpReply(10000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, holdAnswer);
      if (!whole) {
        ASSERT_TRUE(c.send(getOs.substr(half)));
      }
      reply = c.readHttpReply(10000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, expectedHttp(kGetOsText));
    });
  }
}

// At most 256 connections without a client entry are kept: the next one
// closes the oldest of them, and only that one. Connections with an entry
// do not count, the oldest of all among them.
TEST_F(ServerTest, TheOldestOfTooManyConnectionsWithoutAnEntryIsClosed) {
  ASSERT_EQ(HTTPServiceThread::kMaxConnectionsWithoutEntry, 256u);
  std::vector<std::unique_ptr<WsClient>> pages;
  std::vector<std::unique_ptr<TcpClient>> silent;
  // Two pages before every silent connection, three among them.
  const auto openPages = [&](int n) {
    withClient([&] {
      for (int i = 0; i < n; ++i) {
        pages.push_back(std::make_unique<WsClient>(port));
        ASSERT_TRUE(pages.back()->handshake());
      }
    });
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == int(pages.size()); }, 10000));
  };
  const auto openSilent = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      silent.push_back(std::make_unique<TcpClient>(port));
      ASSERT_TRUE(silent.back()->connected()) << i;
    }
  };
  ASSERT_NO_FATAL_FAILURE(openPages(2));
  ASSERT_NO_FATAL_FAILURE(openSilent(HTTPServiceThread::kMaxConnectionsWithoutEntry / 2));
  ASSERT_NO_FATAL_FAILURE(openPages(3));
  ASSERT_NO_FATAL_FAILURE(openSilent(HTTPServiceThread::kMaxConnectionsWithoutEntry / 2));
  withClient([&] {
    // Without an entry until its request is read: the 257th.
    TcpClient next(port);
    expectGetOsServed(next);
    EXPECT_TRUE(silent[0]->waitPeerClosed(10000));
    // Had the next been closed, it would have been before the answer above.
    EXPECT_FALSE(silent[1]->waitPeerClosed(1));
    for (auto& page : pages) expectWsGetOsServed(*page);
    expectGetOsServed(*silent[1]);
    expectGetOsServed(*silent.back());
  });
}

// ---- the bound on connections held ------------------------------------------------

// However many connect, the server holds at most the bound, connections
// given up with a request at the dispatcher included. At the bound, the
// oldest quiet connections without an entry give way to newcomers; when
// none can, the newcomers wait in the listen queue, and are served once
// the dispatcher moves and connections end.
TEST_F(ServerTest, ConnectionsBeyondTheBoundWaitToBeAccepted) {
  struct Case {
    const char* name;
    size_t early;  // connected first, with a request only begun or none
    bool earlyBegin;
    size_t requesters;  // each sends one request, held by the dispatcher
    size_t bound;
  };
  const Case cases[] = {
      {"requests only: given-up entries count", 0, false, 40, 24},
      {"silent ones give way, then accepting pauses", 6, false, 30, 24},
      {"the oldest silent ones give way, and only as many as needed", 6, false, 21, 24},
      {"one whose request is on its way does not give way", 6, true, 30, 24},
  };
  const auto answerTo = [](const std::string& command) {
    return expectedHttp(R"({"VADudEzur":")" + command +
                        R"(","msgID":"-1","message":"no function"})");
  };
  const auto early = [](size_t i) { return "ZQEarly" + std::to_string(i); };
  const auto held = [](size_t i) { return "ZQHold" + std::to_string(i); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, 10000));
    server->setMaxConnections(c.bound);
    const std::uint64_t handedBefore = server->lastRequestHandedOn();
    const size_t all = c.early + c.requesters;
    const size_t givingWay = c.earlyBegin ? 0 : std::min(c.early, all - std::min(c.bound, all));
    const size_t accepted = std::min(c.requesters, c.bound - (c.early - givingWay));

    // This thread stands for the dispatcher's and takes nothing meanwhile.
    std::vector<std::unique_ptr<TcpClient>> earlyOnes, requesters;
    std::atomic<bool> sent{false};
    std::thread connecting([&] {
      for (size_t i = 0; i < c.early; ++i) {
        earlyOnes.push_back(std::make_unique<TcpClient>(port));
        // All but the blank line that ends it.
        if (c.earlyBegin) earlyOnes.back()->send("GET /VADudEzur/" + early(i) + " HTTP/1.1\r\n");
      }
      for (size_t i = 0; i < c.requesters; ++i) {
        requesters.push_back(std::make_unique<TcpClient>(port));
        requesters.back()->send(httpGet("/VADudEzur/" + held(i)));
      }
      sent = true;
    });
    for (int wait = 0;
         wait < 20000 && !(sent && server->lastRequestHandedOn() == handedBefore + accepted);
         ++wait)
      std::this_thread::sleep_for(1ms);
    connecting.join();
    ASSERT_EQ(server->lastRequestHandedOn(), handedBefore + accepted);
    EXPECT_EQ(server->connectionCount(), c.bound);
    for (size_t i = 0; i < c.requesters; ++i) ASSERT_TRUE(requesters[i]->connected()) << i;
    for (size_t i = 0; i < givingWay; ++i) EXPECT_TRUE(earlyOnes[i]->waitPeerClosed(10000)) << i;
    for (size_t i = givingWay; i < c.early; ++i) EXPECT_FALSE(earlyOnes[i]->waitPeerClosed(1)) << i;
    // Nothing more comes in while the dispatcher holds every request.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->lastRequestHandedOn(), handedBefore + accepted);
    EXPECT_EQ(server->connectionCount(), c.bound);

    // The dispatcher moves: every request is answered, those that waited
    // in the listen queue too, and the count never passes the bound.
    std::atomic<bool> done{false};
    size_t most = 0;
    std::thread reading([&] {
      if (c.earlyBegin)
        for (auto& one : earlyOnes) one->send("Host: h\r\n\r\n");
      for (size_t i = 0; i < c.requesters; ++i) {
        auto reply = requesters[i]->readHttpReply(20000);
        EXPECT_TRUE(reply) << i;
        if (reply) {
          EXPECT_EQ(*reply, answerTo(held(i))) << i;
        }
      }
      // The early ones that stayed are served too.
      for (size_t i = givingWay; i < c.early; ++i) {
        if (c.earlyBegin) {
          auto reply = earlyOnes[i]->readHttpReply(20000);
          EXPECT_TRUE(reply) << i;
          if (reply) {
            EXPECT_EQ(*reply, answerTo(early(i))) << i;
          }
        } else {
          expectGetOsServed(*earlyOnes[i], kGetOsText, {}, 20000);
        }
      }
      done = true;
    });
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      most = std::max(most, server->connectionCount());
      std::this_thread::sleep_for(1ms);
    }
    reading.join();
    EXPECT_LE(most, c.bound);
    earlyOnes.clear();
    requesters.clear();
  }
  server->setMaxConnections(HTTPServiceThread::kMaxConnections);
  EXPECT_EQ(HTTPServiceThread::kMaxConnections, 512u);
}

// A WebSocket message must arrive whole within the idle limit from its first
// byte, as an HTTP request must, though its page holds an entry: one that
// trickles in, or stops short, ends its connection without a reply.
TEST_F(ServerTest, AWebSocketMessageNotWholeWithinTheLimitEndsItsConnection) {
  constexpr auto kLimit = 1s;
  server->setIdleLimit(kLimit);
  const std::string message =
      maskedFrame(1, R"({"VADudEzur":"ZQGetOS","pad":")" + std::string(200, 'p') + "\"}");
  const std::string bigHead = maskedFrame(1, std::string(1 << 20, 'x')).substr(0, 14);
  // A first fragment whole, the message's end never sent.
  std::string firstFragment = maskedFrame(0, "{\"VADudEzur\":");
  firstFragment[0] = char(0x01);
  struct Case {
    const char* name;
    std::string atOnce;   // sent in one write
    std::string trickle;  // then a byte every 100 ms
  };
  const Case cases[] = {
      {"a frame a byte at a time", {}, message},
      {"a head announcing 1 MiB, then nothing", bigHead, {}},
      {"a ping and part of a message, then nothing",
       maskedFrame(9, "p") + message.substr(0, 20),
       {}},
      {"a first fragment, then nothing", firstFragment, {}},
      {"a first fragment, then pings", firstFragment, maskedFrame(9, "") + maskedFrame(9, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = requests().size();
    withClient([&] {
      WsClient ws(port);
      ASSERT_TRUE(ws.handshake());
      expectWsGetOsServed(ws);  // it has its entry
      const auto first = std::chrono::steady_clock::now();
      if (!c.atOnce.empty()) {
        ASSERT_TRUE(ws.tcp().send(c.atOnce));
      }
      for (size_t i = 0; !ws.tcp().waitPeerClosed(100); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now() - first, 20s) << "still open";
        if (c.trickle.empty()) continue;
        if (!ws.tcp().send(c.trickle.substr(i % c.trickle.size(), 1))) break;
      }
      EXPECT_GE(std::chrono::steady_clock::now() - first, kLimit);
      // Nothing but the pongs to what pings it sent.
      while (auto f = ws.readFrame(0)) EXPECT_EQ(f->opcode, 10);
      EXPECT_EQ(ws.tcp().buffer(), "");
    });
    // Only the ZQGetOS reached the dispatcher, and then its close notice.
    ASSERT_TRUE(waitFor([&] { return requests().size() == seen + 2; }, 10000));
    EXPECT_EQ(requests()[seen].second.command, "ZQGetOS");
    EXPECT_TRUE(requests()[seen + 1].second.clientClosed);
  }
}

// A WebSocket message that arrives whole within the limit is served, however
// it comes: after pings that go on past the limit, with a ping among its
// fragments, or behind a message held at the dispatcher past the limit (its
// bytes that came with that one were held, not awaited).
TEST_F(ServerTest, AWebSocketMessageWholeWithinTheLimitIsServed) {
  constexpr auto kLimit = 1s;
  server->setIdleLimit(kLimit);
  const std::string getOs = maskedFrame(1, R"({"VADudEzur":"ZQGetOS"})");
  // Reads frames up to the first that is no pong.
  const auto nextMessage = [](WsClient& ws) {
    auto f = ws.readFrame(10000);
    while (f && f->opcode == 10) f = ws.readFrame(10000);
    return f;
  };
  withClient([&] {
    SCOPED_TRACE("after pings past the limit");
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    const auto first = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - first < 2 * kLimit) {
      ASSERT_TRUE(ws.sendFrame(9, "p"));
      ASSERT_FALSE(ws.tcp().waitPeerClosed(100));
    }
    ASSERT_TRUE(ws.tcp().send(getOs));
    auto f = nextMessage(ws);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kGetOsText);
  });
  withClient([&] {
    SCOPED_TRACE("a ping among its fragments");
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    std::string head = maskedFrame(0, R"({"VADudEzur")");
    head[0] = char(0x01);  // text, not final
    ASSERT_TRUE(ws.tcp().send(head + maskedFrame(9, "p")));
    ASSERT_TRUE(ws.tcp().send(maskedFrame(0, R"(:"ZQGetOS"})")));  // the final one
    auto f = nextMessage(ws);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kGetOsText);
  });

  SCOPED_TRACE("behind a message held at the dispatcher past the limit");
  WsClient ws(port);
  ASSERT_TRUE(ws.handshake());
  // This thread stands for the dispatcher's and takes nothing meanwhile.
  const std::uint64_t before = server->lastRequestHandedOn();
  // The next message's first fragment comes with it: pings may follow
  // between its fragments.
  std::string head = maskedFrame(0, R"({"VADudEzur")");
  head[0] = char(0x01);  // text, not final
  ASSERT_TRUE(ws.tcp().send(maskedFrame(1, R"({"VADudEzur":"ZQHold"})") + head));
  for (int wait = 0; wait < 10000 && server->lastRequestHandedOn() == before; ++wait)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(server->lastRequestHandedOn(), before);
  // Four connections opened one after the other, each closed by the
  // server's poll as idle: four times the limit has passed since the bytes
  // came.
  for (int i = 0; i < 4; ++i) {
    TcpClient witness(port);
    ASSERT_TRUE(witness.waitPeerClosed(15000)) << i;
  }
  // A pong shows a read under way; one to a ping sent after the idle check
  // was asked for shows that the check has run.
  const auto pingPong = [&] {
    ASSERT_TRUE(ws.sendFrame(9, "p"));
    auto f = ws.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 10);
  };
  withClient([&] {
    auto held = nextMessage(ws);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->payload, R"({"VADudEzur":"ZQHold","msgID":"-1","message":"no function"})");
    ASSERT_NO_FATAL_FAILURE(pingPong());
    // Less than the time since the bytes came, far more than since the
    // read began.
    server->setIdleLimit(2 * kLimit);
    ASSERT_NO_FATAL_FAILURE(pingPong());
    ASSERT_TRUE(ws.tcp().send(maskedFrame(0, R"(:"ZQGetOS"})")));  // the final one
    auto f = nextMessage(ws);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kGetOsText);
  });
}

// A WebSocket given up to make room hears why: after every answer already
// queued for it, however large, a close frame with code 1013 (try again
// later). Its connection ends once the page answers that frame or closes
// its side; a page that does neither is let go by the idle poll.
TEST_F(ServerTest, AWebSocketGivenUpIsToldToComeBackAfterItsAnswers) {
  const std::string large = "\"message\":\"" + std::string(size_t(8) << 20, 'l') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQMany") {
      server->sendMessage("ZQMany", {id, info.request}, 0, large);
      server->sendMessage("ZQMany", {id, info.request}, 1, "\"message\":\"two\"");
      server->sendMessage("ZQMany", {id, info.request}, 2, "\"message\":\"three\"");
    } else if (info.command == "ZQGetOS") {
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
    } else {
      server->sendMessage(info.command, {id, info.request}, -1, "\"message\":\"no function\"");
    }
  };
  enum class PageDoes { AnswersTheClose, ClosesItsSide, Nothing };
  for (PageDoes does : {PageDoes::AnswersTheClose, PageDoes::ClosesItsSide, PageDoes::Nothing}) {
    SCOPED_TRACE(does == PageDoes::AnswersTheClose ? "the page answers the close frame"
                 : does == PageDoes::ClosesItsSide ? "the page closes its side"
                                                   : "the page does nothing");
    server->setIdleLimit(HTTPServiceThread::kIdleLimit);
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 20; ++i) {
      pages.push_back(std::make_unique<WsClient>(port));
      withClient([&] { ASSERT_NO_FATAL_FAILURE(upgradeAs(*pages.back(), kIdleOrigin)); });
    }
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 20; }, 10000));
    // Every page has a message with the dispatcher, which this thread does
    // not take while the newcomer asks: page 0, idle longest, gives way.
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t before = server->lastRequestHandedOn();
      pages[size_t(i)]->sendText(i == 0 ? std::string(R"({"VADudEzur":"ZQMany"})")
                                        : R"({"VADudEzur":"ZQHold)" + std::to_string(i) + "\"}");
      for (int wait = 0; wait < 10000 && server->lastRequestHandedOn() == before; ++wait)
        std::this_thread::sleep_for(1ms);
      ASSERT_NE(server->lastRequestHandedOn(), before) << i;
    }
    TcpClient newcomer(port);
    ASSERT_NO_FATAL_FAILURE(sendNewPageGetOs(*server, newcomer));
    WsClient& page = *pages[0];
    withClient([&] {
      auto served = newcomer.readHttpReply(10000);
      ASSERT_TRUE(served);
      EXPECT_EQ(*served, expectedHttp(kGetOsText));
      const std::string answers[] = {
          httpreply::replyText("ZQMany", 0, large),
          httpreply::replyText("ZQMany", 1, "\"message\":\"two\""),
          httpreply::replyText("ZQMany", 2, "\"message\":\"three\""),
      };
      for (const std::string& answer : answers) {
        auto f = page.readFrame(20000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 1);
        EXPECT_EQ(f->payload, answer);
      }
      auto closing = page.readFrame(10000);
      ASSERT_TRUE(closing);
      EXPECT_EQ(closing->opcode, 8);
      EXPECT_EQ(closing->payload, std::string("\x03\xF5", 2));
      // The server waits for the page.
      EXPECT_FALSE(page.tcp().waitPeerClosed(200));
    });
    const size_t open = server->connectionCount();
    switch (does) {
      case PageDoes::AnswersTheClose:
        withClient([&] {
          page.sendClose();
          EXPECT_TRUE(page.tcp().waitPeerClosed(10000));
          EXPECT_FALSE(page.readFrame(0));
        });
        break;
      case PageDoes::ClosesItsSide:
        page.tcp().close();
        EXPECT_TRUE(waitFor([&] { return server->connectionCount() == open - 1; }, 10000));
        break;
      case PageDoes::Nothing:
        // It has no entry any more: the idle poll ends it.
        server->setIdleLimit(500ms);
        withClient([&] { EXPECT_TRUE(page.tcp().waitPeerClosed(15000)); });
        break;
    }
    // The others were answered and keep their entries.
    withClient([&] {
      for (int i = 1; i < 20; ++i) {
        auto f = pages[size_t(i)]->readFrame(10000);
        ASSERT_TRUE(f) << i;
        expectWsGetOsServed(*pages[size_t(i)]);
      }
    });
    pages.clear();
    newcomer.close();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, 10000));
  }
}

// Two requests in one write, the first answered with about 200 KB that the
// client takes through a small receive buffer: the second, held while that
// answer was written, is answered once it is out.
TEST_F(ServerTest, ARequestHeldBehindALargeAnswerIsAnsweredToo) {
  const std::string large = "\"message\":\"" + std::string(200 * 1024, 'l') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQLarge")
      server->sendMessage("ZQLarge", {id, info.request}, 0, large);
    else
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  withClient([&] {
    TcpClient c(port, 4096);
    ASSERT_TRUE(c.send(httpGet("/VADudEzur/ZQLarge") + httpGet("/VADudEzur/ZQGetOS")));
    auto reply = c.readHttpReply(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(httpreply::replyText("ZQLarge", 0, large)));
    reply = c.readHttpReply(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(kGetOsText));
  });
}

// Each byte a client sends reaches the parser once and in order, whatever
// the server does with the bytes it already holds while the next arrive:
// pipelined requests followed by one of the same length, and a request
// split at each of its line ends, are each handed on once and answered in
// order. An upgrade split that way gets its 101.
TEST_F(ServerTest, EachRequestIsHandedOnOnceAndInOrder) {
  const auto get = [](const std::string& target) {
    return "GET /VADudEzur/" + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  const auto answerTo = [](const std::string& command) {
    return command == "ZQGetOS" ? expectedHttp(kGetOsText)
                                : expectedHttp(R"({"VADudEzur":")" + command +
                                               R"(","msgID":"-1","message":"no function"})");
  };
  struct Step {
    std::string sent;
    // The commands whose answers are read after it, in order; "101" stands
    // for the handshake's answer.
    std::vector<std::string> answered;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"two in one write, then a third of the second's length",
       {{get("ZQGetOS") + get("u2_AAAA"), {"ZQGetOS", "u2_AAAA"}}, {get("u3_BBBB"), {"u3_BBBB"}}}},
      {"three in one write, then a fourth",
       {{get("ZQGetOS") + get("u2_AAAA") + get("u3_BBBB"), {"ZQGetOS", "u2_AAAA", "u3_BBBB"}},
        {get("u4_CCCC"), {"u4_CCCC"}}}},
      {"ZQInitialize second, then a request of its length",
       {{get("ZQGetOS") + get("ZQInitialize"), {"ZQGetOS", "ZQInitialize"}},
        {get("ZQGetOS?x=12"), {"ZQGetOS"}}}},
  };
  // The first request and the first lines of the second in one write, the
  // rest once the first is answered.
  const std::string second =
      "GET /VADudEzur/u2_AAAA HTTP/1.1\r\nHost: x\r\nOrigin: http://page\r\nX-Pad: 1\r\n\r\n";
  const std::string upgrade = upgradeRequest("/");
  for (const auto& [name, request, answer] :
       {std::tuple{"split", second, std::string("u2_AAAA")},
        std::tuple{"upgrade split", upgrade, std::string("101")}}) {
    for (size_t end = request.find("\r\n"); end != std::string::npos;
         end = request.find("\r\n", end + 2)) {
      const size_t cut = end + 2;
      cases.push_back({std::string(name) + " after " + std::to_string(cut) + " bytes",
                       {{get("ZQGetOS") + request.substr(0, cut), {"ZQGetOS"}},
                        {request.substr(cut), {answer}}}});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requests().size();
    std::vector<std::string> expected;
    withClient([&] {
      WsClient ws(port);
      for (const Step& step : c.steps) {
        ASSERT_TRUE(ws.tcp().send(step.sent));
        for (const std::string& command : step.answered) {
          if (command == "101") {
            auto head = ws.tcp().readHead(10000);
            ASSERT_TRUE(head);
            ASSERT_EQ(head->rfind("HTTP/1.1 101", 0), 0u) << *head;
            EXPECT_NE(head->find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
            expectWsGetOsServed(ws);
            expected.push_back("ZQGetOS");
            continue;
          }
          auto reply = ws.tcp().readHttpReply(10000);
          ASSERT_TRUE(reply) << command;
          EXPECT_EQ(*reply, answerTo(command));
          expected.push_back(command);
        }
      }
      EXPECT_TRUE(ws.tcp().silentFor(100));
    });
    const std::vector<std::string> handedOn = commandsHandedOnSince(before);
    EXPECT_EQ(handedOn, expected);
  }
}

// A program that sends its requests and then ends its sending side (as a
// pipe's end of input does) gets every answer that arrived whole, in order
// and whole, however long, and then the close; a request its end of stream
// cut off is not handed on.
TEST_F(ServerTest, AHalfClosedConnectionIsAnsweredThenClosed) {
  const std::string large = "\"message\":\"" + std::string(size_t(2) << 20, 'l') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQLarge")
      server->sendMessage("ZQLarge", {id, info.request}, 0, large);
    else if (info.command == "ZQGetOS")
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
    else
      server->sendMessage(info.command, {id, info.request}, -1, "\"message\":\"no function\"");
  };
  const std::string noFunction =
      expectedHttp(R"({"VADudEzur":"u2_AAAA","msgID":"-1","message":"no function"})");
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> answers;
    std::vector<std::string> handedOn;
  };
  const Case cases[] = {
      {"one request", httpGet("/VADudEzur/ZQGetOS"), {expectedHttp(kGetOsText)}, {"ZQGetOS"}},
      {"two pipelined",
       httpGet("/VADudEzur/ZQGetOS") + httpGet("/VADudEzur/u2_AAAA"),
       {expectedHttp(kGetOsText), noFunction},
       {"ZQGetOS", "u2_AAAA"}},
      {"an answer of 2 MiB",
       httpGet("/VADudEzur/ZQLarge"),
       {expectedHttp(httpreply::replyText("ZQLarge", 0, large))},
       {"ZQLarge"}},
      {"a long answer, then a request",
       httpGet("/VADudEzur/ZQLarge") + httpGet("/VADudEzur/ZQGetOS"),
       {expectedHttp(httpreply::replyText("ZQLarge", 0, large)), expectedHttp(kGetOsText)},
       {"ZQLarge", "ZQGetOS"}},
      {"one request and one cut off",
       httpGet("/VADudEzur/ZQGetOS") + "GET /VADudEzur/u2_AAAA HTTP/1.1\r\nHost: x\r\n",
       {expectedHttp(kGetOsText)},
       {"ZQGetOS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requests().size();
    withClient([&] {
      // Small buffers: the end of stream comes while a long answer leaves.
      TcpClient client(port, 4096);
      ASSERT_TRUE(client.send(c.sent));
      client.shutdownWrite();
      for (const std::string& expected : c.answers) {
        auto reply = client.readHttpReply(10000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, expected);
      }
      EXPECT_TRUE(client.waitPeerClosed(10000));
      EXPECT_EQ(client.buffer(), "");
    });
    const std::vector<std::string> handedOn = commandsHandedOnSince(before);
    EXPECT_EQ(handedOn, c.handedOn);
  }
}

// Wherever a program's two pipelined requests are cut, the bytes reach the
// parser once and in order: split there, both are handed on once and
// answered; its sending side ended there, each request that arrived whole is
// answered before the close, and one cut off is not handed on.
TEST_F(ServerTest, PipelinedRequestsCutAtAnyByteAreTakenOnceAndInOrder) {
  const std::string first = httpGet("/VADudEzur/ZQGetOS");
  const std::string second =
      "GET /VADudEzur/u2_AAAA HTTP/1.1\r\nHost: x\r\nOrigin: http://page\r\n\r\n";
  const std::string stream = first + second;
  const std::string commands[] = {"ZQGetOS", "u2_AAAA"};
  const std::string answers[] = {
      expectedHttp(kGetOsText),
      expectedHttp(R"({"VADudEzur":"u2_AAAA","msgID":"-1","message":"no function"})")};
  const size_t ends[] = {first.size(), stream.size()};
  for (const bool halfClose : {false, true}) {
    for (size_t cut = halfClose ? 0 : 1; cut <= stream.size() - (halfClose ? 0 : 1); ++cut) {
      SCOPED_TRACE(std::string(halfClose ? "half-closed" : "split") + " after " +
                   std::to_string(cut) + " bytes");
      const size_t before = requests().size();
      const size_t whole = size_t(
          std::count_if(std::begin(ends), std::end(ends), [&](size_t end) { return end <= cut; }));
      const size_t expectedCount = halfClose ? whole : 2;
      withClient([&] {
        TcpClient client(port);
        if (cut > 0) {
          ASSERT_TRUE(client.send(stream.substr(0, cut)));
        }
        if (halfClose) client.shutdownWrite();
        for (size_t i = 0; i < whole; ++i) {
          auto reply = client.readHttpReply(10000);
          ASSERT_TRUE(reply) << commands[i];
          EXPECT_EQ(*reply, answers[i]);
        }
        if (halfClose) {
          EXPECT_TRUE(client.waitPeerClosed(10000));
          EXPECT_EQ(client.buffer(), "");
          return;
        }
        ASSERT_TRUE(client.send(stream.substr(cut)));
        for (size_t i = whole; i < 2; ++i) {
          auto reply = client.readHttpReply(10000);
          ASSERT_TRUE(reply) << commands[i];
          EXPECT_EQ(*reply, answers[i]);
        }
        EXPECT_TRUE(client.silentFor(20));
      });
      const std::vector<std::string> handedOn = commandsHandedOnSince(before);
      EXPECT_EQ(handedOn, std::vector<std::string>(commands, commands + expectedCount));
    }
  }
}

// The same for two WebSocket messages: split at any byte, each is handed on
// once and answered in order; a WebSocket's end of stream ends it at once,
// so what arrived whole may or may not be handed on, but never a message
// cut off, never one twice, and never out of order.
TEST_F(ServerTest, WebSocketMessagesCutAtAnyByteAreTakenOnceAndInOrder) {
  const std::string first = maskedFrame(1, R"({"VADudEzur":"ZQGetOS"})");
  const std::string stream = first + maskedFrame(1, R"({"VADudEzur":"u2_AAAA"})");
  const std::string commands[] = {"ZQGetOS", "u2_AAAA"};
  const std::string answers[] = {kGetOsText,
                                 R"({"VADudEzur":"u2_AAAA","msgID":"-1","message":"no function"})"};
  const size_t ends[] = {first.size(), stream.size()};
  for (const bool halfClose : {false, true}) {
    for (size_t cut = halfClose ? 0 : 1; cut <= stream.size() - (halfClose ? 0 : 1); ++cut) {
      SCOPED_TRACE(std::string(halfClose ? "half-closed" : "split") + " after " +
                   std::to_string(cut) + " bytes");
      const size_t before = requests().size();
      const size_t whole = size_t(
          std::count_if(std::begin(ends), std::end(ends), [&](size_t end) { return end <= cut; }));
      withClient([&] {
        WsClient ws(port);
        ASSERT_TRUE(ws.handshake());
        if (cut > 0) {
          ASSERT_TRUE(ws.tcp().send(stream.substr(0, cut)));
        }
        if (halfClose) {
          ws.tcp().shutdownWrite();
          EXPECT_TRUE(ws.tcp().waitPeerClosed(10000));
          return;
        }
        for (size_t i = 0; i < whole; ++i) {
          auto frame = ws.readFrame(10000);
          ASSERT_TRUE(frame) << commands[i];
          EXPECT_EQ(frame->payload, answers[i]);
        }
        ASSERT_TRUE(ws.tcp().send(stream.substr(cut)));
        for (size_t i = whole; i < 2; ++i) {
          auto frame = ws.readFrame(10000);
          ASSERT_TRUE(frame) << commands[i];
          EXPECT_EQ(frame->payload, answers[i]);
        }
        EXPECT_TRUE(ws.tcp().silentFor(20));
      });
      const std::vector<std::string> handedOn = commandsHandedOnSince(before);
      const size_t most = halfClose ? whole : 2;
      ASSERT_LE(handedOn.size(), most);
      if (!halfClose) {
        EXPECT_EQ(handedOn.size(), most);
      }
      EXPECT_EQ(handedOn, std::vector<std::string>(commands, commands + handedOn.size()));
    }
  }
}

// ---- the memory budget ------------------------------------------------------------

// Many connections that send 3 MiB and read nothing hold no more, all
// together, than the memory budget: those that hold the most of a request
// or message still arriving are closed without a reply (a WebSocket hears
// the close code 1013, "try again later"), and a new client is served.
TEST_F(ServerTest, WhatConnectionsHoldStaysWithinTheBudget) {
  EXPECT_EQ(HTTPServiceThread::kMemoryBudget, size_t(64) << 20);
  constexpr size_t kBudget = size_t(2) << 20;
  constexpr size_t kLong = (size_t(3) << 20) - 200;
  constexpr size_t kConnections = 8;
  struct Case {
    const char* name;
    bool overWebSocket;
    std::string sent;
  };
  const Case cases[] = {
      {"a 3 MiB path of x", false,
       "GET /VADudEzur/" + std::string(kLong, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a 3 MiB path of 0xFF", false,
       "GET /VADudEzur/" + std::string(kLong, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an unfinished 3 MiB head", false,
       "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kLong, 'p')},
      {"a 3 MiB WebSocket message", true,
       maskedFrame(1, R"({"VADudEzur":"ZQGetOS","pad":")" + std::string(kLong, 'p') + "\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setMemoryBudget(kBudget);
    const size_t before = requests().size();
    withClient([&] {
      std::vector<std::unique_ptr<WsClient>> senders;
      for (size_t i = 0; i < kConnections; ++i) {
        senders.push_back(std::make_unique<WsClient>(port));
        if (c.overWebSocket) {
          ASSERT_TRUE(senders.back()->handshake());
        }
        // A send the server no longer takes fails instead of waiting.
        timeval timeout{20, 0};
        setsockopt(senders.back()->tcp().fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      }
      std::vector<std::thread> threads;
      for (auto& sender : senders)
        threads.emplace_back([&sender, &c] { sender->tcp().send(c.sent); });
      for (auto& t : threads) t.join();
      for (auto& sender : senders) {
        if (c.overWebSocket) {
          auto f = sender->readFrame(10000);
          ASSERT_TRUE(f);
          EXPECT_EQ(f->opcode, 8);
          EXPECT_EQ(f->payload, std::string("\x03\xf5", 2));
          sender->sendClose();
        }
        EXPECT_TRUE(sender->tcp().waitPeerClosed(10000));
        EXPECT_EQ(sender->tcp().buffer(), "");
      }
      TcpClient next(port);
      expectGetOsServed(next);
    });
    EXPECT_LE(server->memoryHeldPeak(), kBudget);
    EXPECT_TRUE(waitFor([&] { return server->memoryHeld() == 0; }));
    const std::vector<std::string> handedOn = commandsHandedOnSince(before);
    EXPECT_EQ(handedOn, std::vector<std::string>{"ZQGetOS"});
  }
  EXPECT_EQ(countOf(newLog(), "closed, over the memory budget\n"), std::size(cases) * kConnections);
}

// The signing's end, a multi-MiB answer, reaches the four waiting ZQGetSign
// and the WebSocket that owns the signing whole while other connections
// hold most of the budget: those are closed instead, and each command ran
// once.
TEST_F(ServerTest, TheSigningsEndReachesItsTargetsWholeWithinTheBudget) {
  constexpr size_t kBudget = size_t(16) << 20;
  server->setMemoryBudget(kBudget);
  const std::string image =
      "\"message\":\"data:image/png;base64," + std::string(size_t(2) << 20, 'i') + "\"";
  const std::string opened = "\"message\":\"ZQInitialize success\"";
  std::vector<ReplyTarget> targets;
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQInitialize")
      server->sendMessage("ZQInitialize", {id, info.request}, 0, opened);
    if (info.command == "ZQInitialize" || info.command == "ZQGetSign") {
      targets.push_back({id, info.request});
      server->setReplyTargets(targets);
    }
  };
  WsClient owner(port);
  std::vector<std::unique_ptr<TcpClient>> waiters;
  withClient([&] {
    ASSERT_TRUE(owner.handshake());
    ASSERT_TRUE(owner.sendText(R"({"VADudEzur":"ZQInitialize"})"));
    auto f = owner.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, httpreply::replyText("ZQInitialize", 0, opened));
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(std::make_unique<TcpClient>(port));
      ASSERT_TRUE(waiters.back()->send(httpGet("/VADudEzur/ZQGetSign")));
    }
  });
  ASSERT_TRUE(waitFor([&] { return targets.size() == 5; }, 10000));
  // Others hold nearly all of the budget in requests still arriving: the
  // first answer to leave brings the total over it.
  const std::string part =
      "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(size_t(1) << 20, 'p');
  std::vector<std::unique_ptr<TcpClient>> holders;
  withClient([&] {
    for (int i = 0; i < 15; ++i) {
      holders.push_back(std::make_unique<TcpClient>(port));
      ASSERT_TRUE(holders.back()->send(part));
    }
  });
  ASSERT_TRUE(waitFor([&] { return server->memoryHeld() == 15 * part.size(); }, 10000));

  for (const ReplyTarget& t : targets) server->sendMessage("ZQGetSign", t, 0, image);
  server->setReplyTargets({});
  const std::string text = httpreply::replyText("ZQGetSign", 0, image);
  size_t closed = 0;
  withClient([&] {
    for (auto& w : waiters) {
      auto reply = w->readHttpReply(10000);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(*reply == expectedHttp(text)) << reply->size();
    }
    auto f = owner.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_TRUE(f->payload == text) << f->payload.size();
    for (auto& h : holders) closed += h->waitPeerClosed(100);
  });
  EXPECT_GE(closed, 1u);
  EXPECT_TRUE(waitFor([&] { return server->memoryHeld() <= kBudget; }));
  std::map<std::string, int> ran;
  for (auto& r : requests())
    if (!r.second.clientClosed) ++ran[r.second.command];
  EXPECT_EQ(ran, (std::map<std::string, int>{{"ZQInitialize", 1}, {"ZQGetSign", 4}}));
}

// Over the budget with nothing to close, because what is held is an answer
// still leaving, the server reads nothing more until the total is back
// under; an answer that does not move for the stall limit is closed.
TEST_F(ServerTest, OverTheBudgetWithNothingToCloseNothingMoreIsRead) {
  constexpr size_t kBudget = size_t(4) << 20;
  // Far more than the socket buffers on both sides hold.
  const std::string bulk = "\"message\":\"" + std::string(size_t(16) << 20, 'b') + "\"";
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.clientClosed) return;
    if (info.command == "ZQBulk")
      server->sendMessage("ZQBulk", {id, info.request}, 0, bulk);
    else
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "the answer is read later" : "the answer is never read");
    server->setMemoryBudget(kBudget, read ? 600s : 500ms);
    TcpClient reader(port, 4096);
    ASSERT_TRUE(reader.send(httpGet("/VADudEzur/ZQBulk")));
    // Most of its answer stays queued: its page reads nothing yet.
    ASSERT_TRUE(waitFor([&] { return server->memoryHeld() > kBudget; }, 10000));
    TcpClient next(port);
    ASSERT_TRUE(next.send(httpGet("/VADudEzur/ZQGetOS")));
    withClient([&] {
      if (read) {
        EXPECT_TRUE(next.silentFor(300));
        auto reply = reader.readHttpReply(60000);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(*reply == expectedHttp(httpreply::replyText("ZQBulk", 0, bulk)))
            << reply->size();
      }
      auto served = next.readHttpReply(10000);
      ASSERT_TRUE(served);
      EXPECT_EQ(*served, expectedHttp(kGetOsText));
      if (!read) {
        EXPECT_TRUE(reader.waitPeerClosed(10000));
      }
    });
  }
}

TEST_F(ServerTest, RemovingAnEntryMovesTheLastIntoItsPlace) {
  std::vector<std::unique_ptr<TcpClient>> clients;
  withClient([&] {
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<TcpClient>(port));
      clients.back()->send(httpGet("/VADudEzur/ZQGetOS"));
      ASSERT_TRUE(clients.back()->readHttpReply());
    }
  });
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  long a = reqs[0].first, b = reqs[1].first, c = reqs[2].first;
  EXPECT_EQ(server->getClientIndex(a), 0);
  clients[0]->close();
  ASSERT_TRUE(waitFor([&] { return server->getClientIndex(a) == -1; }));
  EXPECT_EQ(server->getClientIndex(c), 0);
  EXPECT_EQ(server->getClientIndex(b), 1);
  EXPECT_EQ(server->getClientKind(b), httpreply::kHttpClient);
  EXPECT_NE(newLog().find("~~~~~~delete client [0]: " + std::to_string(a) + "\n\n"),
            std::string::npos);
}

TEST_F(ServerTest, ConnectionIdsAreNeverReused) {
  withClient([&] {
    for (int i = 0; i < 5; ++i) {
      TcpClient c(port);
      c.send(httpGet("/VADudEzur/ZQGetOS"));
      ASSERT_TRUE(c.readHttpReply());
    }
  });
  std::set<long> ids;
  for (auto& r : requests())
    if (!r.second.clientClosed) ids.insert(r.first);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_GT(*ids.begin(), 0);
}

// A request the parser rejects gets no reply. Over HTTP its connection
// ends, and it takes no entry: with the table full, no client is given up
// for it. A WebSocket stays open and is served on.
TEST_F(ServerTest, RejectedRequestsGetNoReplyAndAreLogged) {
  struct Case {
    const char* sent;
    const char* logLine;
  };
  const Case wsCases[] = {
      {"not json", "resolve websocket payload:json param error\n\n"},
      {R"(["VADudEzur"])", "no match headtag,json param error\n\n"},
      {R"({"VADudEzur":5})", "no match headtag,json param error\n\n"},
  };
  for (const auto& c : wsCases) {
    SCOPED_TRACE(c.sent);
    withClient([&] {
      WsClient ws(port);
      ASSERT_TRUE(ws.handshake());
      ws.sendText(c.sent);
      EXPECT_TRUE(ws.tcp().silentFor(300));
      expectWsGetOsServed(ws);
    });
    EXPECT_NE(newLog().find(c.logLine), std::string::npos);
  }
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }, 10000));

  std::vector<std::unique_ptr<TcpClient>> clients;
  withClient([&] {
    for (int i = 0; i < HTTPServiceThread::kMaxClients; ++i) {
      clients.push_back(std::make_unique<TcpClient>(port));
      expectGetOsServed(*clients.back(), kGetOsText, "Origin: " + kIdleOrigin + "\r\n");
    }
  });
  const size_t closesBefore = closeNotices();
  const Case cases[] = {
      {"/nothing", "no match headtag, json param error\n\n"},
      {"/nothing/ZQGetOS", "no match headtag, json param error\n\n"},
      {"/vadudezur/ZQGetOS", "no match headtag, json param error\n\n"},
      {"/VADudEzur", "UrlPath no match '=', param error\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    withClient([&] {
      TcpClient client(port);
      // What follows it on the connection is not read.
      client.send(requestFrom(c.sent, kNewOrigin) + httpGet("/VADudEzur/ZQGetOS"));
      EXPECT_TRUE(client.waitPeerClosed(10000));
      EXPECT_EQ(client.buffer(), "");
    });
    EXPECT_NE(newLog().find(c.logLine), std::string::npos);
  }
  EXPECT_EQ(closeNotices(), closesBefore);
  EXPECT_EQ(server->clientCount(), HTTPServiceThread::kMaxClients);
  withClient([&] { expectGetOsServed(*clients.front()); });
  for (auto& r : requests())
    EXPECT_TRUE(r.second.command == "ZQGetOS" || r.second.clientClosed) << r.second.command;
}

TEST_F(ServerTest, TheWordWebsocketAnywhereMeansUpgrade) {
  const char* requests[] = {
      "GET /VADudEzur/ZQGetOS?x=websocket HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nX-Note: my websocket\r\n\r\n",
      "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nsec-websocket-version: 13\r\n\r\n",
      "POST /VADudEzur/ZQGetOS HTTP/1.1\r\nContent-Length: 9\r\n\r\nwebsocket",
  };
  for (const char* req : requests) {
    SCOPED_TRACE(req);
    withClient([&] {
      TcpClient c(port);
      c.send(req);
      // Not a usable handshake: refused, never dispatched, never our reply.
      EXPECT_TRUE(c.waitPeerClosed(2000));
      EXPECT_EQ(c.buffer().find("VADudEzur"), std::string::npos);
      // The refusal names no server software.
      EXPECT_EQ(c.buffer().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.buffer();
      const auto head = c.buffer().substr(0, c.buffer().find("\r\n\r\n") + 2);
      EXPECT_EQ(head.find("\r\nServer:"), std::string::npos) << head;
    });
  }
  EXPECT_EQ(closeNotices(), commands().size());  // nothing but notices of closed clients
  EXPECT_EQ(countOf(newLog(), "\n\t\t\t\t websocket\n"), 4u);
}

TEST_F(ServerTest, TheHandshakeAnswerHasNoExtraHeaders) {
  withClient([&] {
    WsClient ws(port);
    ws.tcp().send(upgradeFrom(kNewOrigin));
    auto head = ws.tcp().readHead(10000);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // What follows the handshake passes untouched.
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    auto f = ws.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kGetOsText);
  });
}

TEST_F(ServerTest, WebSocketRepliesAreSingleUnwrappedFrames) {
  const std::string big(400 * 1024, 'x');
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.command == "ZQGetOS")
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
    else if (info.command == "ZQBig")
      server->sendMessage("ZQBig", {id, info.request}, 0, "\"message\":\"" + big + "\"");
  };
  withClient([&] {
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake("/"));
    ws.sendText(R"({"VADudEzur":"ZQGetOS","callback":"cb1"})");
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, kGetOsText);

    ws.sendText(R"({"VADudEzur":"ZQBig"})");
    f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, httpreply::replyText("ZQBig", 0, "\"message\":\"" + big + "\""));
  });
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.callback, "cb1");
  long id = reqs[0].first;
  EXPECT_TRUE(waitFor([&] { return server->getClientKind(id) == 0; }));  // gone once closed
}

TEST_F(ServerTest, AClosedClientReachesTheDispatcherAsClose) {
  long wsId = 0;
  withClient([&] {
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    ASSERT_TRUE(ws.readFrame());
    ws.sendClose();
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
  });
  ASSERT_TRUE(waitFor([&] { return commands().size() == 2; }));
  auto reqs = requests();
  wsId = reqs[0].first;
  EXPECT_EQ(reqs[1].first, wsId);
  EXPECT_TRUE(reqs[1].second.clientClosed);
  EXPECT_TRUE(reqs[1].second.command.empty());
  EXPECT_TRUE(reqs[1].second.callback.empty());
  EXPECT_FALSE(reqs[1].second.signParam.isValid());
  EXPECT_EQ(server->getClientIndex(wsId), -1);
  server->sendMessage("ZQGetOS", {wsId, reqs[0].second.request}, 0,
                      "\"message\":\"late\"");  // dropped quietly

  // An HTTP client that goes away is announced the same way. A page's own
  // command "close", over either transport, is a command like any other and
  // never the notice.
  withClient([&] {
    TcpClient c(port);
    c.send(httpGet("/VADudEzur/close"));
    auto reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              expectedHttp(R"({"VADudEzur":"close","msgID":"-1","message":"no function"})"));
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    ws.sendText(R"({"VADudEzur":"close"})");
    ASSERT_TRUE(ws.readFrame());
  });
  ASSERT_TRUE(waitFor([&] { return commands().size() == 6; }));
  reqs = requests();
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(reqs[i].second.command, "close") << i;
    EXPECT_FALSE(reqs[i].second.clientClosed) << i;
  }
  EXPECT_TRUE(reqs[4].second.clientClosed);
  EXPECT_TRUE(reqs[5].second.clientClosed);
  EXPECT_EQ(closeNotices(), 3u);
  EXPECT_NE(newLog().find("http close\n"), std::string::npos);
}

TEST_F(ServerTest, AnHttpConnectionThatUpgradesBecomesAWebSocketClient) {
  withClient([&] {
    WsClient ws(port);
    ws.tcp().send(httpGet("/VADudEzur/ZQGetOS?callback=cb"));
    auto reply = ws.tcp().readHttpReply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(ws.handshake());
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kGetOsText);  // a frame, and no callback any more
  });
}

// An upgrade sent in the same write as the request before it: the
// WebSocket starts once that request is answered, and the HTTP stage's read,
// still pending then, never runs on the WebSocket.
TEST_F(ServerTest, AnUpgradeSentWithTheRequestBeforeItBecomesAWebSocket) {
  const std::string preflight =
      "OPTIONS /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: x\r\n"
      "Access-Control-Request-Method: GET\r\n\r\n";
  const std::string preflightAnswer =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string firstAnswer;
    bool thenFrame;  // a command over the WebSocket, else its close
  };
  const Case cases[] = {
      {"preflight, then a frame", preflight, preflightAnswer, true},
      {"preflight, then a close", preflight, preflightAnswer, false},
      {"command, then a frame", httpGet("/VADudEzur/ZQGetOS"), expectedHttp(kGetOsText), true},
      {"command, then a close", httpGet("/VADudEzur/ZQGetOS"), expectedHttp(kGetOsText), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withClient([&] {
      WsClient ws(port);
      ASSERT_TRUE(ws.tcp().send(c.first + upgradeRequest("/")));
      auto answer = ws.tcp().readHttpReply(10000);
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, c.firstAnswer);
      auto head = ws.tcp().readHead(10000);
      ASSERT_TRUE(head);
      ASSERT_EQ(head->rfind("HTTP/1.1 101", 0), 0u) << *head;
      if (c.thenFrame) {
        expectWsGetOsServed(ws);
      } else {
        ASSERT_TRUE(ws.sendClose());
        auto f = ws.readFrame(10000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 8);
        EXPECT_TRUE(ws.tcp().waitPeerClosed(10000));
      }
      TcpClient next(port);
      expectGetOsServed(next);
    });
  }
  // Each upgrade was handed on once.
  EXPECT_EQ(countOf(newLog(), "\n\t\t\t\t websocket\n"), std::size(cases));
}

TEST_F(ServerTest, PreflightIsAnsweredAndNotDispatched) {
  withClient([&] {
    TcpClient c(port);
    c.send(
        "OPTIONS /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\nOrigin: http://page\r\n"
        "Access-Control-Request-Method: GET\r\n\r\n");
    auto reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin:* \r\n"
              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 0\r\n\r\n");
    // A fetch with a JSON body or its own headers asks for them first.
    c.send(
        "OPTIONS /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: h\r\nOrigin: http://page\r\n"
        "Access-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: content-type,x-trace\r\n\r\n");
    reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin:* \r\n"
              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n"
              "Access-Control-Allow-Headers: content-type, x-trace\r\n"
              "Content-Length: 0\r\n\r\n");
  });
  EXPECT_TRUE(commands().empty());
}

TEST_F(ServerTest, ParametersTravelWithTheirRequest) {
  withClient([&] {
    TcpClient c(port);
    c.send(httpGet("/VADudEzur/ZQInitialize?nWidth=640&title=a%20b"));
    ASSERT_TRUE(c.readHttpReply());
    c.send(httpGet("/VADudEzur/ZQGetOS?nWidth=1"));
    ASSERT_TRUE(c.readHttpReply());
  });
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  auto first = reqs[0].second.signParam.value<SignDataParam>();
  EXPECT_EQ(first.nWidth, 640);
  EXPECT_EQ(first.title, "a b");
  QVariant newest;
  server->getParam(newest);
  EXPECT_EQ(newest.value<HttpDataInfo>().command, "ZQGetOS");
}

TEST_F(ServerTest, EachRequestCarriesItsOrigin) {
  const char* sent[] = {
      "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nOrigin: http://a.example:8000\r\n"
      "Referer: http://b.example/\r\n\r\n",
      "GET /VADudEzur/ZQGetOS?callback=cb HTTP/1.1\r\nReferer: http://b.example:81/p?q\r\n\r\n",
      "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  withClient([&] {
    TcpClient c(port);  // one keep-alive connection: the origin is per request
    for (const char* req : sent) {
      c.send(req);
      ASSERT_TRUE(c.readHttpReply());
    }
    WsClient ws(port);
    ws.tcp().send(upgradeFrom("http://c.example"));
    ASSERT_TRUE(ws.tcp().readHead(5000));
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    ASSERT_TRUE(ws.readFrame());
  });
  std::vector<std::string> origins;
  for (auto& r : requests())
    if (!r.second.clientClosed) origins.push_back(r.second.origin);
  EXPECT_EQ(origins, (std::vector<std::string>{"http://a.example:8000", "http://b.example:81",
                                               "none", "http://c.example"}));
}

// A request that names no page but carries a browser's Fetch Metadata is a
// page of its own connection: one keep-alive connection keeps one origin, the
// next connection gets another, and a native client stays "none".
TEST_F(ServerTest, FetchMetadataWithoutOriginIsAPageOfItsConnection) {
  const std::string get = "GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: 127.0.0.1:29999\r\n";
  withClient([&] {
    TcpClient first(port);
    for (const char* headers : {"Sec-Fetch-Site: cross-site\r\n", "sec-fetch-mode: no-cors\r\n",
                                "Sec-Fetch-Dest: script\r\n", ""}) {
      first.send(get + headers + "\r\n");
      ASSERT_TRUE(first.readHttpReply());
    }
    TcpClient second(port);
    second.send(get + "Sec-Fetch-Dest: script\r\n\r\n");
    ASSERT_TRUE(second.readHttpReply());
    WsClient ws(port);
    ws.tcp().send(upgradeRequest("/", "Sec-Fetch-Mode: websocket\r\n"));
    ASSERT_TRUE(ws.tcp().readHead(5000));
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    ASSERT_TRUE(ws.readFrame());
  });
  std::vector<std::pair<long, std::string>> seen;
  for (auto& r : requests())
    if (!r.second.clientClosed) seen.emplace_back(r.first, r.second.origin);
  ASSERT_EQ(seen.size(), 6u);
  const auto pageOf = [](long id) { return "sec-fetch:" + std::to_string(id); };
  const long firstId = seen[0].first, secondId = seen[4].first, wsId = seen[5].first;
  EXPECT_NE(firstId, secondId);
  EXPECT_NE(secondId, wsId);
  EXPECT_EQ(seen, (std::vector<std::pair<long, std::string>>{{firstId, pageOf(firstId)},
                                                             {firstId, pageOf(firstId)},
                                                             {firstId, pageOf(firstId)},
                                                             {firstId, "none"},
                                                             {secondId, pageOf(secondId)},
                                                             {wsId, pageOf(wsId)}}));
}

TEST_F(ServerTest, PenDataAndImagesStayOutOfTheLog) {
  const std::string secret = "PENDATA1234567890";
  const std::string image = "data:image/png;base64," + std::string(400, 'Q');
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.command == "ZQLoadSignSourceData")
      server->sendMessage("ZQGetSignSourceData", {id, info.request}, 0,
                          "\"message\":\"success\",\"data\":{\"sourceData\":\"" + secret + "\"}\n");
    else if (info.command == "ZQGetSign")
      server->sendMessage("ZQGetSign", {id, info.request}, 0, "\"message\":\"" + image + "\"");
  };
  withClient([&] {
    WsClient ws(port);
    ASSERT_TRUE(ws.handshake());
    ws.sendText(R"({"VADudEzur":"ZQLoadSignSourceData","sourceData":")" + secret + "\"}");
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_NE(f->payload.find(secret), std::string::npos);
    // The same with its keys spelt in escapes, and pen data riding on
    // another command: neither spelling nor command lets it into the log.
    for (const std::string& text :
         {R"({"VADudEzur":"ZQLoadSignSourceData","d\u0061ta":{"s\u006furceData":")" + secret +
              "\"}}",
          R"({"VADudEzur":"ZQInitialize","s\u006furceData":")" + secret + "\"}"}) {
      ws.sendText(text);
      if (text.find("ZQLoad") != std::string::npos) {
        ASSERT_TRUE(ws.readFrame());
      }
    }
    ws.sendText(R"({"VADudEzur":"ZQGetSign"})");
    f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_NE(f->payload.find(image), std::string::npos);
  });
  auto log = newLog();
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("QQQQ"), std::string::npos);
  EXPECT_NE(log.find(" {\"VADudEzur\":\"ZQGetSign\"}\n\n"), std::string::npos);
  EXPECT_NE(log.find(" {\"VADudEzur\":\"ZQGetSignSourceData\"} "), std::string::npos);
}

TEST_F(ServerTest, PercentSignsReachTheClientUnchanged) {
  respond = [&](long id, const HttpDataInfo& info) {
    server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"100%s %d %n\"");
  };
  withClient([&] {
    TcpClient c(port);
    c.send(httpGet("/VADudEzur/ZQGetOS"));
    auto reply = c.readHttpReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              expectedHttp(R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"100%s %d %n"})"));
  });
}

TEST_F(ServerTest, BadClientsDoNotDisturbOthers) {
  withClient([&] {
    TcpClient garbage(port);
    std::string junk;
    for (int i = 0; i < 4096; ++i) junk += char((i * 7919) & 0xFF);
    garbage.send(junk);
    EXPECT_TRUE(garbage.waitPeerClosed(3000));

    TcpClient half(port);
    half.send("GET /VADudEzur/ZQGetOS HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part");

    TcpClient huge(port);
    huge.send("GET /VADudEzur/ZQGetOS HTTP/1.1\r\nX-Big: ");
    huge.send(std::string(HTTPServiceThread::kMaxRequestBytes + 1024, 'a'));
    EXPECT_TRUE(huge.waitPeerClosed(5000));

    WsClient hugeWs(port);
    ASSERT_TRUE(hugeWs.handshake());
    hugeWs.sendText(std::string(HTTPServiceThread::kMaxRequestBytes + 1024, 'a'));
    // A message over the limit is refused the WebSocket way: a close frame
    // with code 1009 (too big), then the connection ends. No reply frame.
    EXPECT_TRUE(hugeWs.tcp().waitPeerClosed(5000));
    const auto closing = hugeWs.readFrame(0);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, 0x8);
    EXPECT_EQ(closing->payload.substr(0, 2), std::string("\x03\xF1", 2));
    EXPECT_FALSE(hugeWs.readFrame(0));

    WsClient deepWs(port);
    ASSERT_TRUE(deepWs.handshake());
    deepWs.sendText(std::string(5000, '['));
    deepWs.sendText(R"({"VADudEzur":"ZQGetOS"})");
    auto deepReply = deepWs.readFrame();
    ASSERT_TRUE(deepReply);
    EXPECT_EQ(deepReply->payload, kGetOsText);

    // A long but acceptable request is handled in full.
    TcpClient longOne(port);
    longOne.send(httpGet("/VADudEzur/ZQGetOS?title=" + std::string(100000, 't')));
    EXPECT_TRUE(longOne.readHttpReply());

    TcpClient good(port);
    expectGetOsServed(good);
    half.close();
  });
}

TEST_F(ServerTest, AClientThatVanishesMidReplyDoesNotStopTheService) {
  const std::string big(2 * 1024 * 1024, 'z');
  respond = [&](long id, const HttpDataInfo& info) {
    if (info.command == "ZQBig")
      server->sendMessage("ZQBig", {id, info.request}, 0, "\"message\":\"" + big + "\"");
    else if (info.command == "ZQGetOS")
      server->sendMessage("ZQGetOS", {id, info.request}, 0, "\"message\":\"os:linux\"");
  };
  for (int round = 0; round < 3; ++round) {
    withClient([&] {
      TcpClient leaving(port);
      leaving.send(httpGet("/VADudEzur/ZQBig"));
      leaving.fill(2000);
      leaving.abort();
    });
  }
  withClient([&] {
    TcpClient good(port);
    expectGetOsServed(good);
  });
}

// Takes every descriptor number the process may still open, with the soft
// limit lowered to just above the highest in use; gives them back (and the
// limit) when it ends, also when a check fails on the way.
class DescriptorFamine {
 public:
  DescriptorFamine() {
    getrlimit(RLIMIT_NOFILE, &m_saved);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      closedir(d);
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    m_taken.push_back(base);
    rlimit low = m_saved;
    low.rlim_cur = rlim_t(std::max(highest, base) + 2);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    m_lowered = true;
    for (int fd; (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) m_taken.push_back(fd);
    m_starved = errno == EMFILE;
  }
  ~DescriptorFamine() { end(); }

  bool starved() const { return m_starved; }
  // Frees one number for the caller's next descriptor.
  void spareOne() {
    ::close(m_taken.back());
    m_taken.pop_back();
  }
  void end() {
    for (int fd : m_taken) ::close(fd);
    m_taken.clear();
    if (m_lowered) setrlimit(RLIMIT_NOFILE, &m_saved);
    m_lowered = false;
  }

 private:
  rlimit m_saved{};
  std::vector<int> m_taken;
  bool m_lowered = false;
  bool m_starved = false;
};

TEST_F(ServerTest, TheListenerServesAgainOnceDescriptorsAreFree) {
  // A client entered beforehand: once it is answered, the server thread has
  // also seen the connection that reached the listener before it asked.
  TcpClient witness(port);
  withClient([&] { expectGetOsServed(witness); });

  DescriptorFamine famine;
  ASSERT_TRUE(famine.starved());
  famine.spareOne();
  // The kernel completes the connection; the server has no descriptor left
  // to accept it with.
  TcpClient starved(port);
  ASSERT_TRUE(starved.connected());
  ASSERT_TRUE(starved.send(httpGet("/VADudEzur/ZQGetOS")));
  withClient([&] { expectGetOsServed(witness); });

  famine.end();
  withClient([&] {
    auto reply = starved.readHttpReply(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expectedHttp(kGetOsText));
    TcpClient later(port);
    expectGetOsServed(later);
  });
}

TEST(ServerListen, APortThatIsTakenFailsThreeTimes) {
  HTTPServiceThread first(0);
  first.start();
  for (int i = 0; i < 200 && !first.isListening(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first.isListening());

  ASSERT_FIXED_FILE(kServiceLogPath);
  struct stat st {};
  off_t start = stat(kServiceLogPath, &st) == 0 ? st.st_size : 0;
  HTTPServiceThread second(first.listeningPort());
  second.start();
  ASSERT_TRUE(second.wait(5000));
  EXPECT_FALSE(second.isListening());
  std::ifstream in(kServiceLogPath, std::ios::binary);
  in.seekg(start);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(countOf(log, " Failed to create listen event for http message\n"), 3u);
  first.quitThread();
  EXPECT_TRUE(first.wait(2000));
}

}  // namespace
