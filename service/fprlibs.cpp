// Run-time binding of the fingerprint libraries (see fprlibs.h).
#include "fprlibs.h"

#include <QLibrary>

#include "servicelog.h"

// Keeps the process-wide function pointers of the fingerprint libraries in step with the libraries
// loaded behind them. Tables pair each required pointer with its exported name; Loadzqfpr loads a
// library, fills its table and keeps the library only if every name was found. Unloading clears
// the pointers first, so a null test tells callers whether a function can be called. The quality
// and tint functions may be absent without making the reader unusable.
int (*zqFprInit)() = nullptr;
int (*zqFprClose)() = nullptr;
int (*zqFprGetChalCount)() = nullptr;
int (*zqFprGetImageInfo)(int, int*, int*) = nullptr;
int (*zqFprBeginCapture)(int) = nullptr;
int (*zqFprGetRawData)(int, unsigned char*) = nullptr;
int (*zqFprGetFPBmpData_Red)(int, unsigned char*) = nullptr;
int (*zqFprEndCapture)(int) = nullptr;
int (*zqFprGetQuality)(unsigned char*, unsigned char*) = nullptr;
int (*BexInit)() = nullptr;
int (*BexFree)() = nullptr;
int (*BexOpenDevice)(void**, int) = nullptr;
int (*BexCloseDevice)(void**) = nullptr;
int (*BexGetDeviceCount)(unsigned int*) = nullptr;
int (*BexGetImgInfo)(void*, int*, int*, int*) = nullptr;
int (*BexCapRawData)(void*, int, unsigned char*) = nullptr;
int (*BexImgQuality)(int, int, unsigned char*, int*) = nullptr;
int (*ChangeColor)(unsigned char*, int, int, unsigned char*, int*) = nullptr;

