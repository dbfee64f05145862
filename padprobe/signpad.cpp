/*
 * Drives a sign pad through a hidapi handle: a command is built for the product id, sent as a
 * feature report or a write, and followed by one timed read that is checked against the pattern
 * for that product. The mode calls repeat this up to three times. ZQInit creates the mutex pair
 * before switching to sign mode; ZQClose asks for start mode and destroys the pair whatever the
 * pad answered. getSerial reads the identity and then goes on into ZQInit, so it changes the pad's
 * mode too. Handle and product id are not kept here: the caller passes them in.
 */
#include "signpad.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "devicelayer.h"
#include "idcodec.h"
#include "padprotocol.h"
#include "pplog.h"

namespace padprobe {

namespace {

using zqkvo::buildCommand;
using zqkvo::CommandReport;
using zqkvo::PadCommand;
using zqkvo::Transport;

// Applies to each try, so a silent pad holds a mode call for about 3 x 800 = 2400 ms, and
// getSerial, which then runs ZQInit, for about twice that.
constexpr int kAnswerWaitMs = 800;
constexpr int kFprAnswerWaitMs = 1000;
constexpr int kTries = 3;

// Decides the read length, and so which products can give the n == 64 that the answer checks test
// for.
bool isWide(std::uint16_t pid) { return pid == 0x880F || pid == 0x8807; }
int answerLength(std::uint16_t pid) { return isWide(pid) ? 64 : 8; }

int sendFeature(hid_device* h, const std::uint8_t* data, std::size_t n) {
  const int r = hid_send_feature_report(h, data, n);
  return r < 0 ? -1 : r;
}

// Sends a built command on its transport; 0 when the model has none.
int sendCommand(hid_device* h, const CommandReport& c) {
  switch (c.transport) {
    case Transport::Feature:
      return sendFeature(h, c.data, c.length);
    case Transport::Write:
      return pp_hid_write(h, c.data, c.length);
    case Transport::None:
      break;
  }
  return 0;
}

// Prints eight bytes whatever the read count was; the callers zero their buffer first, so a short
// answer shows zeros at its end.
void printAnswer(const char* what, const std::uint8_t* b) {
  std::printf("read %s: %02x %02x %02x %02x %02x %02x  %02x %02x\n", what, b[0], b[1], b[2], b[3],
              b[4], b[5], b[6], b[7]);
  std::fflush(stdout);
}

// Does no length check: the caller must know that b holds as many bytes as head.
bool startsWith(const std::uint8_t* b, std::initializer_list<std::uint8_t> head) {
  std::size_t i = 0;
  for (std::uint8_t v : head)
    if (b[i++] != v) return false;
  return true;
}

// A 64-byte answer is judged by b[1] alone. Of the 8-byte ones, 0x8420 must match in full, while
// 0x8421 and 0x8816 are judged by b[1] and b[7].
bool signAccepted(std::uint16_t pid, const std::uint8_t* b, int n) {
  if (n == 64) return b[1] == 0x0C || b[1] == 0x09;
  if (n < 8) return false;
  if (pid == 0x8420) return startsWith(b, {0x02, 0x55, 0x05, 0x11, 0x70, 0xFF, 0xFF, 0xFF});
  if (pid == 0x8421 || pid == 0x8816) return b[1] == 0x03 && b[7] == 0x05;
  return false;
}

// The 64-byte test equals the one for sign mode; the 8-byte patterns differ, for example 04 and 06
// in b[1] and b[7] instead of 03 and 05.
bool startAccepted(std::uint16_t pid, const std::uint8_t* b, int n) {
  if (n == 64) return b[1] == 0x0C || b[1] == 0x09;
  if (n < 8) return false;
  if (pid == 0x8420) return startsWith(b, {0x02, 0x55, 0x05, 0x22, 0x70, 0xFF, 0xFF, 0xFF});
  if (pid == 0x8421 || pid == 0x8816) return b[1] == 0x04 && b[7] == 0x06;
  return false;
}

// Sends `send` up to three times, each followed by one read of the pad's
// answer; 0 when an answer was accepted.
template <typename Send, typename Accept>
int sendAndWait(hid_device* h, std::uint16_t pid, const char* what, Send send, Accept accept) {
  // A rejected answer uses up a try just as silence does, and the command is sent again. A failed
  // send is not repeated: its code is returned at once.
  for (int t = 0; t < kTries; ++t) {
    const int s = send();
    if (s != 0) return s;
    std::uint8_t b[64] = {};
    const int n =
        hid_read_timeout(h, b, static_cast<std::size_t>(answerLength(pid)), kAnswerWaitMs);
    if (n <= 0) continue;
    printAnswer(what, b);
    if (accept(pid, b, n)) return 0;
  }
  return -10;
}

// The sign-pad protocol's mutex pair and condition variable; nothing in the
// tool locks or waits on them.
std::mutex g_pairLock;
// Guarded by g_pairLock. It makes repeated create and destroy calls harmless, since initialising a
// live pthread mutex or destroying a dead one is undefined.
bool g_pairCreated = false;
pthread_mutex_t g_mutex;
pthread_mutex_t g_mutex_read;
pthread_cond_t g_cond;

}  // namespace

int enterSignMode(hid_device* h, std::uint16_t pid) {
  const CommandReport c = buildCommand(pid, PadCommand::SignMode);
  const int r = sendCommand(h, c);
  if (r < 0 && c.transport == Transport::Feature) WriteLog("send signmode cmd fail\n", 0);
  return r;
}

int enterLogoMode(hid_device* h, std::uint16_t pid) {
  const bool feature = pid == 0x8420 || pid == 0x8421 || pid == 0x8816;
  // Every product without a Feature start command gets the 64-byte one.
  const CommandReport c = buildCommand(feature ? pid : 0x880F, PadCommand::StartMode);
  const int r = sendCommand(h, c);
  if (r < 0 && feature) WriteLog("send start mode cmd fail\n", 0);
  return r;
}

int enterFprMode(hid_device* h, std::uint16_t pid) {
  if (pid != 0x8420 && pid != 0x8807) return 6;
  if (sendCommand(h, buildCommand(pid, PadCommand::FprMode)) < 0) {
    WriteLog("send start mode cmd fail\n", 0);
    return -1;
  }
  return 0;
}

// Sends once and does not read, so an answer is left to the next read on the handle.
int clearSign(hid_device* h, std::uint16_t pid) {
  const int r = sendCommand(h, buildCommand(pid, PadCommand::Clear));
  if (r < 0) WriteLog("send clear cmd fail\n", 0);
  return r;
}

// Takes no product id and builds the 0x8816 command, so the caller decides whether the pad has it.
int closeLED(hid_device* h) {
  const int r = sendCommand(h, buildCommand(0x8816, PadCommand::LedOff));
  if (r < 0) WriteLog("send closeLED cmd fail\n", 0);
  return r;
}

int ZQSignMode(hid_device* h, std::uint16_t pid) {
  WriteLog("ZQSignMode", 0);
  return sendAndWait(
      h, pid, "sign mode",
      [&] {
        // A product without a sign command sends nothing: that counts as a
        // failed send.
        return enterSignMode(h, pid) <= 0 ? -14 : 0;
      },
      signAccepted);
}

int ZQStartMode(hid_device* h, std::uint16_t pid) {
  return sendAndWait(
      h, pid, "start mode",
      [&] {
        // The byte count must become 0 here, because sendAndWait takes any other value as a failed
        // send.
        const int r = enterLogoMode(h, pid);
        if (r > 0) return 0;
        WriteLog("enterLogoMode", r);
        return -14;
      },
      startAccepted);
}

// Works like sendAndWait but waits 1000 ms per try, and a failed send gives -10, the same code as
// no answer.
int ZQFprMode(hid_device* h, std::uint16_t pid) {
  WriteLog("ZQFprMode", 0);
  for (int t = 0; t < kTries; ++t) {
    if (enterFprMode(h, pid) < 0) {
      WriteLog("enter Fpr Mode fail", 0);
      return -10;
    }
    std::uint8_t b[64] = {};
    const int n = hid_read_timeout(h, b, pid == 0x8807 ? 64 : 8, kFprAnswerWaitMs);
    if (n <= 0) continue;
    if (n >= 5 && pid == 0x8420 && startsWith(b, {0x02, 0x55, 0x05, 0xFF, 0x70})) return 0;
    if (n == 64 && b[1] == 0x0D) return 0;
  }
  WriteLog("enter fpr mode no response", 0);
  return -10;
}

int initmutex() {
  std::lock_guard<std::mutex> lk(g_pairLock);
  if (!g_pairCreated) {
    pthread_mutex_init(&g_mutex, nullptr);
    pthread_mutex_init(&g_mutex_read, nullptr);
    pthread_cond_init(&g_cond, nullptr);
    g_pairCreated = true;
  }
  return 0;
}

int destorymutex() {
  std::lock_guard<std::mutex> lk(g_pairLock);
  if (g_pairCreated) {
    pthread_cond_destroy(&g_cond);
    pthread_mutex_destroy(&g_mutex_read);
    pthread_mutex_destroy(&g_mutex);
    g_pairCreated = false;
  }
  return 0;
}

int ZQInit(hid_device* h, std::uint16_t pid) {
  initmutex();
  const int r = ZQSignMode(h, pid);
  // A failed start takes the pair down again, so the caller has nothing to close.
  if (r != 0) destorymutex();
  return r;
}

int ZQClose(hid_device* h, std::uint16_t pid) {
  const int r = ZQStartMode(h, pid);
  WriteLog("ZQClose###########", 0);
  destorymutex();
  return r;
}

// id and *n are written only when an identity was read, and the result does not tell: set *n
// beforehand and check it afterwards.
int getSerial(hid_device* h, std::uint16_t pid, std::uint8_t* id, int* n) {
  static const std::uint8_t k8816Request[22] = {0x03, 0xEE, 0x00, 0x00, 0x02, 0xF3, 0x03, 0xF2};
  for (int t = 0; t < kTries; ++t) {
    int s;
    if (pid == 0x8816) {
      s = sendFeature(h, k8816Request, sizeof k8816Request);
    } else {
      s = sendCommand(h, buildCommand(pid, PadCommand::Identity));
      if (s < 0 && pid == 0x8420) WriteLog("set cmd fail", s);
    }
    // The one exit that skips ZQInit, so the pad is not switched to sign mode.
    if (s == -1) {
      WriteLog("send gedit cmd fail\n", 0);
      return -14;
    }
    std::uint8_t b[64] = {};
    const int len = answerLength(pid);
    const int got = hid_read_timeout(h, b, static_cast<std::size_t>(len), kAnswerWaitMs);
    if (got <= 0) continue;
    std::printf("read serial: %d, %02x %02x %02x %02x %02x %02x  %02x %02x\n", got, b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7]);
    std::fflush(stdout);
    if (got == 64 && b[1] == 0xF1) {
      std::uint8_t restored[idcodec::kBlockSize];
      if (idcodec::restore(b + zqkvo::kIdentityBlockOffset, restored)) {
        std::memcpy(id, restored, 11);
        *n = 11;
        break;
      }
      WriteLog("id format error", 0);
    } else if (got == 8 && b[1] == 0x88) {
      // Spreads the short reply over the 11-byte layout: 02 88 11 22 33 44 55 66 becomes 02 88 11
      // 22 33 00 00 44 00 55 66.
      const std::uint8_t plain[11] = {0x02, 0x88, b[2], b[3], b[4], 0, 0, b[5], 0, b[6], b[7]};
      std::memcpy(id, plain, sizeof plain);
      *n = 11;
      break;
    }
  }
  // Reached with an identity and also after three tries without one.
  return ZQInit(h, pid);
}

}  // namespace padprobe
