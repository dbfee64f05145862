// padprobe's DES routines: the FIPS 46-3 tables as one-based bit positions,
// the key schedule, the rounds and the bit-array conversions. Kept on
// one-byte-per-bit arrays so that each round key can be inspected as is.
#include "mydes.h"

#include <cstring>

namespace padprobe::des {

// Both key slots share the result buffers below, so an operation with slot 1 overwrites what one
// with slot 0 left there. A caller that needs a result later must copy it first.
char szSubKeys[kKeySlots][16][48];
char szCiphertextRaw[64];
char szPlaintextRaw[64];
char szCiphertextInBytes[8];
char szPlaintextInBytes[8];
char szCiphertextInBinary[65];
char szCiphertextInHex[17];
char szPlaintext[9];
char szFPlaintextAnyLength[8192];
char szFCiphertextAnyLength[8192];

namespace {

// Entries count source bits from 1, starting at the most significant bit: the leading 58 puts
// src[57] first in the output.
const unsigned char kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// Exact inverse of the table above: its entry 58 is 1, which returns bit 1 to position 58, where
// the initial permutation took it from. A change to one table needs the matching change to the
// other.
const unsigned char kFinalPermutation[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

// Eight groups of six, one per S-box: four bits of the half plus the neighbour on each side. The
// first group, 32 1 2 3 4 5, wraps round to the last bit.
const unsigned char kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const unsigned char kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                         26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                         3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// Multiples of 8 do not occur, so the lowest bit of each key byte, its parity bit, is dropped: key
// bytes 0x10 and 0x11 give the same round keys. The first 28 entries fill one half, the other 28
// the second.
const unsigned char kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                            10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                            63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                            14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 rotated bits. The first 24 entries are at most 28 and read only the first
// half; the rest read only the second.
const unsigned char kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, a full turn, so after the last round both key halves are back where
// they started.
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Indexed by box, row and column. Values stay within 0 to 15, so each fits the four bits that
// Int2Bits writes.
const unsigned char kSBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                          {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                          {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                          {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                         {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                          {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                          {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                          {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                         {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                          {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                          {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                          {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                         {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                          {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                          {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                          {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                         {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                          {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                          {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                          {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                         {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                          {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                          {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                          {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                         {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                          {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                          {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                          {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                         {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                          {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                          {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                          {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// dst[i] = src[table[i] - 1] for the n entries of a one-based table.
void permute(const char* src, char* dst, const unsigned char* table, unsigned n) {
  // src and dst must not overlap: an output written early could be a source bit that a later entry
  // still reads.
  for (unsigned i = 0; i < n; ++i) dst[i] = src[table[i] - 1];
}

// by must be 1 or 2, because head holds only the bits that wrap round; kShifts has no other
// values. The remaining bits move within the same array, hence memmove.
void rotateLeft(char* half28, unsigned by) {
  char head[2];
  std::memcpy(head, half28, by);
  std::memmove(half28, half28 + by, 28 - by);
  std::memcpy(half28 + 28 - by, head, by);
}

// The 16 rounds with the round keys in the given order, then the swapped
// halves through the inverse permutation.
void runBlock(const char* block, unsigned slot, bool decrypt, char* outBits) {
  // The block is unpacked into local arrays before outBits is written. The rounds then work in
  // place on the two halves of permuted.
  char bits[64], permuted[64];
  Bytes2Bits(block, bits, 64);
  InitialPermuteData(bits, permuted);
  char* left = permuted;
  char* right = permuted + 32;
  // Enciphering takes round keys 0 to 15, deciphering 15 down to 0; nothing else differs between
  // the two directions.
  for (unsigned i = 0; i < 16; ++i) FunctionF(left, right, decrypt ? 15 - i : i, slot);
  char swapped[64];
  // FunctionF exchanges the halves in each round, including the last. Putting right before left
  // cancels that final exchange; without it the reversed key order would not undo an encipherment.
  std::memcpy(swapped, right, 32);
  std::memcpy(swapped + 32, left, 32);
  permute(swapped, outBits, kFinalPermutation, 64);
}

}  // namespace

// The round keys are left alone, so loading a key into one slot keeps the other slot usable.
void MyDES() {
  std::memset(szCiphertextRaw, 0, sizeof szCiphertextRaw);
  std::memset(szPlaintextRaw, 0, sizeof szPlaintextRaw);
  std::memset(szCiphertextInBytes, 0, sizeof szCiphertextInBytes);
  std::memset(szPlaintextInBytes, 0, sizeof szPlaintextInBytes);
  std::memset(szCiphertextInBinary, 0, sizeof szCiphertextInBinary);
  std::memset(szCiphertextInHex, 0, sizeof szCiphertextInHex);
  std::memset(szPlaintext, 0, sizeof szPlaintext);
  std::memset(szFPlaintextAnyLength, 0, sizeof szFPlaintextAnyLength);
  std::memset(szFCiphertextAnyLength, 0, sizeof szFCiphertextAnyLength);
}

int InitializeKey(const char* key, unsigned slot) {
  // The check comes before the clearing, so a rejected call leaves the earlier results in place.
  if (key == nullptr || slot >= kKeySlots) return -1;
  // Wipes the results of both slots, including the text that pointers from the getters refer to.
  // Read those results before loading another key.
  MyDES();
  char bits[64];
  Bytes2Bits(key, bits, 64);
  CreateSubKey(bits, slot);
  return 0;
}

int EncryptData(const char* block, unsigned slot) {
  if (block == nullptr || slot >= kKeySlots) return -1;
  // Only the bit and byte forms are refreshed here; the binary and hexadecimal texts keep their
  // old content until their getters run.
  runBlock(block, slot, false, szCiphertextRaw);
  Bits2Bytes(szCiphertextInBytes, szCiphertextRaw, 64);
  return 0;
}

int DecryptData(const char* block, unsigned slot) {
  if (block == nullptr || slot >= kKeySlots) return -1;
  // Since runBlock reads its input first, the pointer from GetCiphertextInBytes can be passed
  // straight in to reverse an EncryptData with the same slot.
  runBlock(block, slot, true, szPlaintextRaw);
  Bits2Bytes(szPlaintextInBytes, szPlaintextRaw, 64);
  return 0;
}

char* GetCiphertextInBinary() {
  // Rebuilt from the raw bits on each call, into one static buffer that later calls reuse.
  for (unsigned i = 0; i < 64; ++i) szCiphertextInBinary[i] = szCiphertextRaw[i] ? '1' : '0';
  szCiphertextInBinary[64] = '\0';
  return szCiphertextInBinary;
}

char* GetCiphertextInHex() {
  Bits2Hex(szCiphertextInHex, szCiphertextRaw, 64);
  return szCiphertextInHex;
}

// These are eight raw bytes without a terminator, and zero bytes may occur among them, so string
// functions do not fit; the length is fixed at 8.
char* GetCiphertextInBytes() { return szCiphertextInBytes; }

char* GetPlaintext() {
  // All eight bytes are copied, but a reader that treats the result as a string stops at the first
  // zero byte in the plaintext.
  std::memcpy(szPlaintext, szPlaintextInBytes, 8);
  szPlaintext[8] = '\0';
  return szPlaintext;
}

void Bytes2Bits(const char* src, char* dstBits, unsigned sizeBits) {
  // Byte i / 8 supplies the bit and 7 - i % 8 is its shift, so 0x41 becomes 0 1 0 0 0 0 0 1. src
  // needs sizeBits / 8 bytes, rounded up.
  for (unsigned i = 0; i < sizeBits; ++i)
    dstBits[i] = static_cast<char>((static_cast<unsigned char>(src[i / 8]) >> (7 - i % 8)) & 1);
}

void Bits2Bytes(char* dst, const char* srcBits, unsigned sizeBits) {
  // Bits are ORed in below, so the target must start at zero; for the same reason dst must not
  // overlap srcBits. The size rounds up: 12 bits fill two bytes, the low four bits of the second
  // staying 0.
  std::memset(dst, 0, (sizeBits + 7) / 8);
  for (unsigned i = 0; i < sizeBits; ++i)
    dst[i / 8] = static_cast<char>(static_cast<unsigned char>(dst[i / 8]) |
                                   ((srcBits[i] & 1) << (7 - i % 8)));
}

void Int2Bits(unsigned value, char* dstBits) {
  // Higher bits of value are ignored: 5 gives 0 1 0 1, and so does 21.
  for (unsigned i = 0; i < 4; ++i) dstBits[i] = static_cast<char>((value >> (3 - i)) & 1);
}

void Bits2Hex(char* dst, const char* srcBits, unsigned sizeBits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < sizeBits / 4; ++i) {
    unsigned nibble = 0;
    // Shifts the bits in from the left, so 1 0 1 0 ends as 10 and selects the digit A.
    for (unsigned b = 0; b < 4; ++b) nibble = (nibble << 1) | (srcBits[i * 4 + b] & 1);
    dst[i] = kDigits[nibble];
  }
  // dst therefore needs sizeBits / 4 + 1 characters: 17 for a 64-bit block, the size of
  // szCiphertextInHex.
  dst[sizeBits / 4] = '\0';
}

void Hex2Bits(char* src, char* dstBits, unsigned sizeBits) {
  // This pass overwrites the text with values 0 to 15, so src must be writable and serves once: in
  // a second call those values are no longer digits and would all count as 0.
  for (unsigned i = 0; i < sizeBits / 4; ++i) {
    const char c = src[i];
    if (c >= '0' && c <= '9')
      src[i] = static_cast<char>(c - '0');
    else if (c >= 'A' && c <= 'F')
      src[i] = static_cast<char>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      src[i] = static_cast<char>(c - 'a' + 10);
    else
      src[i] = 0;
  }
  for (unsigned i = 0; i < sizeBits / 4; ++i)
    Int2Bits(static_cast<unsigned char>(src[i]), dstBits + i * 4);
}

void XOR(char* a, const char* b, unsigned len) {
  for (unsigned i = 0; i < len; ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
}

void InitialPermuteData(const char* srcBits, char* dstBits) {
  permute(srcBits, dstBits, kInitialPermutation, 64);
}

void ExpansionR(const char* srcBits, char* dstBits) { permute(srcBits, dstBits, kExpansion, 48); }

void CompressFuncS(const char* srcBits, char* dstBits) {
  for (unsigned box = 0; box < 8; ++box) {
    const char* in = srcBits + box * 6;
    // The outer two of the six bits choose the row and the inner four the column. For box 0, input
    // 0 1 1 0 1 1 gives row 1 and column 13, where the table holds 5, written as 0 1 0 1.
    const unsigned row = static_cast<unsigned>(((in[0] & 1) << 1) | (in[5] & 1));
    const unsigned col = static_cast<unsigned>(((in[1] & 1) << 3) | ((in[2] & 1) << 2) |
                                               ((in[3] & 1) << 1) | (in[4] & 1));
    Int2Bits(kSBoxes[box][row][col], dstBits + box * 4);
  }
}

void PermutationP(const char* srcBits, char* dstBits) {
  permute(srcBits, dstBits, kPermutationP, 32);
}

void CreateSubKey(const char* keyBits, unsigned slot) {
  if (slot >= kKeySlots) return;
  char halves[56];
  permute(keyBits, halves, kPermutedChoice1, 56);
  for (unsigned round = 0; round < 16; ++round) {
    // The rotations accumulate in halves: round 0 uses a total shift of 1, round 1 of 2, round 2
    // of 4. The rounds must therefore be built in ascending order, and the halves turn separately.
    rotateLeft(halves, kShifts[round]);
    rotateLeft(halves + 28, kShifts[round]);
    permute(halves, szSubKeys[slot][round], kPermutedChoice2, 48);
  }
}

void FunctionF(char* leftBits, char* rightBits, unsigned round, unsigned slot) {
  if (round >= 16 || slot >= kKeySlots) return;
  char expanded[48], boxed[32], mixed[32];
  // Works on copies, since the unmodified right half is still needed as the next left half.
  ExpansionR(rightBits, expanded);
  XOR(expanded, szSubKeys[slot][round], 48);
  CompressFuncS(expanded, boxed);
  PermutationP(boxed, mixed);
  // The old left half must go into mixed before the next line overwrites it.
  XOR(mixed, leftBits, 32);
  std::memcpy(leftBits, rightBits, 32);
  std::memcpy(rightBits, mixed, 32);
}

}  // namespace padprobe::des
