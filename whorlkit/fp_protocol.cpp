#include "fp_protocol.h"

#include <algorithm>
#include <cstring>

#include "fp_usb_util.h"

std::uint8_t send_params[4] = {};
std::uint8_t rev_params[4] = {};
std::uint8_t g_cmd = 0;
int g_need_data_len = 0;
int g_download_len = 0;
std::uint8_t g_cmd_data[204800];
std::uint8_t g_cmd_data2[409600];
std::uint8_t g_tx_data[512];
std::uint8_t g_rx_data[512];

namespace {

bool endsExchange(std::uint8_t c) {
  switch (c) {
    case 0xA1:
    case 0xC1:
    case 0xC2:
    case 0xC8:
    case 0xC9:
    case 0xCA:
    case 0xD0:
    case 0xD1:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

bool hasDataPhase(std::uint8_t c) {
  switch (c) {
    case 0x53:
    case 0xA6:
    case 0xC0:
    case 0xC3:
    case 0xC4:
    case 0xC5:
    case 0xCB:
    case 0xCE:
      return true;
    default:
      return false;
  }
}

// A valid reply that names another command than the one sent answers
// something else: taking it would hand back stale data as new.
int checkReply(const std::uint8_t* p, std::uint8_t sent) {
  if (cf_check_packet(p) != 1) return 0;
  return g_cmd == sent ? 1 : 0;
}

// Drops what the module still has queued of a failed exchange's answer, so
// that the failure costs only itself: otherwise the next command would take
// the old reply or frame (or half of it) for its own, and every later one
// would lag a little further behind.
void discardAnswerLeft() {
  constexpr int kReadMs = 20, kBudgetMs = 2000;
  discardHIDData(g_rx_data, maxPacketSize, kReadMs, kBudgetMs);
}

// Before a command goes out: once more after a failed exchange, since parts
// of its answer may have arrived since.
void discardLateAnswer() {
  if (!g_answer_left) return;
  discardAnswerLeft();
  g_answer_left = false;
}

// The end of an exchange whose command went out.
int settle(int rc) {
  if (rc != 3) {
    discardAnswerLeft();
    g_answer_left = true;
  }
  return rc;
}

// The transfers after the command report: data, reply, data phase.
int reportAnswer(std::uint8_t cmd) {
  const int mps = maxPacketSize;
  const int p = mps - 4;
  for (int sent = 0; sent < g_download_len;) {
    // Never used by the capture interface: data after the command.
    int n = std::min(p, g_download_len - sent);
    std::memset(g_tx_data, 0, sizeof g_tx_data);
    g_tx_data[0] = 0xF0;
    g_tx_data[1] = static_cast<std::uint8_t>(n >> 8);
    g_tx_data[2] = static_cast<std::uint8_t>(n);
    g_tx_data[3] = sent + n < g_download_len ? 2 : 1;
    std::memcpy(g_tx_data + 4, g_cmd_data + sent, static_cast<std::size_t>(n));
    if (sendHIDData(g_tx_data, mps, 1000) != 1) return 1;
    sent += n;
  }
  int got = 0;
  if (readHIDData(g_rx_data, mps, &got, 2000) != 1) return 1;
  if (!checkReply(g_rx_data + 4, cmd)) return 2;
  if (endsExchange(g_cmd)) return 3;
  if (!hasDataPhase(g_cmd)) return 1;
  const int L = std::clamp(g_need_data_len, 0, static_cast<int>(sizeof g_cmd_data));
  const int reports = L / p + (L % p ? 1 : 0);
  int total = 0, at = 0;
  for (int i = 0; i < reports; ++i) {
    if (readHIDData(g_rx_data, mps, &got, 2000) != 1) return 1;
    const int n = std::min(p, L - at);
    std::memcpy(g_cmd_data + at, g_rx_data + 4, static_cast<std::size_t>(n));
    at += n;
    total += g_rx_data[1] * 256 + g_rx_data[2];
  }
  return total == L ? 3 : 4;
}

int reportExchange(std::uint8_t cmd) {
  discardLateAnswer();
  std::memset(g_tx_data, 0, sizeof g_tx_data);
  g_tx_data[0] = 0xF0;
  g_tx_data[2] = 8;
  g_tx_data[3] = 1;
  cf_build_packet(g_tx_data + 4, cmd);
  if (sendHIDData(g_tx_data, maxPacketSize, 2000) != 1) return 1;
  return settle(reportAnswer(cmd));
}

int bulkExchange(std::uint8_t cmd) {
  const int mps = maxPacketSize;
  const int L = std::clamp(g_need_data_len, 0, 2 * 92160);
  const bool halves = L >= 65531;
  const int parts = halves ? 2 : 1, part_len = halves ? L / 2 : L;
  std::memset(g_tx_data, 0, 8);
  std::memset(g_cmd_data, 0xFF, 100000);
  std::memset(g_cmd_data2, 0xFF, sizeof g_cmd_data2);
  switch (cmd) {
    case 0x53:
    case 0xA1:
    case 0xC3:
    case 0xC4:
    case 0xC5:
    case 0xCB:
      break;
    default:
      return 1;
  }
  discardLateAnswer();
  int result = 3;
  bool wrote = false;
  const std::uint8_t saved = send_params[1];
  for (int i = 0; i < parts; ++i) {
    std::memset(g_tx_data, 0, static_cast<std::size_t>(mps));
    send_params[1] = static_cast<std::uint8_t>(i);
    cf_build_packet(g_tx_data, cmd);
    send_params[1] = saved;
    // A read that brings less data than the part holds is a failed
    // transfer: the missing bytes would go out as the 0xFF fill.
    int got = 0;
    bool sent = false;
    if (i == 0) {
      const int want = part_len + mps;
      const int rc = rWCustomData(g_tx_data, mps, g_cmd_data2, want, &got, &sent);
      wrote = sent;
      // No second half after a failed first: whatever the module still has
      // queued (its answer behind a stray message, the rest of a split one)
      // is dropped below, and the next command starts afresh.
      if (rc != 2 || (part_len > 0 && got < want)) {
        result = 2;
        break;
      }
      if (checkReply(g_cmd_data2, cmd))
        std::memcpy(g_cmd_data, g_cmd_data2 + mps, static_cast<std::size_t>(part_len));
      else
        result = 2;
    } else {
      if (rWCustomData(g_tx_data, mps, g_cmd_data2 + 204800, part_len, &got, &sent) == 2 &&
          got >= part_len)
        std::memcpy(g_cmd_data + part_len, g_cmd_data2 + 204800,
                    static_cast<std::size_t>(part_len));
      else
        result = 2;
    }
  }
  return wrote ? settle(result) : result;
}

}  // namespace

void cf_build_packet(std::uint8_t* p, std::uint8_t cmd) {
  p[0] = 0xCA;
  p[1] = cmd;
  std::memcpy(p + 2, send_params, 4);
  p[6] = p[1] ^ p[2] ^ p[3] ^ p[4] ^ p[5];
  p[7] = 0xCA;
  g_cmd = cmd;
}

int cf_check_packet(const std::uint8_t* p) {
  const bool framed = (p[0] == 0xCA && p[7] == 0xCA) || (p[0] == 0xEA && p[7] == 0xEA);
  if (!framed || p[6] != (p[1] ^ p[2] ^ p[3] ^ p[4] ^ p[5])) return 0xEE;
  g_cmd = p[1];
  std::memcpy(rev_params, p + 2, 4);
  return 1;
}

int cf_send_cmd(std::uint8_t cmd) {
  return deviceType == 2 ? bulkExchange(cmd) : reportExchange(cmd);
}
