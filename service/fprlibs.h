// Run-time binding of the fingerprint libraries: the reader library of the
// pad's module type (capture library or scanner), the optional quality
// library and the optional tint function. The service never links them; it
// loads them by file name per signing and looks every function up by name.
#ifndef INKSERVE_FPRLIBS_H
#define INKSERVE_FPRLIBS_H

#include <QString>
#include <functional>

class QLibrary;

// Capture library (whorlkit.so).
extern int (*zqFprInit)();
extern int (*zqFprClose)();
extern int (*zqFprGetChalCount)();
extern int (*zqFprGetImageInfo)(int channel, int* width, int* height);
extern int (*zqFprBeginCapture)(int channel);
extern int (*zqFprGetRawData)(int channel, unsigned char* raw);  // bound, never called
extern int (*zqFprGetFPBmpData_Red)(int channel, unsigned char* bmp);
extern int (*zqFprEndCapture)(int channel);
// Quality library (ridgequal.so), optional.
extern int (*zqFprGetQuality)(unsigned char* pixels, unsigned char* score);
// Scanner library (libBexVornprint.so); the device record is opaque here.
extern int (*BexInit)();
extern int (*BexFree)();
extern int (*BexOpenDevice)(void** device, int index);
extern int (*BexCloseDevice)(void** device);
extern int (*BexGetDeviceCount)(unsigned int* count);
extern int (*BexGetImgInfo)(void* device, int* width, int* height, int* resolution);
extern int (*BexCapRawData)(void* device, int timeoutSeconds, unsigned char* image);
extern int (*BexImgQuality)(int width, int height, unsigned char* image, int* score);
// Tint library (tintprint.so), optional; stays bound once found.
extern int (*ChangeColor)(unsigned char* bmp8, int length, int color, unsigned char* out,
                          int* outLength);

namespace inkserve {

// The two library slots of a signing window. Replies go through `reply`
// (command "ZQCapFinger"); the loader's errors go to the service log.
class FprLibraries {
 public:
  using Reply = std::function<void(int code, const char* message)>;

  // dir: folder to load from; empty for the loader's usual search by file name.
  explicit FprLibraries(QString dir = QString());
  ~FprLibraries();
  FprLibraries(const FprLibraries&) = delete;
  FprLibraries& operator=(const FprLibraries&) = delete;

  // Makes the reader library of type 0 or 1 ready: 1 when it can be used,
  // 0 when not (the reply has been sent). Other types load nothing and give 1.
  // A slot holding the other reader is emptied first; the caller makes sure
  // no capture thread runs then.
  int Loadzqfpr(int type, const Reply& reply);

  // Unloads both slots and clears their pointers. Only once the capture
  // thread has ended.
  void unload();

  // Looks the tint function up while it is unbound; the library stays loaded.
  void bindTint() const;

  bool readerLoaded() const { return m_pFprLib != nullptr; }
  bool qualityLoaded() const { return m_pQualityLib != nullptr; }

 private:
  QString path(const char* file) const;
  void unloadReader();
  void unloadQuality();

  QString dir_;
  QLibrary* m_pFprLib = nullptr;
  int readerType_ = -1;
  QLibrary* m_pQualityLib = nullptr;
};

}  // namespace inkserve

#endif
