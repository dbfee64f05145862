/*
 * Binds the pad SDK at run time through a table of global function pointers. resolveSdk fills the
 * table by exported name from the given library, and clearSdk sets it back to null. The table is
 * shared by the whole program and has no lock, so filling or clearing it must not overlap with
 * calls through it.
 */
#include "zqsdk.h"

#include <QLibrary>

ZQGetDeviceStatusFn zqGetDeviceStatus = nullptr;
ZQGetFprTypeFn zqGetFprType = nullptr;
ZQGetDeviceInfoFn zqGetDeviceInfo = nullptr;
ZQInitFn zqInit = nullptr;
ZQCloseFn zqClose = nullptr;
ZQPacketGetFn zqPacketGet = nullptr;
ZQClearSignFn zqClearSign = nullptr;
ZQFprModeFn zqFprMode = nullptr;
ZQSignModeFn zqSignMode = nullptr;
ZQPenSetFn zqPenSet = nullptr;
ZQSetBkColorFn zqSetBkColor = nullptr;
ZQSetPenSizeFn zqSetPenSize = nullptr;
ZQBeginStrokeFn zqBeginStroke = nullptr;
ZQEndStrokeFn zqEndStroke = nullptr;
ZQStrokePointFn zqStrokePoint = nullptr;

namespace inkserve {

namespace {

template <class Fn>
void look(QLibrary& lib, const char* name, Fn& slot) {
  // The cast gives the untyped address the slot's signature, which nothing checks against the
  // library, so the alias in the header must match the export. A missing name stores null over any
  // earlier value.
  slot = reinterpret_cast<Fn>(lib.resolve(name));
}

}  // namespace

bool resolveSdk(QLibrary& lib) {
  look(lib, "ZQGetDeviceStatus", zqGetDeviceStatus);
  look(lib, "ZQGetFprType", zqGetFprType);
  look(lib, "ZQGetDeviceInfo", zqGetDeviceInfo);
  look(lib, "ZQInit", zqInit);
  look(lib, "ZQClose", zqClose);
  look(lib, "ZQPacketGet", zqPacketGet);
  look(lib, "ZQClearSign", zqClearSign);
  look(lib, "ZQFprMode", zqFprMode);
  look(lib, "ZQSignMode", zqSignMode);
  look(lib, "ZQPenSet", zqPenSet);
  look(lib, "ZQSetBkColor", zqSetBkColor);
  look(lib, "ZQSetPenSize", zqSetPenSize);
  look(lib, "ZQBeginStroke", zqBeginStroke);
  look(lib, "ZQEndStroke", zqEndStroke);
  look(lib, "ZQStrokePoint", zqStrokePoint);
  // Eleven of the fifteen pointers decide the result; the other four need a null test before each
  // call.
  const bool complete = zqGetDeviceStatus && zqInit && zqClose && zqPacketGet && zqClearSign &&
                        zqPenSet && zqSetBkColor && zqSetPenSize && zqBeginStroke && zqEndStroke &&
                        zqStrokePoint;
  if (!complete) clearSdk();
  return complete;
}

void clearSdk() {
  zqGetDeviceStatus = nullptr;
  zqGetFprType = nullptr;
  zqGetDeviceInfo = nullptr;
  zqInit = nullptr;
  zqClose = nullptr;
  zqPacketGet = nullptr;
  zqClearSign = nullptr;
  zqFprMode = nullptr;
  zqSignMode = nullptr;
  zqPenSet = nullptr;
  zqSetBkColor = nullptr;
  zqSetPenSize = nullptr;
  zqBeginStroke = nullptr;
  zqEndStroke = nullptr;
  zqStrokePoint = nullptr;
}

}  // namespace inkserve
