// One connection of the web server (see clientsession.h).
#include "clientsession.h"

#include "httpservice.h"
#include "servicelog.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>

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
  if (!m_ws && n == m_awaiting && !owed) {
    noAnswerComing();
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
  if (m_closed || m_closing || m_ws || m_upgradePending || m_writing || !m_out.empty() ||
      m_awaiting != 0 || m_atDispatcher != 0 || m_requestSince || m_buffer.size() > 0)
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
  m_out.push_back(std::move(bytes));
  if (!m_writing) writeNext();
}

void ClientSession::readRequest() {
  newParser();
  parseBuffered();
}

void ClientSession::newParser() {
  m_parser.emplace();
  m_parser->header_limit(HTTPServiceThread::kMaxRequestBytes);
  m_parser->body_limit(HTTPServiceThread::kMaxRequestBytes);
}

void ClientSession::parseBuffered() {
  for (;;) {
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
      readSome();
      return;
    }
    beast::error_code ec;
    const std::size_t used = m_parser->put(m_buffer.data(), ec);
    m_buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0 && !m_parser->is_done())) {
      readSome();
      return;
    }
    if (ec) {
      finish();
      return;
    }
  }
}

void ClientSession::readSome() {
  if (m_reading || m_upgradePending) return;
  const std::size_t size = beast::read_size(m_buffer, 65536);
  if (size == 0) {
    finish();
    return;
  }
  m_reading = true;
  m_socket.async_read_some(m_buffer.prepare(size),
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
  m_buffer.commit(n);
  if (n > 0) m_lastTraffic = std::chrono::steady_clock::now();
  if (ec == asio::error::eof && m_awaiting == 0 && m_parser->got_some() && !m_closed &&
      !m_closing) {
    // The peer sent its last request and closed its side: a request that
    // ends with the connection is complete.
    beast::error_code eofError;
    m_parser->put_eof(eofError);
    if (!eofError && m_parser->is_done()) {
      if (onRequest()) readRequest();
      return;
    }
  }
  if (ended(ec)) return;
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
  m_ws->async_accept(m_parser->get(), [self = shared_from_this()](beast::error_code ec) {
    self->guarded([&] { self->onHandshake(ec); });
  });
}

void ClientSession::onHandshake(beast::error_code ec) {
  if (ended(ec)) return;
  m_handshakeDone = true;
  m_parser.reset();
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
  m_reading = true;
  m_messageReadSince = std::chrono::steady_clock::now();
  m_ws->async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->onMessage(ec); });
  });
}

void ClientSession::onMessage(beast::error_code ec) {
  m_reading = false;
  if (ended(ec) || m_closing) return;
  m_lastTraffic = std::chrono::steady_clock::now();
  std::string text = beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  // A WebSocket's messages speak for the page that opened it.
  m_atDispatcher = m_owner.onWebSocketMessage(m_id, text, m_origin);
  maybeReadMessage();
}

void ClientSession::writeNext() {
  m_writing = true;
  auto handler = [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->onWrite(ec); });
  };
  if (m_ws)
    m_ws->async_write(asio::buffer(m_out.front()), std::move(handler));
  else
    asio::async_write(m_socket, asio::buffer(m_out.front()), std::move(handler));
}

void ClientSession::onWrite(beast::error_code ec) {
  m_writing = false;
  if (ended(ec)) return;
  m_lastTraffic = std::chrono::steady_clock::now();
  m_out.pop_front();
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

void ClientSession::finish() {
  if (m_closed) return;
  m_closed = true;
  beast::error_code ignored;
  tcp::socket& sock = m_ws ? m_ws->next_layer().socket() : m_socket;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  m_owner.onSessionClosed(m_id);
}
