// Command senders and the blocking read of the pad's answer (see commandsend.h).
#include "commandsend.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "hidbackend.h"
#include "sdklog.h"
#include "sdkstate.h"

namespace zqkvo {

// Copies m_pid once, so that the model check and the built report use the same id. An unknown
// model or a closed pad gives -1, while a missing command gives 0, which callers testing for < 0
// do not take as a failure.
int sendCommand(PadCommand command) {
  const std::uint16_t pid = m_pid;
  if (findPadModel(pid) == nullptr || g_hDevice == nullptr) return -1;
  const CommandReport cmd = buildCommand(pid, command);
  int r = 0;
  switch (cmd.transport) {
    case Transport::None:
      return 0;
    case Transport::Feature:
      r = sendFeatureReport(g_hDevice, cmd.data, cmd.length);
      break;
    case Transport::Write:
      r = zq_hid_write(g_hDevice, cmd.data, cmd.length);
      break;
  }
  return r < 0 ? -1 : r;
}

int enterSignMode() {
  WriteLog("  enterSignMode", 0);
  const PadModel* model = findPadModel(m_pid);
  const bool logEachSend = model != nullptr && model->family == PadFamily::Checksum;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int r = sendCommand(PadCommand::SignMode);
    if (logEachSend) WriteLog("  send signmode cmd", r);
    // A result of 0, no such command, ends the loop too; only failed sends are repeated.
    if (r >= 0) return r;
    WriteLog("send signmode cmd fail\n", 0);
  }
  return -1;
}

int enterLogoMode() {
  const int r = sendCommand(PadCommand::StartMode);
  if (r < 0) WriteLog("send start mode cmd fail", 0);
  return r;
}

int enterFprMode() {
  if (!hasCommand(m_pid, PadCommand::FprMode)) return 0;
  WriteLog("  enterFprMode", 0);
  const int r = sendCommand(PadCommand::FprMode);
  if (r < 0) WriteLog("send start mode cmd fail\n", 0);
  return r;
}

int clearSign() {
  if (!hasCommand(m_pid, PadCommand::Clear)) return 0;
  const int r = sendCommand(PadCommand::Clear);
  if (r < 0) WriteLog("send clear cmd fail\n", 0);
  return r;
}

int sendCloseLED() { return sendCommand(PadCommand::LedOff); }

int sendIdentityRequest() { return sendCommand(PadCommand::Identity); }

int readAnswer(std::uint8_t* buf, int size, int timeoutMs, std::optional<PadCommand> awaited) {
  using std::chrono::milliseconds;
  // One deadline covers all reads: with 1000 ms, a pen report skipped after 300 ms leaves 700 ms
  // for the answer.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // Clears 64 bytes whatever size is, so buf must be that long even for an 8-byte read.
    std::memset(buf, 0, 64);
    const int n = hid_read_timeout(g_hDevice, buf, static_cast<std::size_t>(size),
                                   left > 0 ? static_cast<int>(left) : 0);
    // A read error and a timeout look the same to the caller.
    if (n <= 0) return 0;
    const auto got = static_cast<std::size_t>(n);
    if (!isInputReport(m_pid, buf, got) &&
        !(awaited && answersAnotherCommand(m_pid, *awaited, buf, got)))
      return n;
    // left was taken before the read. Past the deadline, one last read without waiting may still
    // fetch a queued report; if that is skipped as well, the loop ends, even under a steady stream
    // of pen input.
    if (left <= 0) return 0;
  }
}

}  // namespace zqkvo
