/*
 * Pen points become records of three 16-bit values, which exportJson() wraps as base64 in JSON
 * with the window and pen sizes. On the way back, parse() only collects values from such JSON or
 * from bare text; check() then judges them and decodes the records, which recordAt() reads one by
 * one.
 */
#include "sourcedata.h"

#include "protocol_browserproc.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace sourcedata {

QByteArray encodeRecords(const QVector<PenPoint>& points) {
  QByteArray out;
  out.resize(points.size() * kRecordSize);
  char* p = out.data();
  for (const PenPoint& pt : points) {
    const quint16 v[3] = {pt.x, pt.y, pt.pressure};
    // Low byte first, whatever the host order: 500 (0x01F4) is stored as F4 01, as recordAt()
    // expects.
    for (quint16 w : v) {
      *p++ = char(w & 0xFF);
      *p++ = char(w >> 8);
    }
  }
  return out;
}

PenPoint recordAt(const unsigned char* p) {
  PenPoint pt;
  pt.x = quint16(p[0] | (p[1] << 8));
  pt.y = quint16(p[2] | (p[3] << 8));
  pt.pressure = quint16(p[4] | (p[5] << 8));
  // The pen state is not stored in a record, so a replayed point has 0 here.
  pt.state = 0;
  return pt;
}

std::string exportJson(const QVector<PenPoint>& points, int wndWidth, int wndHeight, int pressLevel,
                       int penWidth) {
  Json::Value obj(Json::objectValue);
  obj["penWidth"] = penWidth;
  obj["pressLevel"] = pressLevel;
  obj["sourceData"] = encodeRecords(points).toBase64().toStdString();
  obj["wndHeight"] = wndHeight;
  obj["wndWidth"] = wndWidth;
  // jsoncpp keeps object members in key order, which is the order the
  // clients of this text expect; the text is ASCII, base64 and numbers.
  return compactJson(obj);
}

Load parse(const std::string& text) {
  Load load;
  Json::Value root;
  if (!parseJsonText(text, root) || !root.isObject()) {
    // Text that is not a JSON object is taken whole as the base64 data.
    load.data = text;
    return load;
  }
  load.json = true;
  const Json::Value& src = root["sourceData"];
  if (src.isString()) load.data = src.asString();
  auto integer = [&root](const char* key) -> std::optional<int> {
    const Json::Value& v = root[key];
    if (isIntMember(v)) return v.asInt();
    return std::nullopt;
  };
  load.wndWidth = integer("wndWidth");
  load.wndHeight = integer("wndHeight");
  load.pressLevel = integer("pressLevel");
  load.penWidth = integer("penWidth");
  return load;
}

Verdict check(const Load& load, int titleHeight, QSize screen, QByteArray* decoded) {
  // A value the load does not carry skips its test.
  if (load.wndWidth && (*load.wndWidth < 1 || *load.wndWidth > screen.width()))
    return Verdict::BadWindow;
  if (load.wndHeight) {
    // Summed in 64 bits so that a huge height cannot overflow. Title 50 and height 300 need a
    // screen of 360.
    const int64_t h = int64_t(titleHeight) + *load.wndHeight + 10;
    if (*load.wndHeight < 1 || h > screen.height()) return Verdict::BadWindow;
  }
  if (load.penWidth && (*load.penWidth < 1 || *load.penWidth > kMaxPenWidth))
    return Verdict::BadPen;
  if (load.data.size() < 2) return Verdict::TooShort;
  QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(load.data));
  if (bytes.size() / kRecordSize > kMaxReplayRecords) return Verdict::TooMany;
  // Written only when every test passed; a null pointer asks for the verdict alone.
  if (decoded) *decoded = std::move(bytes);
  return Verdict::Ok;
}

}  // namespace sourcedata
