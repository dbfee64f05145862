// The raster library's byte-string, wide-string and character-code functions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KRBase.h"

namespace {

// Each converter writes the digits and a terminator and returns the character count without the
// terminator, so the returned number can serve as the next write offset.
TEST(AnsiText, NumbersToText) {
  char buf[400];
  EXPECT_EQ(ansi_from_u32(buf, 0), 1);
  EXPECT_STREQ(buf, "0");
  // The argument converts to unsigned, so -1 becomes 4294967295, ten digits.
  EXPECT_EQ(ansi_from_u32(buf, -1), 10);
  EXPECT_STREQ(buf, "4294967295");
  EXPECT_EQ(ansi_from_u64(buf, UINT64_MAX), 20);
  EXPECT_STREQ(buf, "18446744073709551615");
  EXPECT_EQ(ansi_from_u64(buf, 7), 1);
  EXPECT_STREQ(buf, "7");
  // The magnitude 2147483648 does not fit in an int, so the sign has to be split off through an
  // unsigned value. A sign and ten digits give 11.
  EXPECT_EQ(ansi_from_i32(buf, INT_MIN), 11);
  EXPECT_STREQ(buf, "-2147483648");
  EXPECT_EQ(ansi_from_i32(buf, -5), 2);
  EXPECT_STREQ(buf, "-5");
  EXPECT_EQ(ansi_from_i32(buf, 120), 3);
  EXPECT_STREQ(buf, "120");
  // The fraction always has eight digits: one integer digit, the point and eight decimals make 10.
  EXPECT_EQ(ansi_from_f64(buf, 1.5), 10);
  EXPECT_STREQ(buf, "1.50000000");
  EXPECT_EQ(ansi_from_f32(buf, -0.25f), 11);
  EXPECT_STREQ(buf, "-0.25000000");
  // The documented worst cases fit their sizes.
  EXPECT_EQ(ansi_from_f64(buf, -1.7976931348623157e308), 319);
  // Sign, 39 integer digits, point and eight decimals make 49. The double above has 309 integer
  // digits and so reaches 319, or 320 bytes with its terminator.
  EXPECT_EQ(ansi_from_f32(buf, -3.40282347e38f), 49);
  EXPECT_EQ(absolute32(INT_MIN), 2147483648u);
  EXPECT_EQ(absolute32(-7), 7u);
}

TEST(AnsiText, TextToNumbers) {
  // One string goes through both parsers, which stop at the first character that is no digit to
  // them and keep the low 32 bits on overflow. Hex takes no sign, so "-12x" gives 0 there and -12
  // in decimal. "4294967297" is 2^32 + 1, which wraps to 1 in decimal, while as hex its last eight
  // digits remain.
  struct Case {
    const char* s;
    unsigned hex;
    int dec;
  } cases[] = {
      {"1aF", 0x1AF, 1},
      {"1G", 1, 1},
      {"-12x", 0, -12},
      {"x", 0, 0},
      {"4294967297", 0x94967297, 1},
      {"+42", 0, 42},
      {"", 0, 0},
      {"fFfFfFfF1", 0xFFFFFFF1, 0},
      {"-2147483648", 0, INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ansi_to_u32_hex(c.s), c.hex) << c.s;
    EXPECT_EQ(ansi_to_i32(c.s), c.dec) << c.s;
  }
  EXPECT_EQ(ucs_to_i32(L"-42"), -42);
  // Unlike ansi_to_i32, the wide parser takes only a minus sign; a plus ends the number before its
  // first digit.
  EXPECT_EQ(ucs_to_i32(L"+5"), 0);
  EXPECT_EQ(ucs_to_i32(L"17z"), 17);
  EXPECT_EQ(ucs_to_i32(L"4294967297"), 1);
}

TEST(AnsiText, SearchesAndComparisons) {
  EXPECT_LT(ansi_cmpi("abc", "ABD"), 0);
  EXPECT_EQ(ansi_cmpi("Abc", "aBC"), 0);
  // Letters fold to upper case before the subtraction, so the shorter string's terminator against
  // 'c' gives 0 - 'C', or -67.
  EXPECT_EQ(ansi_cmpi("ab", "abc"), -'C');
  // The two codes differ by 32, just as a letter's two cases do, so folding by that bit alone
  // would call them equal.
  EXPECT_EQ(ansi_cmpi("a[", "A{"), '[' - '{');  // only letters fold
  const char* path = "a/b/c";
  EXPECT_EQ(ansi_rchr(path, '/'), path + 3);
  EXPECT_EQ(ansi_chr(path, '/'), path + 1);
  EXPECT_EQ(ansi_find(path, 'c'), 4);
  EXPECT_EQ(ansi_find(path, 'z'), -1);
  // The terminator does not count as part of the text, unlike with strchr.
  EXPECT_EQ(ansi_find(path, 0), -1);
  EXPECT_EQ(ansi_chr(nullptr, 'a'), nullptr);
  EXPECT_EQ(ansi_rchr(nullptr, 'a'), nullptr);
  EXPECT_EQ(ansi_rchr("", 'a'), nullptr);
  EXPECT_EQ(ansi_rchr("abc", 'z'), nullptr);
  char* d = ansi_dup("hello");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "hello");
  // The copy belongs to the caller and goes back through the library's own KRFree.
  KRFree(d);
  EXPECT_EQ(ansi_dup(nullptr), nullptr);
}

