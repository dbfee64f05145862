// One connection of the web server (see clientsession.h).
#include "clientsession.h"

#include "httpservice.h"
#include "servicelog.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace {

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

void FrameWatch::take(const unsigned char* bytes, std::size_t n, time_point now) {
  while (n > 0) {
    if (m_inPayload) {
      const std::size_t k = std::size_t(std::min<std::uint64_t>(n, m_payloadLeft));
      m_payloadLeft -= k;
      bytes += k;
      n -= k;
      if (m_payloadLeft == 0) frameDone();
      continue;
    }
    if (m_headHave == 0 && !m_since) m_since = now;
    m_head[m_headHave++] = *bytes++;
    --n;
    if (m_headHave == 2) {
      // Length field of 7 bits, or 16 or 64 behind it; a mask key behind that.
      const unsigned len7 = m_head[1] & 0x7F;
      m_headNeed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((m_head[1] & 0x80) ? 4 : 0);
    }
    if (m_headHave < 2 || m_headHave < m_headNeed) continue;
    const unsigned len7 = m_head[1] & 0x7F;
    std::uint64_t length = len7;
    if (len7 >= 126) {
      const std::size_t fieldBytes = len7 == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < fieldBytes; ++i) length = (length << 8) | m_head[2 + i];
    }
    m_control = (m_head[0] & 0x08) != 0;
    m_final = (m_head[0] & 0x80) != 0;
    if (!m_control) m_messageOpen = true;
    m_headHave = 0;
    m_headNeed = 2;
    m_payloadLeft = length;
    m_inPayload = true;
    if (length == 0) frameDone();
  }
}

void FrameWatch::frameDone() {
  m_inPayload = false;
  if (!m_control && m_final) m_messageOpen = false;
  if (!m_messageOpen) m_since.reset();
}

bool ClientSession::answer(std::uint64_t n, std::string bytes) {
  if (m_closed || m_closing || m_ws || n == 0 || n != m_awaiting) return false;
  m_awaiting = 0;
  // Given up, it is settled anew once answered: kept for this answer, it
  // may be held by nothing now.
  m_kept = false;
  queue(std::move(bytes));
  // Not from inside the reply writer: the next request may be handed on
  // and make room in the table, which writes replies itself.
  asio::post(m_owner.m_io, [self = shared_from_this()] {
    self->guarded([&] {
      if (self->m_leaving)
        self->m_owner.settleGivenUp(*self);
      else
        self->parseBuffered();
    });
  });
  return true;
}

void ClientSession::handled(std::uint64_t n, bool owed) {
  if (m_closed || n != m_atDispatcher) return;
  m_atDispatcher = 0;
  if (owed) m_replyTarget = true;
  if (!m_ws && n == m_awaiting && !owed) {
    noAnswerComing();
    return;
  }
  if (!m_ws && n == m_awaiting && m_peerDone) {
    // A request that waits for the signing's end, from a page that has
    // gone: it leaves the waiters now rather than hold the signing.
    finish();
    return;
  }
  if (m_leaving)
    m_owner.settleGivenUp(*this);
  else if (m_ws && m_handshakeDone)
    maybeReadMessage();
}

void ClientSession::noAnswerComing() {
  if (m_closed || m_closing || m_awaiting == 0) return;
  WriteLog(formatted("request %llu of client %ld gets no answer, connection closed",
                     static_cast<unsigned long long>(m_awaiting), m_id),
           0);
  closeWhenSent();
}

bool ClientSession::quiet() {
  // Nothing under way that closing it would cut, and no request arriving.
  if (m_ws || m_upgradePending || !closableForBudget() || m_requestSince || m_buffer.size() > 0)
    return false;
  beast::error_code ec;
  return m_socket.available(ec) == 0 && !ec;
}

void ClientSession::leave() {
  m_leaving = true;
  m_kept = false;
  m_owner.settleGivenUp(*this);
}

void ClientSession::stay() {
  m_kept = true;
  if (m_ws) {
    if (m_handshakeDone) maybeReadMessage();
  } else if (!m_upgradePending) {
    parseBuffered();
  }
}

