// padprobe's single-block DES on arrays with one byte per bit. Nothing in
// the tool calls it. Single DES is broken for secrecy: these routines
// protect nothing and must not be used to.
//
// The state is module-wide (two key slots of round keys and the buffers of
// the last result), so callers share it and must not run it from two
// threads at once.
#pragma once

#include <cstdint>

namespace padprobe::des {

inline constexpr unsigned kKeySlots = 2;

// Round keys: slot × round × 48 bits; written only by the key schedule.
extern char szSubKeys[kKeySlots][16][48];
// The last results, as bits (0 or 1) and as bytes.
extern char szCiphertextRaw[64];
extern char szPlaintextRaw[64];
extern char szCiphertextInBytes[8];
extern char szPlaintextInBytes[8];
// Text forms, NUL-terminated.
extern char szCiphertextInBinary[65];
extern char szCiphertextInHex[17];
extern char szPlaintext[9];
// Only ever cleared.
extern char szFPlaintextAnyLength[8192];
extern char szFCiphertextAnyLength[8192];

// Clears every buffer above except szSubKeys.
void MyDES();

// MyDES, then the 16 round keys of key (8 bytes) into slot. -1 for a NULL
// key or a slot other than 0 or 1, else 0.
int InitializeKey(const char* key, unsigned slot);
// Enciphers / deciphers one 8-byte block with the round keys of slot.
// -1 for a NULL block or a bad slot (nothing changes), else 0.
int EncryptData(const char* block, unsigned slot);
int DecryptData(const char* block, unsigned slot);

// 64 characters '0'/'1' of the last ciphertext and a NUL.
char* GetCiphertextInBinary();
// 16 upper-case hexadecimal digits of the last ciphertext and a NUL.
char* GetCiphertextInHex();
// The 8 bytes of the last ciphertext.
char* GetCiphertextInBytes();
// The 8 bytes of the last plaintext followed by a NUL.
char* GetPlaintext();

// Bit-array conversions; bit arrays hold one bit per byte, most significant
// bit of each byte first.
void Bytes2Bits(const char* src, char* dstBits, unsigned sizeBits);
void Bits2Bytes(char* dst, const char* srcBits, unsigned sizeBits);
// The low 4 bits of value, most significant first.
void Int2Bits(unsigned value, char* dstBits);
// Upper-case hexadecimal digits of sizeBits bits (a multiple of 4), and a NUL.
void Bits2Hex(char* dst, const char* srcBits, unsigned sizeBits);
// Turns the sizeBits / 4 hexadecimal digits of src into nibble values in
// place, then into bits. A character that is no hexadecimal digit counts 0.
void Hex2Bits(char* src, char* dstBits, unsigned sizeBits);
// a ^= b over len bytes.
void XOR(char* a, const char* b, unsigned len);

// The steps of the algorithm.
void InitialPermuteData(const char* srcBits, char* dstBits);  // 64 → 64
void ExpansionR(const char* srcBits, char* dstBits);          // 32 → 48
void CompressFuncS(const char* srcBits, char* dstBits);       // 48 → 32, the S-boxes
void PermutationP(const char* srcBits, char* dstBits);        // 32 → 32
// The 16 round keys of a 64-bit key into slot (0 or 1; others ignored).
void CreateSubKey(const char* keyBits, unsigned slot);
// One round with the round key of slot: left becomes the old right half,
// right becomes old left ^ P(S(E(old right) ^ key)).
void FunctionF(char* leftBits, char* rightBits, unsigned round, unsigned slot);

}  // namespace padprobe::des
