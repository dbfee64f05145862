// Entry points of the pad SDK as the service binds them at run time. The SDK
// is a separate deliverable: nothing of it is linked, every function is looked
// up by its exported name in the library the window loads.
#ifndef INKSERVE_ZQSDK_H
#define INKSERVE_ZQSDK_H

#include "signparams.h"

class QLibrary;

// Pen packet as the SDK delivers it: status, x, y, pressure.
struct ZQPACKET {
  int status;
  float x;
  float y;
  float pressure;
};
static_assert(sizeof(ZQPACKET) == 16);

// Changed rectangle of the SDK's stroke calls.
struct ZQRectangleRec {
  int left, top, right, bottom;
};

using ZQGetDeviceStatusFn = int (*)();
using ZQGetFprTypeFn = int (*)(int*);
using ZQGetDeviceInfoFn = int (*)(inkserve::tagZQDEVINFO*);
using ZQInitFn = int (*)(int, int);
using ZQCloseFn = int (*)();
using ZQPacketGetFn = int (*)(int, ZQPACKET*, int);
using ZQClearSignFn = int (*)();
using ZQFprModeFn = int (*)();
using ZQSignModeFn = int (*)();
using ZQPenSetFn = void* (*)(int, int, unsigned char*, int, int, float);
using ZQSetBkColorFn = int (*)(void*, int);
using ZQSetPenSizeFn = int (*)(void*, float);
using ZQBeginStrokeFn = void (*)(void*);
using ZQEndStrokeFn = void (*)(void*, ZQRectangleRec*);
using ZQStrokePointFn = void (*)(void*, float, float, float, ZQRectangleRec*);

extern ZQGetDeviceStatusFn zqGetDeviceStatus;
extern ZQGetFprTypeFn zqGetFprType;
extern ZQGetDeviceInfoFn zqGetDeviceInfo;
extern ZQInitFn zqInit;
extern ZQCloseFn zqClose;
extern ZQPacketGetFn zqPacketGet;
extern ZQClearSignFn zqClearSign;
extern ZQFprModeFn zqFprMode;
extern ZQSignModeFn zqSignMode;
extern ZQPenSetFn zqPenSet;
extern ZQSetBkColorFn zqSetBkColor;
extern ZQSetPenSizeFn zqSetPenSize;
extern ZQBeginStrokeFn zqBeginStroke;
extern ZQEndStrokeFn zqEndStroke;
extern ZQStrokePointFn zqStrokePoint;

namespace inkserve {

// File name the SDK is loaded by; the loader finds it through the program's
// run path (the lib folder beside bin).
constexpr const char* kSdkFileName = "libzqkvo.so";

// Looks every entry point up in a loaded library. Returns false, with every
// pointer cleared, when a required one is missing; optional ones
// (ZQGetFprType, ZQGetDeviceInfo, ZQFprMode, ZQSignMode) may stay null.
bool resolveSdk(QLibrary& lib);

// Clears every entry point; called before the library is unloaded.
void clearSdk();

}  // namespace inkserve

#endif