TEST(WideText, ComparisonsAndCopies) {
  EXPECT_EQ(ucs_cmp(L"abc", L"abc"), 0);
  EXPECT_EQ(ucs_cmp(L"abd", L"abc"), 1);
  EXPECT_EQ(ucs_cmp(L"ab", L"abc"), -'c');
  EXPECT_EQ(ucs_ncmp(L"abX", L"abY", 2), 0);
  EXPECT_EQ(ucs_ncmp(L"abX", L"abY", 3), 'X' - 'Y');
  // A count of 0 compares nothing and so reports equality.
  EXPECT_EQ(ucs_ncmp(L"a", L"b", 0), 0);
  EXPECT_EQ(ucs_cmpi(L"HeLLo", L"hello"), 0);
  EXPECT_EQ(ucs_cmpi(L"ab", L"aC"), 'b' - 'C');  // the raw units' difference
  EXPECT_EQ(ucs_len(L"four"), 4);
  EXPECT_EQ(ucs_len(nullptr), 0);
  EXPECT_EQ(ucs_find(L"abcb", L'b'), 1);
  EXPECT_EQ(ucs_find(L"abc", L'z'), -1);

  wchar_t buf[16];
  ucs_cpy(buf, L"ab");
  ucs_cat(buf, L"cd");
  EXPECT_EQ(std::wstring(buf), L"abcd");
  // The filler makes it visible which units the bounded copy leaves alone.
  std::wmemset(buf, L'#', 16);
  EXPECT_EQ(ucs_ncpy(buf, L"xyz", 2), buf);
  // The explicit length is needed because the copied text has no terminator to stop a plain
  // wstring constructor.
  EXPECT_EQ(std::wstring(buf, 3), L"xy#");  // no terminator
  // Only 'q' is written: the 'y' of the previous copy survives, so the rest is neither padded nor
  // terminated.
  ucs_ncpy(buf, L"q", 5);                   // stops at the source's end
  EXPECT_EQ(std::wstring(buf, 3), L"qy#");

  EXPECT_EQ(ucs_valid_filename(L"a:b"), 0);
  EXPECT_EQ(ucs_valid_filename(L"a.b"), 1);
  // Double quotes are accepted, and so is an empty name; callers that need a non-empty name must
  // test for that themselves.
  EXPECT_EQ(ucs_valid_filename(L"say \"hi\""), 1);
  EXPECT_EQ(ucs_valid_filename(L""), 1);
  for (const wchar_t* bad : {L"*", L"a/b", L"<", L">", L"?", L"a\\b", L"|"})
    EXPECT_EQ(ucs_valid_filename(bad), 0) << static_cast<int>(bad[0]);

  // The swap exchanges the two low bytes of each unit up to the zero unit. Where wchar_t has 32
  // bits, the upper half is dropped as well: 0x7FFF0102 becomes 0x0201.
  wchar_t swapped[] = {0x3412, static_cast<wchar_t>(0x7FFF0102), 0};
  cvt_ending_ws(swapped);
  EXPECT_EQ(swapped[0], 0x1234);
  EXPECT_EQ(swapped[1], 0x0201);
}