void ClientSession::sendHttp(std::string bytes) {
  if (m_closed || m_closing || m_ws || m_upgradePending) return;
  queue(std::move(bytes));
}

void ClientSession::sendHttpAndClose(std::string bytes) {
  if (m_closed || m_closing || m_ws || m_upgradePending) return;
  m_closing = true;
  queue(std::move(bytes));
}

void ClientSession::sendText(std::string text) {
  if (m_closed || m_closing || !m_ws || !m_handshakeDone) return;
  queue(std::move(text));
}

void ClientSession::closeWhenSent() {
  if (m_closed) return;
  m_closing = true;
  if (!m_writing) finish();
}

void ClientSession::closeWithTryAgainLater() {
  if (m_closed || m_closeFrameDue || m_closeSent) return;
  // Still HTTP, or not yet switched: there is no frame to send.
  if (!m_ws) {
    closeWhenSent();
    return;
  }
  m_closing = true;
  // A message it was sending is dropped (a pending read still fills the
  // buffer; its completion drops what it brought).
  if (!m_reading) {
    m_buffer.consume(m_buffer.size());
    m_buffer.shrink_to_fit();
  }
  updateHeldBytes();
  m_closeFrameDue = true;
  // One write at a time: the answers already queued go out first (onWrite),
  // and a 101 still on its way first ends the handshake (onHandshake).
  if (m_handshakeDone && !m_writing) sendCloseFrame();
}

void ClientSession::upgrade() {
  m_upgradePending = true;
  beginHandshake();
}

void ClientSession::beginHandshake() {
  if (m_closed || m_closing || m_ws) return;
  // The HTTP stage's last answer goes out first (onWrite comes back here).
  if (m_writing) return;
  // A read of the HTTP stage still pending would complete on the WebSocket:
  // it is cancelled, and its completion (onRead) starts the handshake. It is
  // never waited for, as a client waiting for its 101 sends nothing more.
  if (m_reading) {
    beast::error_code ignored;
    m_socket.cancel(ignored);
    return;
  }
  startHandshake();
}

bool ClientSession::ended(beast::error_code ec) {
  if (ec && !m_closed) finish();
  return m_closed;
}

void ClientSession::refuse(const char* why) {
  if (m_closed) return;
  WriteLog(std::string("request refused, connection closed: ") + why, 0);
  finish();
}

void ClientSession::queue(std::string bytes) {
  m_queuedAnswer += bytes.size();
  m_owner.heldBytesChanged(std::int64_t(bytes.size()));
  m_out.push_back(std::move(bytes));
  if (m_replyTarget) m_owedAnswers = m_out.size();
  if (!m_writing) writeNext();
}

void ClientSession::readRequest() {
  newParser();
  parseBuffered();
}

void ClientSession::newParser() {
  m_parsed = 0;
  m_parser.emplace();
  m_parser->header_limit(HTTPServiceThread::kMaxRequestBytes);
  m_parser->body_limit(HTTPServiceThread::kMaxRequestBytes);
}

void ClientSession::parseBuffered() {
  for (;;) {
    updateHeldBytes();
    if (m_closed || m_closing || m_upgradePending) return;
    if (m_awaiting != 0 || m_writing || heldBack()) {
      if (m_buffer.size() < kMaxHeldBytes) readSome();
      return;
    }
    // The request's clock runs from its first byte, or from now when its
    // bytes came while the last one was with the dispatcher or its answer
    // was being written: those were held, not awaited.
    if (!m_requestSince && (m_buffer.size() > 0 || m_parser->got_some()))
      m_requestSince = std::chrono::steady_clock::now();
    if (m_parser->is_done()) {
      if (!onRequest()) return;
      newParser();
      continue;
    }
    if (m_buffer.size() == 0) {
      needMore();
      return;
    }
    beast::error_code ec;
    const std::size_t used = m_parser->put(m_buffer.data(), ec);
    m_buffer.consume(used);
    m_parsed += used;
    // A long request's room is given back once it has been parsed.
    if (m_buffer.size() == 0 && m_buffer.capacity() > kMaxHeldBytes) m_buffer.shrink_to_fit();
    if (ec == http::error::need_more || (!ec && used == 0 && !m_parser->is_done())) {
      updateHeldBytes();
      needMore();
      return;
    }
    if (ec) {
      finish();
      return;
    }
  }
}

