// padprobe's DES routines against the standard's worked examples and
// against mbedtls as an independent oracle.
#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <cstring>
#include <random>
#include <string>

#include "mydes.h"
#include "testutil.h"

namespace des = padprobe::des;
using padprobe_test::Bytes;
using padprobe_test::hex;

namespace {

// The pointer is only valid while b lives. A temporary from hex() lasts until the end of the full
// expression, so a call may read it, but a pointer kept for a later statement would dangle.
const char* chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

std::string bytesHex(const char* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // Goes through unsigned char because a plain char with its top bit set may be negative, and
    // the shift would then index outside kDigits. The byte 85 gives the digits 8 and 5.
    const auto v = static_cast<unsigned char>(p[i]);
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

TEST(Des, KnownAnswers) {
  struct Case {
    const char* key;
    const char* block;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(des::InitializeKey(chars(hex(c.key)), 0), 0);
    ASSERT_EQ(des::EncryptData(chars(hex(c.block)), 0), 0);
    EXPECT_STREQ(des::GetCiphertextInHex(), c.cipher);
    EXPECT_EQ(bytesHex(des::GetCiphertextInBytes(), 8), c.cipher);

    // The binary text carries the same 64 bits, most significant first.
    const std::string binary = des::GetCiphertextInBinary();
    // Asserted before the loop, which indexes up to position 63.
    ASSERT_EQ(binary.size(), 64u);
    const Bytes expected = hex(c.cipher);
    // Bit i sits in byte i / 8 at shift 7 - i % 8. For the first case, i = 10 picks byte 1, E8,
    // shifted right by 5, which gives 7 and so a '1'.
    for (unsigned i = 0; i < 64; ++i)
      EXPECT_EQ(binary[i], ((expected[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0') << i;

    // Deciphering with the same slot gives the block back.
    const Bytes cipher(des::szCiphertextInBytes, des::szCiphertextInBytes + 8);
    // The input is a copy, so decryption does not read from one of the module's own result
    // buffers.
    ASSERT_EQ(des::DecryptData(chars(cipher), 0), 0);
    EXPECT_EQ(bytesHex(des::szPlaintextInBytes, 8), c.block);
    const char* plain = des::GetPlaintext();
    EXPECT_EQ(bytesHex(plain, 8), c.block);
    // The text buffer holds nine bytes, the block and a closing zero.
    EXPECT_EQ(plain[8], '\0');
  }
}

// The fixed seed makes a reported pair number reproducible.
TEST(Des, AgreesWithMbedtlsOnRandomPairs) {
  std::mt19937 rng(20261217);
  mbedtls_des_context enc, dec;
  mbedtls_des_init(&enc);
  mbedtls_des_init(&dec);
  for (int n = 0; n < 1000; ++n) {
    unsigned char key[8], block[8], want[8], back[8];
    // Takes the low eight bits of each draw. Key parity is left as it falls, because DES does not
    // use the lowest bit of a key byte.
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& b : block) b = static_cast<unsigned char>(rng());
    mbedtls_des_setkey_enc(&enc, key);
    mbedtls_des_setkey_dec(&dec, key);
    mbedtls_des_crypt_ecb(&enc, block, want);

    // Even pairs use slot 0 and odd pairs slot 1, so each slot gets 500 keys.
    const unsigned slot = n % 2;
    ASSERT_EQ(des::InitializeKey(reinterpret_cast<char*>(key), slot), 0);
    ASSERT_EQ(des::EncryptData(reinterpret_cast<char*>(block), slot), 0);
    ASSERT_EQ(std::memcmp(des::szCiphertextInBytes, want, 8), 0) << "pair " << n;

    // Starts from the mbedtls ciphertext. The result must match both the oracle's decryption and
    // the original block.
    ASSERT_EQ(des::DecryptData(reinterpret_cast<char*>(want), slot), 0);
    mbedtls_des_crypt_ecb(&dec, want, back);
    ASSERT_EQ(std::memcmp(des::szPlaintextInBytes, back, 8), 0) << "pair " << n;
    ASSERT_EQ(std::memcmp(des::szPlaintextInBytes, block, 8), 0) << "pair " << n;
  }
  mbedtls_des_free(&enc);
  mbedtls_des_free(&dec);
}

TEST(Des, SlotsAreIndependentAndNewKeyClearsResults) {
  const Bytes block = hex("0123456789ABCDEF");
  ASSERT_EQ(des::InitializeKey(chars(hex("133457799BBCDFF1")), 0), 0);
  ASSERT_EQ(des::EncryptData(chars(block), 0), 0);
  ASSERT_EQ(des::DecryptData(chars(block), 0), 0);
  // Marks the two long buffers by hand, so the check below can tell clearing from having been zero
  // before. Index 8191 is the last one, which catches a clear that stops short.
  des::szFPlaintextAnyLength[100] = 1;
  des::szFCiphertextAnyLength[8191] = 1;

  // Loads slot 1 only, yet the results just made with slot 0 must go too, since both slots share
  // the buffers.
  ASSERT_EQ(des::InitializeKey(chars(hex("0E329232EA6D0D73")), 1), 0);
  // Every result buffer is cleared; the round keys stay.
  const auto allZero = [](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  EXPECT_TRUE(allZero(des::szCiphertextRaw, 64));
  EXPECT_TRUE(allZero(des::szPlaintextRaw, 64));
  EXPECT_TRUE(allZero(des::szCiphertextInBytes, 8));
  EXPECT_TRUE(allZero(des::szPlaintextInBytes, 8));
  // 64 digits and the terminator; the hex text is 16 and one, the plaintext eight and one.
  EXPECT_TRUE(allZero(des::szCiphertextInBinary, 65));
  EXPECT_TRUE(allZero(des::szCiphertextInHex, 17));
  EXPECT_TRUE(allZero(des::szPlaintext, 9));
  EXPECT_TRUE(allZero(des::szFPlaintextAnyLength, 8192));
  EXPECT_TRUE(allZero(des::szFCiphertextAnyLength, 8192));

  // Slot 0 is used without loading its key again, so the known ciphertext appears only if its
  // round keys survived.
  ASSERT_EQ(des::EncryptData(chars(block), 0), 0);
  EXPECT_STREQ(des::GetCiphertextInHex(), "85E813540F0AB405");
  ASSERT_EQ(des::EncryptData(chars(hex("8787878787878787")), 1), 0);
  EXPECT_STREQ(des::GetCiphertextInHex(), "0000000000000000");
}

TEST(Des, BadSlotOrNullChangesNothing) {
  ASSERT_EQ(des::InitializeKey(chars(hex("133457799BBCDFF1")), 0), 0);
  ASSERT_EQ(des::EncryptData(chars(hex("0123456789ABCDEF")), 0), 0);
  char keys[sizeof des::szSubKeys];
  // Copies the whole array, so the later comparison covers the round keys of both slots.
  std::memcpy(keys, des::szSubKeys, sizeof keys);

  // Slots 0 and 1 work, so 2 is the first number out of range.
  EXPECT_EQ(des::InitializeKey(chars(hex("0E329232EA6D0D73")), 2), -1);
  EXPECT_EQ(des::InitializeKey(nullptr, 0), -1);
  EXPECT_EQ(des::EncryptData(chars(hex("0000000000000000")), 2), -1);
  EXPECT_EQ(des::DecryptData(nullptr, 0), -1);
  EXPECT_EQ(std::memcmp(keys, des::szSubKeys, sizeof keys), 0);
  // The old result is still there, so a refused InitializeKey also leaves out its clearing step.
  EXPECT_STREQ(des::GetCiphertextInHex(), "85E813540F0AB405");
}

TEST(Des, Conversions) {
  // Hex2Bits converts its text to nibble values in place first.
  char text[] = "a5F0";
  char bits[16];
  // The count is in bits: four characters of four bits each. The text must be writable and is no
  // longer readable as hex afterwards.
  des::Hex2Bits(text, bits, 16);
  EXPECT_EQ(text[0], 10);
  EXPECT_EQ(text[1], 5);
  EXPECT_EQ(text[2], 15);
  EXPECT_EQ(text[3], 0);
  const char want[16] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bits, want, 16), 0);

  char back[5];
  // Needs five chars, four digits and the terminator. The digits come out in upper case whatever
  // the case of the input.
  des::Bits2Hex(back, bits, 16);
  EXPECT_STREQ(back, "A5F0");
  char bytes[2];
  des::Bits2Bytes(bytes, bits, 16);
  EXPECT_EQ(bytesHex(bytes, 2), "A5F0");
  char again[16];
  des::Bytes2Bits(bytes, again, 16);
  EXPECT_EQ(std::memcmp(again, want, 16), 0);

  char low[4];
  des::Int2Bits(0x1D, low);  // only the low 4 bits, 1101
  const char wantLow[4] = {1, 1, 0, 1};
  EXPECT_EQ(std::memcmp(low, wantLow, 4), 0);
}

}  // namespace
