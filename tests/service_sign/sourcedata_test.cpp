/*
 * Checks how pen points are turned into saved text and back, and which saved texts are accepted
 * for replay. Points become six-byte records, the records become base64 inside a one-line JSON
 * object, and the parser takes either such an object or the bare base64. Parsing alone rejects
 * nothing: it hands its result to the check, which judges window size, pen width and amount of
 * data against a screen and gives a verdict plus the decoded bytes. The tests share no state, so
 * their order does not matter.
 */
#include "sourcedata.h"

#include <gtest/gtest.h>

#include <climits>

using sourcedata::Verdict;

namespace {

PenPoint pt(int x, int y, int p) {
  PenPoint v;
  // The casts keep the low 16 bits, so arguments from 0 to 0xFFFF arrive unchanged.
  v.x = quint16(x);
  v.y = quint16(y);
  v.pressure = quint16(p);
  v.state = 7;  // never exported
  return v;
}

TEST(SourceData, RecordsAreLittleEndianTriples) {
  // The third point pins the byte order: 0x1234 must come out as 34 12, and 1024 (0x0400) as 00
  // 04. 0xFFFF is the largest coordinate a record can hold.
  const QVector<PenPoint> pts{pt(10, 20, 0), pt(11, 21, 512), pt(0x1234, 0xFFFF, 1024)};
  const QByteArray bytes = sourcedata::encodeRecords(pts);
  const QByteArray want = QByteArray::fromHex(
      "0A0014000000"
      "0B0015000002"
      "3412FFFF0004");
  EXPECT_EQ(bytes.toHex(), want.toHex());
  for (int i = 0; i < pts.size(); ++i) {
    // Records have no separator or header, so record i starts at byte 6 * i.
    const PenPoint back =
        sourcedata::recordAt(reinterpret_cast<const unsigned char*>(bytes.constData()) + 6 * i);
    EXPECT_EQ(back.x, pts[i].x);
    EXPECT_EQ(back.y, pts[i].y);
    EXPECT_EQ(back.pressure, pts[i].pressure);
    // The points went in with state 7; a record has no room for it, so it reads back as 0.
    EXPECT_EQ(back.state, 0u);
  }
}

TEST(SourceData, ExportTextIsCompactSortedWithLineFeed) {
  const QVector<PenPoint> pts{pt(10, 20, 0), pt(11, 21, 512)};
  // Two records are 12 bytes, which make 16 base64 characters without padding.
  EXPECT_EQ(sourcedata::exportJson(pts, 464, 241, 1024, 3),
            "{\"penWidth\":3,\"pressLevel\":1024,\"sourceData\":\"CgAUAAAACwAVAAAC\","
            "\"wndHeight\":241,\"wndWidth\":464}\n");
  // Without points the member stays, as an empty string, and a pressure level of -1 is written as
  // it is.
  EXPECT_EQ(sourcedata::exportJson({}, 500, 300, -1, 1),
            "{\"penWidth\":1,\"pressLevel\":-1,\"sourceData\":\"\",\"wndHeight\":300,\"wndWidth\":"
            "500}\n");
}

TEST(SourceData, ParseJsonAndBareText) {
  // Round trip of the export, with a comment and members in another order.
  const auto j = sourcedata::parse(
      "/* saved */ {\"wndWidth\":501,\"sourceData\":\"CgAUAAAA\",\"penWidth\":4,"
      "\"wndHeight\":300,\"pressLevel\":2048}");
  EXPECT_TRUE(j.json);
  EXPECT_EQ(j.data, "CgAUAAAA");
  EXPECT_EQ(j.wndWidth, 501);
  EXPECT_EQ(j.wndHeight, 300);
  EXPECT_EQ(j.pressLevel, 2048);
  EXPECT_EQ(j.penWidth, 4);

  // Members of another kind change nothing.
  const auto k = sourcedata::parse(
      "{\"sourceData\":5,\"wndWidth\":\"500\",\"wndHeight\":300.5,\"penWidth\":true,"
      "\"pressLevel\":null}");
  EXPECT_TRUE(k.json);
  EXPECT_EQ(k.data, "");
  // A quoted number, a fraction, a boolean and a null each leave their member unset, yet the text
  // still counts as JSON.
  EXPECT_FALSE(k.wndWidth || k.wndHeight || k.penWidth || k.pressLevel);

  // Anything that is not a JSON object is the data itself.
  // That includes nesting too deep for the JSON reader, which must not throw.
  const std::string deep(5000, '[');
  for (const std::string& bare :
       {std::string("CgAUAAAACwAVAAAC"), std::string("[1,2]"), std::string("42"), deep}) {
    const auto b = sourcedata::parse(bare);
    // Only the first 20 characters are printed, as one input is 5000 brackets long.
    EXPECT_FALSE(b.json) << bare.substr(0, 20);
    EXPECT_EQ(b.data, bare);
  }
}

struct CheckCase {
  const char* name;
  std::string text;
  Verdict verdict;
  // Compared only when the verdict is Ok; the 0 in the other rows is a filler.
  int decodedBytes;
};

TEST(SourceData, CheckTable) {
  const QSize screen(1920, 1080);
  // One record over the limit, while the next text holds exactly the limit, so the pair pins the
  // boundary.
  const std::string big =
      QByteArray(6 * (sourcedata::kMaxReplayRecords + 1), 'x').toBase64().toStdString();
  const std::string max =
      QByteArray(6 * sourcedata::kMaxReplayRecords, 'x').toBase64().toStdString();
  const CheckCase cases[] = {
      {"bare text", "CgAUAAAACwAVAAAC", Verdict::Ok, 12},
      // 13 bytes: the replay uses two records and ignores the last byte.
      {"trailing byte kept for the thread", "CgAUAAAACwAVAAACBw==", Verdict::Ok, 13},
      {"characters outside the alphabet skipped", "CgAU\n AAAA!!CwAVAAAC", Verdict::Ok, 12},
      {"one character", "C", Verdict::TooShort, 0},
      {"object without sourceData", "{\"wndWidth\":500}", Verdict::TooShort, 0},
      // Bad values are reported even when there is nothing to replay.
      {"bad window without data", "{\"wndWidth\":0}", Verdict::BadWindow, 0},
      {"window fits", "{\"sourceData\":\"CgAU\",\"wndWidth\":1920,\"wndHeight\":1020}", Verdict::Ok,
       3},
      {"window wider than screen", "{\"sourceData\":\"CgAU\",\"wndWidth\":1921}",
       Verdict::BadWindow, 0},
      {"negative width", "{\"sourceData\":\"CgAU\",\"wndWidth\":-4}", Verdict::BadWindow, 0},
      {"zero height", "{\"sourceData\":\"CgAU\",\"wndHeight\":0}", Verdict::BadWindow, 0},
      // 50 + 1021 + 10 > 1080.
      {"height with title over screen", "{\"sourceData\":\"CgAU\",\"wndHeight\":1021}",
       Verdict::BadWindow, 0},
      {"height that would overflow", "{\"sourceData\":\"CgAU\",\"wndHeight\":2147483647}",
       Verdict::BadWindow, 0},
      {"zero pen", "{\"sourceData\":\"CgAU\",\"penWidth\":0}", Verdict::BadPen, 0},
      {"huge pen", "{\"sourceData\":\"CgAU\",\"penWidth\":100000}", Verdict::BadPen, 0},
      {"most records", max, Verdict::Ok, 6 * sourcedata::kMaxReplayRecords},
      {"too many records", big, Verdict::TooMany, 0},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray decoded;
    // The 50 is the title height: a window 1020 high just fits, as 50 + 1020 + 10 = 1080.
    EXPECT_EQ(sourcedata::check(sourcedata::parse(c.text), 50, screen, &decoded), c.verdict);
    if (c.verdict == Verdict::Ok) {
      EXPECT_EQ(decoded.size(), c.decodedBytes);
    }
  }
}

}  // namespace
