// The module's command exchange: 8-byte packets CA <cmd> <4 parameters>
// <xor of bytes 1-5> CA, carried in reports or in one bulk exchange.
#pragma once

#include <cstdint>

extern std::uint8_t send_params[4];
extern std::uint8_t rev_params[4];
extern std::uint8_t g_cmd;
extern int g_need_data_len;
extern int g_download_len;
extern std::uint8_t g_cmd_data[204800];
extern std::uint8_t g_cmd_data2[409600];
extern std::uint8_t g_tx_data[512];
extern std::uint8_t g_rx_data[512];

// Builds the packet for `cmd` with send_params into p[0..7].
void cf_build_packet(std::uint8_t* p, std::uint8_t cmd);
// 1 for a valid reply (stores g_cmd and rev_params), 0xEE otherwise.
int cf_check_packet(const std::uint8_t* p);
// 1 transfer failed / not carried, 2 invalid reply (bulk form: also a failed
// transfer), 3 complete, 4 data length does not add up (report form).
int cf_send_cmd(std::uint8_t cmd);