namespace inkserve {

namespace {

// One pointer to look up: where it goes and its exported name.
struct Binding {
  // Address of the global pointer itself, so a table entry can both set and clear it whatever the
  // function's signature.
  void** target;
  const char* name;
};

// Takes the pointer by reference: by value, the stored address would be that of a parameter that
// is gone after the call.
template <typename F>
Binding bind(F*& target, const char* name) {
  return {reinterpret_cast<void**>(&target), name};
}

// Looked up in this order; all required.
const Binding kCaptureBindings[] = {
    bind(zqFprInit, "LIVESCAN_Init"),
    bind(zqFprClose, "LIVESCAN_Close"),
    bind(zqFprGetChalCount, "LIVESCAN_GetChannelCount"),
    bind(zqFprGetImageInfo, "LIVESCAN_GetMaxImageSize"),
    bind(zqFprBeginCapture, "LIVESCAN_BeginCapture"),
    bind(zqFprGetRawData, "LIVESCAN_GetFPRawData"),
    bind(zqFprGetFPBmpData_Red, "LIVESCAN_GetFPBmpData_Red"),
    bind(zqFprEndCapture, "LIVESCAN_EndCapture"),
};

const Binding kScannerBindings[] = {
    bind(BexInit, "BEXFPSCAN_GlobalInit"),
    bind(BexFree, "BEXFPSCAN_GlobalFree"),
    bind(BexOpenDevice, "BEXFPSCAN_OpenDevice"),
    bind(BexCloseDevice, "BEXFPSCAN_CloseDevice"),
    bind(BexGetDeviceCount, "BEXFPSCAN_GetDeviceCount"),
    bind(BexGetImgInfo, "BEXFPSCAN_GetImageInfo"),
    bind(BexCapRawData, "BEXFPSCAN_CaptureRawData"),
    bind(BexImgQuality, "BEXFPSCAN_ImgQuality"),
};

template <size_t N>
void clear(const Binding (&table)[N]) {
  for (const Binding& b : table) *b.target = nullptr;
}

// Fills the table's pointers; on a missing name none of them stays set, so
// nothing points into a library about to be unloaded.
template <size_t N>
bool resolveAll(QLibrary* lib, const Binding (&table)[N]) {
  for (const Binding& b : table) {
    *b.target = reinterpret_cast<void*>(lib->resolve(b.name));
    if (!*b.target) {
      // Clears the whole table, including the entries already filled before the missing name.
      clear(table);
      return false;
    }
  }
  return true;
}

void logLoaderError(const QLibrary& lib) {
  WriteLog(lib.errorString().toLocal8Bit().constData(), 0);
}

// QLibrary's destructor leaves the library loaded; this one does not.
void dropLibrary(QLibrary*& lib) {
  if (!lib) return;
  lib->unload();
  delete lib;
  lib = nullptr;
}

}  // namespace

FprLibraries::FprLibraries(QString dir) : dir_(std::move(dir)) {}

// Unloads code that a running capture thread would still be calling, so the thread must have ended
// before this object is destroyed.
FprLibraries::~FprLibraries() { unload(); }

QString FprLibraries::path(const char* file) const {
  return dir_.isEmpty() ? QString::fromLatin1(file) : dir_ + QLatin1Char('/') + QLatin1String(file);
}

// Clears both reader tables whichever library is loaded, then drops the library and resets the
// type. The order matters: pointers go first, so none outlives the code it points to.
void FprLibraries::unloadReader() {
  clear(kCaptureBindings);
  clear(kScannerBindings);
  dropLibrary(m_pFprLib);
  readerType_ = -1;
}

void FprLibraries::unloadQuality() {
  zqFprGetQuality = nullptr;
  dropLibrary(m_pQualityLib);
}

// Leaves ChangeColor alone, since the tint library is not held in either slot.
void FprLibraries::unload() {
  unloadReader();
  unloadQuality();
}

// Fills the empty slots and returns early when they are already filled. A non-null reader slot
// means that all functions of that reader are bound and readerType_ matches, because each failing
// path drops the library again.
int FprLibraries::Loadzqfpr(int type, const Reply& reply) {
  if (type != 0 && type != 1) return 1;
  if (m_pFprLib && readerType_ != type) unloadReader();

  if (type == 0) {
    if (!m_pFprLib) {
      m_pFprLib = new QLibrary(path("whorlkit.so"));
      if (!m_pFprLib->load()) {
        // Logged before the slot is dropped, because the error text belongs to the QLibrary object
        // that dropLibrary deletes.
        logLoaderError(*m_pFprLib);
        reply(-1, "\"message\":\"load whorlkit.so fail\"");
        dropLibrary(m_pFprLib);
        return 0;
      }
      if (!resolveAll(m_pFprLib, kCaptureBindings)) {
        reply(-1, "\"message\":\"load whorlkit function fail\"");
        dropLibrary(m_pFprLib);
        return 0;
      }
      readerType_ = 0;
    }
    // From here on the result is 1 whatever happens: the reader is ready and the quality library
    // is a bonus. If its load fails, the slot is emptied and the next call tries again.
    if (m_pQualityLib) return 1;
    m_pQualityLib = new QLibrary(path("ridgequal.so"));
    if (!m_pQualityLib->load()) {
      logLoaderError(*m_pQualityLib);
      dropLibrary(m_pQualityLib);
      return 1;
    }
    zqFprGetQuality =
        reinterpret_cast<decltype(zqFprGetQuality)>(m_pQualityLib->resolve("FP_GetQualityScore"));
    // The library stays in its slot although the name is missing, so later calls do not repeat the
    // lookup until unloadQuality has run. The capture loop then treats its frames as unrated.
    if (!zqFprGetQuality) WriteLog("load ridgequal.so function fail", 0);
    return 1;
  }

  if (m_pFprLib) return 1;
  m_pFprLib = new QLibrary(path("libBexVornprint.so"));
  if (!m_pFprLib->load()) {
    logLoaderError(*m_pFprLib);
    dropLibrary(m_pFprLib);
    reply(-1, "\"message\":\"load libBexVornprint.so fail\"");
    return 0;
  }
  if (!resolveAll(m_pFprLib, kScannerBindings)) {
    dropLibrary(m_pFprLib);
    reply(-1, "\"message\":\"load libBexVornprint function fail\"");
    return 0;
  }
  readerType_ = 1;
  return 1;
}

void FprLibraries::bindTint() const {
  if (ChangeColor) return;
  // The static resolve loads the library without an object to unload it later. On failure the
  // pointer stays null and the next call looks again.
  ChangeColor = reinterpret_cast<decltype(ChangeColor)>(
      QLibrary::resolve(path("tintprint.so"), "LIVESCAN_VENDOR_ChangeImageColorAndEllipse"));
}

}  // namespace inkserve
