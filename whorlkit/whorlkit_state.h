// Process-global state of the capture library (internal; tests reach it
// through the static archive).
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kImageBufSize = 92160;  // the largest sensor, 256 x 360
constexpr int kHeaderSize = 1078;

extern int fpr_is_device_opened;
extern std::atomic<int> isCmdHandling;
extern int fpr_maxWidth, fpr_maxHeight;
extern int fpr_startX, fpr_startY, fpr_curWidth, fpr_curHeight;
extern int fpr_curBright, fpr_curContrast;
extern std::uint8_t fpr_header[kHeaderSize];
extern const std::uint8_t fpr_head1[54];
extern std::uint8_t fpr_image_buf[kImageBufSize];
extern std::uint8_t fpr_cur_image_buf[kImageBufSize];
extern int fpr_rc_ext;

void fpr_reinit();
