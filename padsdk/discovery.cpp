// Finding, opening and identifying the pad; the fingerprint module type
// (see discovery.h).
#include "discovery.h"

#include <hidapi/hidapi.h>

#include <cstdio>
#include <cstring>

#include "commandsend.h"
#include "hidbackend.h"
#include "idcodec.h"
#include "padprotocol.h"
#include "sdklog.h"
#include "sdkstate.h"
#include "zqkvo.h"

namespace zqkvo {

namespace {

// Reads per single request, not sends: a silent pad costs up to 3 x 1000 ms.
constexpr int kIdentityReads = 3;
constexpr int kIdentityReadTimeoutMs = 1000;

// One read of the identity reply; true when an identity was taken.
bool readIdentityReply(std::uint16_t pid) {
  std::uint8_t buf[64] = {};
  // No awaited command is given, so only the pad's own input is skipped; another command's answer
  // comes back and is left to matchAnswer.
  const int n = readAnswer(buf, reportSize(pid), kIdentityReadTimeoutMs);
  if (n <= 0) {
    WriteLog("read serial no response", 0);
    return false;
  }
  const bool answer = matchAnswer(pid, PadCommand::Identity, buf, static_cast<std::size_t>(n));
  if (n == 64 && answer) {
    if (!idcodec::restore(buf + kIdentityBlockOffset, g_bSerial)) {
      WriteLog("id format error", 0);
      return false;
    }
    // Set only after restore succeeded, because a g_nSerial of 0 is what marks the identity as not
    // yet read.
    g_nSerial = static_cast<int>(kIdentityBlockSize);
    return true;
  }
  if (n == 8) {
    if (!answer) {
      WriteLog("id format error", buf[1]);
      return false;
    }
    // The short reply is stored as it came, all eight bytes, without a restore step.
    std::memcpy(g_bSerial, buf, 8);
    g_nSerial = 8;
    return true;
  }
  return false;
}

}  // namespace

// Steps already done are skipped, so on an open pad a call only drops the collected points and
// packets.
int Init() {
  if (m_pid == 0) {
    const int r = ZQGetDeviceStatus();
    if (r != 1) {
      WriteLog("device not exist", 0);
      return r;
    }
  }
  if (g_hDevice == nullptr) {
    // zq_hid_open takes the id by pointer, so it gets a local copy; m_pid takes the value back
    // even when the open failed.
    std::uint16_t pid = m_pid;
    g_hDevice = zq_hid_open(kPadVendorId, &pid, nullptr);
    m_pid = pid;
    if (g_hDevice == nullptr) {
      WriteLog("fileopen fail", 0);
      return ZQ_ERR_OPEN;
    }
  }
  g_nPoint = 0;
  m_pDatas.clear();
  return ZQ_OK;
}

int openForCall() {
  // During a signing Init must not run, as it would empty the packet queue and reset the point
  // count.
  if (m_init && g_hDevice != nullptr) return ZQ_OK;
  const int r = Init();
  if (r != 1) WriteLog("Init", r);
  return r;
}

// Clearing m_pid makes the next Init search for a pad again, and clearing g_nSerial makes the
// identity be read again. The handle is not touched; closeSigning closes it before calling this.
void UnInit() {
  g_decoder.bSignOK = false;
  g_nPoint = 0;
  g_nSerial = 0;
  m_pDatas.clear();
  m_pid = 0;
}

// Sends and reads only while no identity is stored. With forInit a missing reply still gives
// ZQ_OK, so only a failed send keeps a signing from opening.
int getSerial(bool forInit) {
  const std::uint16_t pid = m_pid;
  if (g_nSerial == 0) {
    WriteLog("  getserial", 0);
    if (!hasCommand(pid, PadCommand::Identity)) return ZQ_OK;
    if (sendIdentityRequest() < 0) {
      WriteLog("send gedit cmd fail\n", 0);
      return ZQ_ERR_SEND;
    }
    for (int i = 0; i < kIdentityReads; ++i) {
      if (readIdentityReply(pid)) break;
      WriteLog("read serial again", 0);
    }
  }
  if (forInit) return ZQ_OK;
  return g_nSerial != 0 ? ZQ_OK : ZQ_ERR_COMM;
}

}  // namespace zqkvo

using namespace zqkvo;

extern "C" int ZQGetDeviceStatus(void) {
  writeLogf(0, "\t\t version %s", kSdkVersion);
  WriteLog("ZQGetDeviceStatus~~~~~~~~~~~~~~~~~~~~~~~", 0);
  // Product id 0 makes hidapi list every product of the vendor; the loop then picks the supported
  // ones.
  hid_device_info* list = hid_enumerate(kPadVendorId, 0);
  if (list == nullptr) return ZQ_ERR_NO_DEVICE;
  // The last supported pad in the list wins.
  for (const hid_device_info* d = list; d != nullptr; d = d->next)
    if (d->vendor_id == kPadVendorId && findPadModel(d->product_id) != nullptr)
      m_pid = d->product_id;
  hid_free_enumeration(list);
  if (m_pid == 0) return ZQ_ERR_NO_DEVICE;
  writeLogf(0, "\tpid :%04x", static_cast<unsigned>(m_pid));
  return ZQ_OK;
}

extern "C" int ZQGetFprType(int* type) {
  if (type == nullptr) return ZQ_ERR_PARAM;
  usb_device_info* list = usb_enumerate(0, 0);
  if (list == nullptr) return ZQ_ERR_NO_DEVICE;
  *type = -1;
  // The search does not stop at a match, so with several modules attached the last one listed
  // decides. The result is the row in g_pFpr_Info, 0 or 1.
  for (const usb_device_info* n = list; n != nullptr; n = n->next) {
    for (int row = 0; row < 2; ++row)
      if (n->vendor_id == g_pFpr_Info[row].vendorId && n->product_id == g_pFpr_Info[row].productId)
        *type = row;
  }
  usb_free_enumeration(list);
  if (*type < 0) return ZQ_ERR_NO_DEVICE;
  WriteLog("ZQGetFprType", *type);
  return ZQ_OK;
}

// Opens the pad if it is not open yet, and leaves it open on return.
extern "C" int ZQGetDeviceInfo(tagZQDEVINFO* info) {
  if (info == nullptr) return ZQ_ERR_PARAM;
  // The identity read uses the handle that the reader closes when the pad is
  // removed during a signing; the close waits for the read to finish.
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (m_pid == 0) {
    const int r = ZQGetDeviceStatus();
    if (r != 1) return r;
  }
  WriteLog("ZQGetDeviceInfo!!!!!!!!!!!!", 0);
  const std::uint16_t pid = m_pid;
  const PadModel* model = findPadModel(pid);
  info->wVendorId = kPadVendorId;
  info->wProductId = pid;
  info->wSizeX = model != nullptr ? model->infoSizeX : 0;
  info->wSizeY = model != nullptr ? model->infoSizeY : 0;
  info->wPressure = 1024;
  if (g_hDevice == nullptr) {
    const int r = Init();
    if (r != 1) return r;
  }
  // An unread identity is no error here: the length stays 0, szSerial is not written and the other
  // fields are still valid.
  if (hasCommand(m_pid, PadCommand::Identity) && getSerial(false) != ZQ_OK) g_nSerial = 0;
  // Each byte becomes two digits plus a terminator that the next byte overwrites: byte 2 goes to
  // offset 4, and an 8-byte identity gives 16 digits.
  for (int i = 0; i < g_nSerial && i < 16; ++i)
    std::snprintf(info->szSerial + 2 * i, 3, "%02x", g_bSerial[i]);
  return ZQ_OK;
}