void ClientSession::needMore() {
  if (!m_peerDone) {
    readSome();
    return;
  }
  // Everything that arrived whole has been answered: a request cut off by
  // the end of stream gets no reply.
  finish();
}

void ClientSession::readSome() {
  if (m_reading || m_upgradePending || m_peerDone || m_closed) return;
  if (!mayRead()) return;
  m_reading = true;
  m_socket.async_read_some(asio::buffer(m_readBuffer),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->guarded([&] { self->onRead(ec, n); });
                           });
}

void ClientSession::onRead(beast::error_code ec, std::size_t n) {
  m_reading = false;
  if (m_upgradePending) {
    // The cancelled read of the HTTP stage: it touches no HTTP state. What
    // it brought was sent before the 101, like the bytes held behind the
    // upgrade, and is dropped with them.
    if (m_closed || m_closing || m_ws) return;
    if (ec && ec != asio::error::operation_aborted) {
      finish();
      return;
    }
    startHandshake();
    return;
  }
  if (m_closed) return;
  if (n > 0) {
    m_lastTraffic = std::chrono::steady_clock::now();
    // A connection on its way out hands nothing more on.
    if (!m_closing && !takeRead(n)) return;
  }
  if (ec == asio::error::eof) {
    onPeerDone();
    return;
  }
  if (ended(ec)) return;
  parseBuffered();
}

bool ClientSession::takeRead(std::size_t n) {
  if (!m_owner.makeRoomFor(this, n)) return false;
  m_buffer.commit(asio::buffer_copy(m_buffer.prepare(n), asio::buffer(m_readBuffer.data(), n)));
  updateHeldBytes();
  return true;
}

void ClientSession::onPeerDone() {
  m_peerDone = true;
  if (m_closed || m_closing) return;
  // A request that waits for the signing's end leaves the waiters with its
  // page, as when the page closes its connection whole.
  if (m_awaiting != 0 && m_atDispatcher != m_awaiting && m_owner.isOwed(m_id, m_awaiting)) {
    finish();
    return;
  }
  parseBuffered();
}

bool ClientSession::onRequest() {
  m_requestSince.reset();
  const auto& req = m_parser->get();
  bool hasVersion = req.find("Sec-WebSocket-Version") != req.end();
  // The request as received, piece by piece: the separators between the
  // pieces cannot be part of the word looked for.
  bool wanted = httpreply::wantsWebSocket(hasVersion, sv(req.method_string())) ||
                httpreply::wantsWebSocket(false, sv(req.target())) ||
                httpreply::wantsWebSocket(false, req.body());
  for (auto field = req.begin(); !wanted && field != req.end(); ++field)
    wanted = httpreply::wantsWebSocket(false, sv(field->name_string())) ||
             httpreply::wantsWebSocket(false, sv(field->value()));
  auto header = [&req](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return sv(it->value());
  };
  // Sent by browsers only, and no page can take them out.
  const bool fetchMetadata = req.find("Sec-Fetch-Site") != req.end() ||
                             req.find("Sec-Fetch-Mode") != req.end() ||
                             req.find("Sec-Fetch-Dest") != req.end();
  m_origin = httpreply::requestOrigin(header(http::field::origin), header(http::field::referer),
                                      fetchMetadata, m_id);
  std::string requestedHeaders(
      header(http::field::access_control_request_headers).value_or(std::string_view()));
  m_awaiting =
      m_owner.onHttpRequest(*this, std::string(sv(req.method_string())),
                            std::string(sv(req.target())), wanted, m_origin, requestedHeaders);
  if (m_awaiting != 0) m_atDispatcher = m_awaiting;
  return !wanted && !m_closed && !m_closing;
}

