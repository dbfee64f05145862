// Command senders: build the model's command report and send it to the open
// pad, with the retries and log lines of each command; and the read of the
// pad's answer. The callers match the answers (matchAnswer), and read them
// only while nobody else reads.
#pragma once

#include <optional>

#include "padprotocol.h"

namespace zqkvo {

// Each returns -1 when a send failed, else the send's result (0 when the
// model has no such command and nothing was sent).
int sendCommand(PadCommand command);
int enterSignMode();  // up to 3 sends, 5 ms apart
int enterLogoMode();
int enterFprMode();  // models with a fingerprint mode; the others send nothing
int clearSign();     // models with a clear command (the 8-byte pads)
int sendCloseLED();  // models with an LED-off command; no log (the caller logs)
int sendIdentityRequest();

// Reads the pad's answer to a command into `buf` (64 bytes), in blocking
// mode: the byte count, 0 when none came within `timeoutMs`. The pad's own
// input (a pen already on the pad, a key) is skipped within the same time;
// with `awaited` given, so are the answers of the model's other commands
// (sent before, while the reader ran, and left queued when it stopped).
int readAnswer(std::uint8_t* buf, int size, int timeoutMs,
               std::optional<PadCommand> awaited = std::nullopt);

}  // namespace zqkvo
