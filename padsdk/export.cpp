// Signature exports: BMP and PNG files or buffers of the bound ink buffer,
// and the point text of the point record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "imageexport.h"
#include "sdklog.h"
#include "sdkstate.h"

namespace zqkvo {
namespace {

// Ready: a buffer is bound, the pad is open and more than 9 entries are
// recorded. Caller holds padLock.
bool exportReady() { return g_pDrawMemory != nullptr && g_hDevice != nullptr && g_nPoint > 9; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// True for a regular file: only such a file is removed after a failed write
// (never a device or other special file the caller named).
bool isRegularFile(std::FILE* f) {
  struct stat st {};
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Closes a file whose content could not be produced and removes it, so that
// no half-written image is left behind under the caller's name.
void discard(File file, const char* path) {
  const bool regular = isRegularFile(file.get());
  file.reset();
  if (regular) std::remove(path);
}

// Writes all bytes and closes; a failed write or close discards the file.
bool writeWhole(File file, const char* path, const unsigned char* data, std::size_t n) {
  const bool regular = isRegularFile(file.get());
  bool ok = std::fwrite(data, 1, n, file.get()) == n;
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok && regular) std::remove(path);
  return ok;
}

const char* pngStageText(PngResult r, bool inMemory) {
  switch (r) {
    case PngResult::CreateWrite:
      return "png_create_write_struct failed ";
    case PngResult::CreateInfo:
      return "png_create_info_struct failed ";
    case PngResult::InitIo:
      return "error during init_io";
    case PngResult::Header:
    case PngResult::Image:
      return inMemory ? "error during init_io" : "error during init_io ";
    case PngResult::End:
      return "error during init_io ";
    case PngResult::Ok:
      break;
  }
  return "";
}

struct PngBuffer {
  tData d;
  ~PngBuffer() { std::free(d.data); }
};

}  // namespace
}  // namespace zqkvo

using namespace zqkvo;

extern "C" {

int ZQSaveBmp(const char* path) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!exportReady()) return 0;
  const std::size_t size = bmpFileSize(g_nDrawW, g_nDrawH);
  File file(path ? std::fopen(path, "wb+") : nullptr);
  if (!file || size == 0) {
    writeLogf(0, "create file %s error", path ? path : "(null)");
    if (file) discard(std::move(file), path);
    return ZQ_ERR_OTHER;
  }
  std::vector<unsigned char> bmp(size);
  writeBmp(g_pDrawMemory, g_nDrawW, g_nDrawH, bmp.data());
  return writeWhole(std::move(file), path, bmp.data(), bmp.size()) ? 1 : ZQ_ERR_OTHER;
}

int ZQGetBmp(unsigned char* buffer, int* length) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!exportReady()) return 0;
  if (!length) return ZQ_ERR_PARAM;
  const std::size_t size = bmpFileSize(g_nDrawW, g_nDrawH);
  if (size == 0 || size > 0x7FFFFFFF) return ZQ_ERR_OTHER;
  const int given = *length;
  *length = static_cast<int>(size);
  if (given < static_cast<int>(size)) return ZQ_ERR_BUFFER_SMALL;
  if (buffer) writeBmp(g_pDrawMemory, g_nDrawW, g_nDrawH, buffer);
  return static_cast<int>(size);
}

int ZQSavePng(const char* path) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!exportReady()) return 0;
  WriteLog("ZQSavePng##", 0);
  File file(path ? std::fopen(path, "wb+") : nullptr);
  if (!file) {
    writeLogf(0, "create file %s error", path ? path : "(null)");
    return ZQ_ERR_FILE_OPEN;
  }
  PngBuffer png;
  const PngResult r = encodePng(g_pDrawMemory, g_nDrawW, g_nDrawH, &png.d);
  if (r != PngResult::Ok) {
    WriteLog(pngStageText(r, false), 0);
    discard(std::move(file), path);
    return ZQ_ERR_OTHER;
  }
  return writeWhole(std::move(file), path, png.d.data, png.d.length) ? 1 : ZQ_ERR_OTHER;
}

int ZQGetPng(unsigned char* buffer, int* length) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!exportReady()) return 0;
  if (!length) return ZQ_ERR_PARAM;
  WriteLog("ZQGetPng##", 0);
  PngBuffer png;
  const PngResult r = encodePng(g_pDrawMemory, g_nDrawW, g_nDrawH, &png.d);
  if (r != PngResult::Ok) {
    WriteLog(pngStageText(r, true), 0);
    return ZQ_ERR_OTHER;
  }
  if (png.d.length > 0x7FFFFFFF) return ZQ_ERR_OTHER;
  const int given = *length;
  *length = static_cast<int>(png.d.length);
  if (!buffer || given < static_cast<int>(png.d.length)) return ZQ_ERR_BUFFER_SMALL;
  std::memcpy(buffer, png.d.data, png.d.length);
  return static_cast<int>(png.d.length);
}

int ZQGetSourceData(char* buffer, int* length) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!exportReady()) return 0;
  if (!length) return ZQ_ERR_PARAM;
  const std::string text =
      formatPointText(g_pPoint, static_cast<std::size_t>(g_nPoint), imgW, imgH);
  const int given = *length;
  *length = static_cast<int>(text.size());
  if (!buffer) return 1;
  if (given < static_cast<int>(text.size())) return ZQ_ERR_BUFFER_SMALL;
  std::memcpy(buffer, text.data(), text.size());
  return 1;
}

}  // extern "C"