void ClientSession::startHandshake() {
  m_ws.emplace(std::move(m_socket));
  m_ws->auto_fragment(false);  // one reply, one frame
  m_ws->read_message_max(HTTPServiceThread::kMaxRequestBytes);
  m_ws->text(true);
  m_ws->control_callback([this](websocket::frame_type, beast::string_view) {
    m_lastTraffic = std::chrono::steady_clock::now();
    if (!m_closing && !m_leaving) m_owner.onWebSocketReady(m_id, m_origin);
  });
  m_buffer.consume(m_buffer.size());
  updateHeldBytes();
  m_ws->async_accept(m_parser->get(), [self = shared_from_this()](beast::error_code ec) {
    self->guarded([&] { self->onHandshake(ec); });
  });
}

void ClientSession::onHandshake(beast::error_code ec) {
  if (ended(ec)) return;
  m_handshakeDone = true;
  m_parser.reset();
  m_parsed = 0;
  updateHeldBytes();
  if (m_closeFrameDue) {
    sendCloseFrame();
    return;
  }
  if (!m_owner.onWebSocketReady(m_id, m_origin)) {
    refuseWebSocket();
    return;
  }
  maybeReadMessage();
}

void ClientSession::refuseWebSocket() {
  m_closing = true;
  sendCloseFrame();
}

void ClientSession::sendCloseFrame() {
  m_closeFrameDue = false;
  if (!m_ws->is_open()) {
    // The page's own close frame came first and is being answered by the
    // pending read, whose completion ends the session; or the stream failed.
    if (!m_reading) finish();
    return;
  }
  m_closeSent = std::chrono::steady_clock::now();
  // Answered by the page's close frame or its end of stream: closing the
  // socket at once could reset the connection, and the page's system would
  // then drop the frame before the page reads it.
  m_ws->async_close(
      websocket::close_reason(websocket::close_code::try_again_later),
      [self = shared_from_this()](beast::error_code) { self->guarded([&] { self->finish(); }); });
}

void ClientSession::endWhenWritten() {
  if (m_closeFrameDue)
    sendCloseFrame();
  else
    finish();
}

std::optional<std::chrono::steady_clock::time_point> ClientSession::messageSince() const {
  // A page that does not answer the close frame is let go after the limit,
  // whether it has an entry or not.
  if (m_closeSent) return m_closeSent;
  // A message counts only while it is awaited: bytes of the next one that
  // came with the last were held while that was with the dispatcher or its
  // answers were written, and its clock starts when the read does.
  if (!m_reading || m_closing || !m_handshakeDone) return std::nullopt;
  const auto since = m_ws->next_layer().frames().openSince();
  if (!since) return std::nullopt;
  return std::max(*since, m_messageReadSince);
}

void ClientSession::maybeReadMessage() {
  if (m_closed || m_closing || m_reading || m_atDispatcher != 0 || m_writing || !m_out.empty() ||
      heldBack())
    return;
  // The next message's clock starts here: bytes of it that came with the
  // last were held while that one was with the dispatcher.
  m_messageReadSince = std::chrono::steady_clock::now();
  readMessage();
}

void ClientSession::readMessage() {
  if (m_closed || m_closing || m_reading) return;
  if (!mayRead()) return;
  m_reading = true;
  // In pieces, so that the budget sees a long message as it arrives.
  m_ws->async_read_some(m_buffer, kReadChunk,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->guarded([&] { self->onMessage(ec); });
                        });
}

void ClientSession::onMessage(beast::error_code ec) {
  m_reading = false;
  if (ended(ec)) return;
  if (m_closing) {
    // Closed while the piece was read: the message is dropped.
    m_buffer.consume(m_buffer.size());
    m_buffer.shrink_to_fit();
    updateHeldBytes();
    return;
  }
  m_lastTraffic = std::chrono::steady_clock::now();
  // What the piece brought is counted once there is room for it.
  const std::size_t arrived = m_buffer.size() - std::min(m_buffer.size(), m_heldRequest);
  if (!m_owner.makeRoomFor(this, arrived)) return;
  updateHeldBytes();
  if (!m_ws->is_message_done()) {
    readMessage();
    return;
  }
  std::string text = beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  if (m_buffer.capacity() > kMaxHeldBytes) m_buffer.shrink_to_fit();
  updateHeldBytes();
  // A WebSocket's messages speak for the page that opened it.
  m_atDispatcher = m_owner.onWebSocketMessage(m_id, text, m_origin);
  maybeReadMessage();
}

