// Pen source data: the recorded pen points of a signing as 6-byte records
// (x, y, pressure; unsigned 16-bit little-endian), base64 in a small JSON
// object, and the checks a stored text must pass before it is replayed.
#ifndef INKSERVE_SOURCEDATA_H
#define INKSERVE_SOURCEDATA_H

#include <QByteArray>
#include <QMetaType>
#include <QSize>
#include <QVector>

#include <cstdint>
#include <optional>
#include <string>

// The service's recorded pen point: ink-buffer pixels, pressure 0..1024.
struct PenPoint {
  quint16 x = 0;
  quint16 y = 0;
  quint16 pressure = 0;
  quint32 state = 0;
};
Q_DECLARE_METATYPE(PenPoint)

namespace sourcedata {

constexpr int kRecordSize = 6;
// A replay paces one point per 5 ms; more records than this (over eight
// minutes of replay) are not a signature and are refused.
constexpr int kMaxReplayRecords = 100000;

// The records of `points`, in order, without gaps.
QByteArray encodeRecords(const QVector<PenPoint>& points);

// The point of the record that starts at `p` (state 0).
PenPoint recordAt(const unsigned char* p);

// The source-data object written compactly (keys in ascending order, no
// white space) with a line feed at the end.
std::string exportJson(const QVector<PenPoint>& points, int wndWidth, int wndHeight, int pressLevel,
                       int penWidth);

// A stored source-data text taken apart: either a JSON object (members that
// are present with an integer or string value of the right kind) or a bare
// base64 text.
struct Load {
  bool json = false;
  std::string data;  // the base64 text to replay
  std::optional<int> wndWidth, wndHeight, pressLevel, penWidth;
};
Load parse(const std::string& text);

// Checked in this order: the window and pen values first (they are taken
// even when there is nothing to replay), then the data.
enum class Verdict {
  Ok,
  BadWindow,  // window size outside the screen
  BadPen,     // pen width not positive or absurdly large
  TooShort,   // fewer than 2 characters of data: nothing to replay
  TooMany     // more records than a replay may pace
};

// Largest pen width a replay accepts.
constexpr int kMaxPenWidth = 100;

// Checks a load before any of its values is used. `titleHeight` is the
// current title-bar height (the window is wndHeight + title + 10 high),
// `screen` the size of the screen the window is laid out on. On Ok,
// `decoded` holds the decoded record bytes (invalid base64 characters
// skipped).
Verdict check(const Load& load, int titleHeight, QSize screen, QByteArray* decoded);

}  // namespace sourcedata

#endif