TEST(WideText, KnuthMorrisPratt) {
  // len is an upper limit on the pattern, which also ends at its terminator: "ab" with 9 still
  // matches as two units, "aa" with 1 searches for a single 'a', and 0 matches at once at index 0.
  struct Case {
    const wchar_t* text;
    const wchar_t* pattern;
    unsigned short len;
    int want;
  } cases[] = {
      {L"aab", L"ab", 2, 1},      {L"aaab", L"aab", 3, 1}, {L"abcabd", L"abd", 3, 3},
      {L"ababac", L"abac", 4, 2}, {L"xyz", L"q", 1, -1},   {L"xab", L"ab", 9, 1},
      {L"abc", L"zz", 0, 0},      {L"", L"a", 1, -1},      {L"aaaa", L"aa", 1, 0},
  };
  for (const Case& c : cases) {
    // The extra entry keeps the vector non-empty for length 0, and the 0xBEEF filler would send
    // the search far out of the pattern if it used an entry that was not built.
    std::vector<unsigned short> next(c.len + 1, 0xBEEF);
    // The table has to come from the same pattern and length as the search that follows.
    ucs_getnexts_kmp(c.pattern, next.data(), c.len);
    EXPECT_EQ(ucs_find_kmp(c.text, c.pattern, next.data(), c.len), c.want) << c.pattern;
  }
  // The table: exactly min(len, pattern length) entries.
  unsigned short next[8];
  std::fill(std::begin(next), std::end(next), 0xBEEF);
  ucs_getnexts_kmp(L"abcab", next, 3);
  EXPECT_EQ(std::vector<unsigned short>(next, next + 4),
            (std::vector<unsigned short>{0, 0, 0, 0xBEEF}));
  std::fill(std::begin(next), std::end(next), 0xBEEF);
  // Entry i is the length of the longest proper prefix that also ends the first i units. For i =
  // 4, "aaba" begins and ends with "a", hence 1; for i = 3, "aab" has no such prefix, hence 0.
  ucs_getnexts_kmp(L"aabaa", next, 9);
  EXPECT_EQ(std::vector<unsigned short>(next, next + 6),
            (std::vector<unsigned short>{0, 0, 1, 0, 1, 0xBEEF}));
  // Either case, in the table and in the search.
  ucs_getnextsi_kmp(L"AB", next, 2);
  EXPECT_EQ(ucs_findi_kmp(L"xab", L"AB", next, 2), 1);
  ucs_getnextsi_kmp(L"aAb", next, 3);
  EXPECT_EQ(next[2], 1);
  // After "AA" matches, the third 'A' fails against 'b'. Entry 2 resumes at pattern index 1
  // without rereading the text, and the match starts at 1.
  EXPECT_EQ(ucs_findi_kmp(L"AAAB", L"aAb", next, 3), 1);
  EXPECT_EQ(ucs_findi_kmp(L"x[", L"{", next, 1), -1);
}

std::vector<int> bytes(const unsigned char* p, int n) { return std::vector<int>(p, p + n); }