void ClientSession::writeNext() {
  m_writing = true;
  m_answerProgress = std::chrono::steady_clock::now();
  auto handler = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded([&] { self->onWrite(ec, n); });
  };
  const std::string& answer = m_out.front();
  if (m_ws) {
    m_ws->async_write(asio::buffer(answer), std::move(handler));
    return;
  }
  const std::size_t piece = std::min(kWriteChunk, answer.size() - m_outWritten);
  asio::async_write(m_socket, asio::buffer(answer.data() + m_outWritten, piece),
                    std::move(handler));
}

void ClientSession::onWrite(beast::error_code ec, std::size_t n) {
  m_writing = false;
  if (ended(ec)) return;
  m_lastTraffic = std::chrono::steady_clock::now();
  if (!m_ws) {
    m_outWritten += n;
    answerBytesWritten(n);
    if (m_outWritten < m_out.front().size()) {
      writeNext();
      return;
    }
    m_outWritten = 0;
  } else {
    answerBytesWritten(m_out.front().size());
  }
  m_out.pop_front();
  if (m_owedAnswers > 0) --m_owedAnswers;
  if (!m_out.empty())
    writeNext();
  else if (m_closing)
    endWhenWritten();
  else if (m_upgradePending && !m_ws)
    beginHandshake();
  else if (m_ws && m_handshakeDone)
    maybeReadMessage();
  else if (!m_ws && !m_upgradePending)
    parseBuffered();
}

// ---- memory held, for the server's budget

void ClientSession::updateHeldBytes() {
  const std::size_t held = m_closed || m_closing ? 0 : m_buffer.size() + m_parsed;
  if (held == m_heldRequest) return;
  m_owner.heldBytesChanged(std::int64_t(held) - std::int64_t(m_heldRequest));
  m_heldRequest = held;
}

void ClientSession::answerBytesWritten(std::size_t n) {
  n = std::min(n, m_queuedAnswer);
  m_queuedAnswer -= n;
  m_owner.heldBytesChanged(-std::int64_t(n));
}

bool ClientSession::closableForBudget() const {
  // An upgrade whose handshake is under way has its answer, the 101, leaving.
  const bool handshaking = m_upgradePending && !m_handshakeDone;
  return !m_closed && !m_closing && !handshaking && m_atDispatcher == 0 && m_awaiting == 0 &&
         !m_writing && m_out.empty();
}

std::optional<std::chrono::steady_clock::time_point> ClientSession::answerStuckSince() const {
  if (m_closed || !m_writing || m_owedAnswers > 0 || m_atDispatcher != 0) return std::nullopt;
  return m_answerProgress;
}

void ClientSession::closeForBudget() {
  if (m_closed) return;
  WriteLog(formatted("client %ld closed, over the memory budget", m_id), 0);
  if (m_ws && m_handshakeDone && !m_closing) {
    // Told to come back later; it hears nothing more meanwhile, and the
    // dispatcher hears now that it is gone.
    m_owner.releaseClient(m_id);
    closeWithTryAgainLater();
    return;
  }
  finish();
}

bool ClientSession::mayRead() {
  if (!m_owner.overBudget()) return true;
  if (!m_readPaused) {
    m_readPaused = true;
    m_owner.pauseReading(shared_from_this());
  }
  return false;
}

void ClientSession::resumeReading() {
  m_readPaused = false;
  guarded([&] {
    if (m_closed || m_closing) return;
    if (m_ws) {
      if (!m_handshakeDone) return;
      if (m_ws->is_message_done())
        maybeReadMessage();
      else
        readMessage();
    } else if (!m_upgradePending) {
      parseBuffered();
    }
  });
}

void ClientSession::finish() {
  if (m_closed) return;
  m_closed = true;
  updateHeldBytes();
  answerBytesWritten(m_queuedAnswer);
  beast::error_code ignored;
  tcp::socket& sock = m_ws ? m_ws->next_layer().socket() : m_socket;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  m_owner.onSessionClosed(m_id);
}