TEST(CharCodes, Utf8Encoding) {
  // The rows sit on both sides of the length limits, up to the six-byte form that ends at
  // 0x7FFFFFFF. One above that has no encoding and returns 0.
  struct Case {
    unsigned cp;
    std::vector<int> want;
  } cases[] = {
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0x20AC, {0xE2, 0x82, 0xAC}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
      {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
      {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
      {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
      {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
      {0x80000000, {}},
  };
  for (const Case& c : cases) {
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    const int n = cvt_char_UCS4_To_UTF8(c.cp, out);
    EXPECT_EQ(bytes(out, n), c.want) << std::hex << c.cp;
    EXPECT_EQ(out[n], 0xEE) << std::hex << c.cp;  // nothing past the sequence
    // A null buffer only measures, so a caller can size its output first.
    EXPECT_EQ(cvt_char_UCS4_To_UTF8(c.cp, nullptr), n);
    if (n == 0) continue;
    unsigned back = 0;
    EXPECT_EQ(cvt_char_UTF8_To_UCS4(out, back), n);
    EXPECT_EQ(back, c.cp);
  }
}

TEST(CharCodes, Utf8Decoding) {
  // n is the number of bytes consumed, 0 for a rejected sequence. The decoder checks the form of
  // the bytes and not the value: C0 80 yields 0 with length 2, so success must be read from n and
  // not from cp.
  struct Case {
    std::vector<unsigned char> in;  // a 0 byte follows
    bool inner;
    int n;
    unsigned cp;
  } cases[] = {
      {{0xC3, 0x28}, false, 0, 0},
      {{0xC0, 0x80}, false, 2, 0},
      {{0xED, 0xA0, 0x80}, false, 3, 0xD800},
      {{0xFE}, false, 0, 0},
      {{0xFF}, false, 0, 0},
      {{0x80}, false, 0, 0},
      {{0xE2, 0x82}, false, 0, 0},
      {{0x41}, false, 1, 0x41},
      {{0x90, 0x73}, true, 1, 0x2019},
      {{0x90, 0x41}, true, 0, 0},
      {{0x90, 0x73}, false, 0, 0},
      {{0xC3, 0xA9}, true, 2, 0xE9},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> s = c.in;
    // The zero is no continuation byte, so a truncated sequence such as E2 82 is rejected there.
    s.push_back(0);
    unsigned cp = 0;
    // The inner variant also knows the pair 90 73. It returns 0x2019 but consumes one byte, which
    // leaves the 's' to be decoded as the next character.
    const int n =
        c.inner ? cvt_char_UTF8_To_UCS4_inner(s.data(), cp) : cvt_char_UTF8_To_UCS4(s.data(), cp);
    EXPECT_EQ(n, c.n) << std::hex << int(c.in[0]);
    EXPECT_EQ(n ? cp : 0u, c.cp) << std::hex << int(c.in[0]);
  }
}

TEST(CharCodes, Utf16) {
  // For 0x1F600, subtracting 0x10000 leaves 0xF600; its high bits 0x3D give 0xD83D and its low ten
  // bits 0x200 give 0xDE00. Values from 0xF0000 up produce two zeros.
  struct Case {
    unsigned cp;
    unsigned short a, b;
  } cases[] = {{0x41, 0x41, 0},           {0xFFFF, 0xFFFF, 0},       {0x10000, 0xD800, 0xDC00},
               {0x1F600, 0xD83D, 0xDE00}, {0xEFFFF, 0xDB7F, 0xDFFF}, {0xF0000, 0, 0},
               {0x10FFFF, 0, 0}};
  for (const Case& c : cases) {
    // Starting from 1 proves that both units are written, even when the second is 0.
    unsigned short out[2] = {1, 1};
    cvt_ucs4_utf16(c.cp, out);
    EXPECT_EQ(out[0], c.a) << std::hex << c.cp;
    EXPECT_EQ(out[1], c.b) << std::hex << c.cp;
  }
  const unsigned short pair[] = {0xD83D, 0xDE00};
  unsigned cp = 0;
  const unsigned short* next = cvt_utf16_ucs4(pair, &cp);
  EXPECT_EQ(cp, 0xD83Du);  // not combined with its partner
  EXPECT_EQ(next, pair + 1);
}

TEST(CharCodes, TextDecoding) {
  unsigned out[8];
  // The literal is split because 'b' is a hex digit and would otherwise extend the \xAC escape.
  EXPECT_EQ(cvt_ltou("a\xE2\x82\xAC"
                     "b",
                     out, 7),
            3);
  EXPECT_EQ(std::vector<unsigned>(out, out + 4), (std::vector<unsigned>{'a', 0x20AC, 'b', 0}));
  // The limit counts characters without the terminator, which lands in out[2]. An array of 8 can
  // therefore be given a limit of at most 7.
  EXPECT_EQ(cvt_ltou("abc", out, 2), 2);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(cvt_ltou("ab\xFFz", out, 7), 2);  // stops at the invalid byte
  EXPECT_EQ(cvt_ltou("", out, 7), 0);
  EXPECT_EQ(out[0], 0u);
  out[0] = 9;
  EXPECT_EQ(cvt_ltou("abc", out, 0), 0);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(cvt_ltou_inner("\x90sx", out, 7), 3);
  EXPECT_EQ(std::vector<unsigned>(out, out + 3), (std::vector<unsigned>{0x2019, 's', 'x'}));

  // A byte range without a terminator: a sequence cut by the range's end is
  // not decoded, and nothing past the range is read (ASan).
  auto cut = std::make_unique<char[]>(2);
  cut[0] = '\xE2';
  cut[1] = '\x82';
  EXPECT_EQ(cvt_ltou2(cut.get(), 2, out, 7), 0);
  auto text = std::make_unique<char[]>(5);
  std::memcpy(text.get(), "ab\xE2\x82\xAC", 5);
  EXPECT_EQ(cvt_ltou2(text.get(), 5, out, 7), 3);
  // Four bytes cut the euro sign after its second byte, so only 'a' and 'b' are decoded.
  EXPECT_EQ(cvt_ltou2(text.get(), 4, out, 7), 2);
  EXPECT_EQ(cvt_ltou2(text.get(), 0, out, 7), 0);
  // A negative length means that the text runs to its terminator.
  EXPECT_EQ(cvt_ltou2("abc", -1, out, 7), 3);
}

TEST(CharCodes, TextEncodingAndEscapes) {
  char out[64];
  const unsigned euros[] = {0x20AC, 0x20AC, 0};
  // The limit is tested before a character and not against its full size. With 3, the second euro
  // would start at 3 and is left out; with 4 it starts below the limit and ends at 6. The buffer
  // therefore needs room beyond len.
  EXPECT_EQ(cvt_utol(euros, out, 3), 3);
  EXPECT_EQ(bytes(reinterpret_cast<unsigned char*>(out), 4),
            (std::vector<int>{0xE2, 0x82, 0xAC, 0}));
  EXPECT_EQ(cvt_utol(euros, out, 4), 6);  // the second one starts below len
  EXPECT_EQ(cvt_utol(euros, out, 0), 0);
  EXPECT_EQ(out[0], 0);
  const unsigned bad[] = {'a', 0x80000000u, 'b', 0};
  // An unencodable value ends this conversion, whereas the XML and URL writers below skip it and
  // go on.
  EXPECT_EQ(cvt_utol(bad, out, 60), 1);
  EXPECT_STREQ(out, "a");
  const unsigned abc[] = {'a', 'b', 'c', 0};
  EXPECT_EQ(cvt_utol2(abc, 2, out, 60), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(cvt_utol2(abc, 0, out, 60), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cvt_utol2(abc, -1, out, 60), 3);

  const unsigned xml[] = {'<', 'a', '&', 'b', '>', 0};
  EXPECT_EQ(cvt_utoxml(xml, out, 60), 15);
  EXPECT_STREQ(out, "&lt;a&amp;b&gt;");
  const unsigned marks[] = {'\n', '\r', '"', '\'', 0x80000000u, 0xE9, 0};
  EXPECT_EQ(cvt_utoxml(marks, out, 60), 30);
  EXPECT_STREQ(out, "&#x000A;&#x000D;&quot;&apos;\xC3\xA9");
  // The first escape is written whole, so the result is 8 although len is 1.
  EXPECT_EQ(cvt_utoxml(marks, out, 1), 8);  // stops once len is reached

  const unsigned url[] = {'a', ' ', 'b', '/', 'c', 0};
  EXPECT_EQ(cvt_utourl(url, out, 60), 9);
  EXPECT_STREQ(out, "a%20b%2Fc");
  // Reserved characters become percent escapes, while the euro sign goes out as plain UTF-8 bytes.
  const unsigned all[] = {'#', '%', '&', '+', '=', '?', 0x80000000u, 0x20AC, 0};
  cvt_utourl(all, out, 60);
  EXPECT_STREQ(out, "%23%25%26%2B%3D%3F\xE2\x82\xAC");
}

}  // namespace
