// Safe-mode callbacks: msg_signature, the Encrypt element and decryption.
// Hostile plain texts are built here with OpenSSL directly, so the checks of
// DecryptMessage are reached with exactly the bytes each case needs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <memory>
#include <string>

#include "middleware/notice/callback_crypto.h"

namespace wxnotice::middleware::notice {
namespace {

using namespace std::string_literals;

// The published example of the scheme.
constexpr char kReferenceKey[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
// Pairs with kReferenceKey: kReferenceEncrypt decrypts to kReferenceMessage only under this exact
// AppID. The rows of RefusesMalformedInput that change it by one character, cut it short or
// lengthen it all fail.
constexpr char kReferenceAppID[] = "wxb11529c136998cb6";
constexpr char kReferenceMessage[] = "我是中文abcd123";
constexpr char kReferenceEncrypt[] =
    "jn1L23DB+6ELqJ+6bruv21Y6MD7KeIfP82D6gU39rmkgczbWwt5+3bnyg5K55bgVtVzd832WzZGMhkP72vVOfg==";

// The DecodeAESKey result is dereferenced without a check, so every test relies on this key
// decoding. SealRaw uses the decoded bytes as the AES-256 key and as the IV source.
std::string Key() { return *DecodeAESKey(kReferenceKey); }

// EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, plus a NUL that the resize removes.
// For example, 17 bytes give (17 + 2) / 3 * 4 = 24 characters.
std::string ToBase64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock writes 3 bytes for every 4 characters, with = counting as zero bits, so the
// trailing = signs are subtracted by hand. For example, the 88-character reference text ending in
// "==" gives 66 - 2 = 64 bytes. Its return value is not used, so callers pass Base64 made by
// ToBase64 or the reference text.
std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(out.size() - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// AES-256-CBC (IV = first 16 key bytes) of plain as given, in Base64;
// plain is whole 16-byte blocks and carries its own padding, good or bad.
std::string SealRaw(const std::string& plain) {
  std::string key = Key();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // Room is left for one extra block. With padding off and whole-block input, EVP_EncryptFinal_ex
  // writes nothing, so the result is exactly plain.size() bytes.
  std::string cipher(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k);
  // With padding off, the cipher text carries the plain text's own last bytes, bad padding
  // included, so DecryptMessage alone judges them.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail);
  cipher.resize(static_cast<size_t>(n + tail));
  return ToBase64(cipher);
}

// 16 random bytes and a 4-byte big-endian length field.
std::string Head(uint32_t length) {
  // The 16 filler bytes stand in the random prefix's place. The length is written most significant
  // byte first: 6 gives 00 00 00 06, and 0xffffffff gives four 0xff bytes.
  std::string head(16, 'r');
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift & 0xff);
  return head;
}

// Pads to a multiple of 32 with bytes that each equal the count, from 1 to 32. For example,
// Head(7) + "<xml/>" is 26 bytes and gets six 0x06 bytes; a 32-byte input gets a whole 32 more.
std::string Padded(std::string plain) {
  size_t pad = 32 - plain.size() % 32;
  return plain.append(pad, static_cast<char>(pad));
}

// In CBC a flipped bit garbles the block that holds it and flips the same bit in the next plain
// block. Flipping byte 0, bit 7 therefore sets the top bit of the length field at plain byte 16,
// which "runs past". Flipping byte 47, bit 0 changes plain byte 63, the last padding byte of the
// 64-byte reference.
std::string FlipBit(const std::string& b64, size_t byte, int bit) {
  std::string cipher = FromBase64(b64);
  cipher[byte] = static_cast<char>(cipher[byte] ^ (1 << bit));
  return ToBase64(cipher);
}

// Ties DecryptMessage to a fixed cipher text that this code's EncryptMessage did not produce, so
// frame layout and padding are checked from outside.
TEST(DecryptMessage, PublishedReferenceValue) {
  auto xml = DecryptMessage(Key(), kReferenceEncrypt, kReferenceAppID);
  ASSERT_TRUE(xml.Ok()) << xml.Err().Text();
  EXPECT_EQ(*xml, kReferenceMessage);
}

TEST(DecryptMessage, RoundTripsEncryptMessage) {
  // Sizes around the 32-byte padding block: 16 + 4 + xml + appid.
  struct {
    std::string xml, appid;
  } cases[] = {
      {"", "wx0123456789abcdef"},
      {"<xml><Content><![CDATA[13800000000]]></Content></xml>", "wx0123456789abcdef"},
      {std::string(30, 'x'), "wx0123456789abcdef"},  // 68 bytes: 28 of padding
      {std::string(24, 'x'), "wx0123456789abcdef"},  // 62 bytes: 2 of padding
      {std::string(26, 'x'), "wx0123456789abcdef"},  // 64 bytes: a whole block of 32
      {std::string(25, 'x'), "wx0123456789abcdef"},  // 63 bytes: 1 of padding
      {std::string(5000, 'y') + "手机号", "wxb11529c136998cb6"},
      {"a\0b"s, ""},  // a NUL in the XML, an empty AppID
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml.size());
    // The 16-byte random part starts with a NUL and 0xff, so bytes outside printable text must
    // pass through and be dropped on decryption.
    std::string random = "\x00\xff"s + RandomAlnum(14);
    auto xml = DecryptMessage(Key(), EncryptMessage(Key(), random, c.xml, c.appid), c.appid);
    ASSERT_TRUE(xml.Ok()) << xml.Err().Text();
    EXPECT_EQ(*xml, c.xml);
  }
}

TEST(DecryptMessage, RefusesMalformedInput) {
  // A valid frame with a fixed random part. It is the base for the tampered-last-block row and for
  // a final check that it does decrypt.
  const std::string good = EncryptMessage(Key(), "0123456789abcdef", "<xml/>", kReferenceAppID);
  // Worked sizes: "pad 0" seals 16 + 4 + 6 + 18 + 4 = 48 bytes ending in 0. "pad 33" ends in '!'
  // (33, more than a block of 32). "19 bytes" keeps 19 bytes after 13 bytes of padding, fewer than
  // the 20 of head and length. "length past the end" claims 7 bytes of XML where 6 follow.
  struct {
    const char* name;
    std::string encrypt;
    std::string appid;
    std::string reason;  // part of the error text
  } cases[] = {
      {"another AppID", kReferenceEncrypt, "wxb11529c136998cb7", "another AppID"},
      {"AppID prefix", kReferenceEncrypt, "wxb11529c136998cb", "another AppID"},
      {"AppID longer", kReferenceEncrypt, "wxb11529c136998cb6x", "another AppID"},
      {"empty AppID", kReferenceEncrypt, "", "another AppID"},
      {"empty", "", kReferenceAppID, "Base64"},
      {"not groups of four", std::string(kReferenceEncrypt).substr(1), kReferenceAppID, "Base64"},
      {"foreign character", "!" + std::string(kReferenceEncrypt).substr(1), kReferenceAppID, "Base64"},
      {"blank inside", std::string(kReferenceEncrypt).replace(8, 4, " AAA"), kReferenceAppID, "Base64"},
      {"trailing newline", std::string(kReferenceEncrypt) + "\n\n\n\n", kReferenceAppID, "Base64"},
      {"= inside", std::string(kReferenceEncrypt).replace(4, 1, "="), kReferenceAppID, "Base64"},
      {"three =", "AAAAA===", kReferenceAppID, "Base64"},
      {"only padding", "====", kReferenceAppID, "Base64"},
      {"15 bytes", ToBase64(std::string(15, 'a')), kReferenceAppID, "AES blocks"},
      {"17 bytes", ToBase64(std::string(17, 'a')), kReferenceAppID, "AES blocks"},
      {"one byte short", ToBase64(FromBase64(kReferenceEncrypt).substr(1)), kReferenceAppID, "AES blocks"},
      {"pad 0", SealRaw(Head(6) + "<xml/>" + kReferenceAppID + std::string(4, '\0')), kReferenceAppID,
       "padding"},
      {"pad 33", SealRaw(Head(6) + "<xml/>" + std::string(3, 'w') + std::string(35, '!')), "", "padding"},
      {"pad 255", SealRaw(std::string(63, 'a') + "\xff"), kReferenceAppID, "padding"},
      {"pad longer than the text", SealRaw(std::string(15, ' ') + "\x20"), "", "padding"},
      {"pad bytes disagree", SealRaw(Head(6) + "<xml/>" + "www" + "\x03\x02\x03"),
       "www", "padding"},
      {"19 bytes", SealRaw(std::string(19, 'r') + std::string(13, '\x0d')), "", "too short"},
      {"length past the end", SealRaw(Padded(Head(7) + "<xml/>")), "", "runs past"},
      {"length 2^32-1", SealRaw(Padded(Head(0xffffffff) + "<xml/>")), "", "runs past"},
      {"length 2^31", SealRaw(Padded(Head(0x80000000) + "<xml/>")), "", "runs past"},
      {"tampered pad byte", FlipBit(kReferenceEncrypt, 47, 0), kReferenceAppID, "padding"},
      {"tampered length", FlipBit(kReferenceEncrypt, 0, 7), kReferenceAppID, "runs past"},
      {"tampered last block", FlipBit(good, 60, 3), kReferenceAppID, ""},
      {"another key", EncryptMessage(*DecodeAESKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg"),
                                     "0123456789abcdef", "<xml/>", kReferenceAppID),
       kReferenceAppID, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = DecryptMessage(Key(), c.encrypt, c.appid);
    ASSERT_FALSE(xml.Ok()) << *xml;
    // find("") returns 0, so the last two rows require only that decryption fails, whatever the
    // message.
    EXPECT_NE(xml.Err().Text().find(c.reason), std::string::npos) << xml.Err().Text();
  }
  // Only the appid differs from the good cases above: they fail for what they name.
  EXPECT_TRUE(DecryptMessage(Key(), SealRaw(Padded(Head(6) + "<xml/>")), "").Ok());
  // The same frame as the "pad bytes disagree" row, but with three 0x03 bytes; it decrypts, so
  // that row fails only because of its middle byte.
  EXPECT_TRUE(DecryptMessage(Key(), SealRaw(Head(6) + "<xml/>" + "www" + "\x03\x03\x03"), "www").Ok());
  EXPECT_TRUE(DecryptMessage(Key(), good, kReferenceAppID).Ok());
  // A key cut to its first 16 bytes must not decrypt the reference text.
  EXPECT_FALSE(DecryptMessage(Key().substr(0, 16), kReferenceEncrypt, kReferenceAppID).Ok());
}

// Run under the sanitizers: no cut or flipped bit may read out of bounds, and
// none may give back the original message with its AppID.
TEST(DecryptMessage, EveryCutAndBitFlipIsHandled) {
  const std::string cipher = FromBase64(kReferenceEncrypt);
  // Every proper prefix, from empty to one byte short, must be refused, whichever check catches
  // it.
  for (size_t size = 0; size < cipher.size(); ++size) {
    EXPECT_FALSE(DecryptMessage(Key(), ToBase64(cipher.substr(0, size)), kReferenceAppID).Ok()) << size;
  }
  // 64 bytes times 8 bits gives 512 decryptions. A success is allowed, but it must not give back
  // the reference message.
  for (size_t byte = 0; byte < cipher.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto xml = DecryptMessage(Key(), FlipBit(kReferenceEncrypt, byte, bit), kReferenceAppID);
      // CBC alone does not detect every change: msg_signature does.
      if (xml.Ok()) {
        EXPECT_NE(*xml, kReferenceMessage) << byte << " " << bit;
      }
    }
  }
}

// The expected signature is built here without the code under test: the SHA-1 of the four values,
// joined with no separator, as 40 lowercase hex digits.
TEST(MsgSignatureMatches, SignsTokenTimestampNonceAndEncrypt) {
  // Sorted by hand: "1714037059" < "486452656" < the Encrypt text < "tok".
  std::string joined = std::string("1714037059486452656") + kReferenceEncrypt + "tok";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string good;
  // Each byte gives two digits, high nibble first; for example, 0x3c gives "3c".
  for (unsigned char b : digest) {
    good += "0123456789abcdef"[b >> 4];
    good += "0123456789abcdef"[b & 0xf];
  }

  // Changing any one input breaks the match, and so does cutting or lengthening the signature. The
  // signature over token, timestamp and nonce alone is also refused, so the Encrypt text must be
  // part of what is signed.
  struct {
    std::string token, timestamp, nonce, encrypt, signature;
    bool matches;
  } cases[] = {
      {"tok", "1714037059", "486452656", kReferenceEncrypt, good, true},
      {"tok2", "1714037059", "486452656", kReferenceEncrypt, good, false},
      {"tok", "1714037060", "486452656", kReferenceEncrypt, good, false},
      {"tok", "1714037059", "486452657", kReferenceEncrypt, good, false},
      {"tok", "1714037059", "486452656", std::string(kReferenceEncrypt).substr(4), good, false},
      {"tok", "1714037059", "486452656", kReferenceEncrypt, good.substr(0, 39), false},
      {"tok", "1714037059", "486452656", kReferenceEncrypt, good + "0", false},
      {"tok", "1714037059", "486452656", kReferenceEncrypt, "", false},
      {"tok", "1714037059", "486452656", kReferenceEncrypt,
       Signature({"tok", "1714037059", "486452656"}), false},  // the plain signature
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.timestamp + " " + c.nonce + " " + c.signature);
    EXPECT_EQ(MsgSignatureMatches(c.token, c.timestamp, c.nonce, c.encrypt, c.signature), c.matches);
  }
  // The comparison is case-sensitive: the same digest in upper case is refused.
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(MsgSignatureMatches("tok", "1714037059", "486452656", kReferenceEncrypt, upper));
}

// The Encrypt element must be a direct child of the root, whatever the root's name, and may follow
// a declaration and comments. Adjacent CDATA sections are joined, and the first Encrypt element
// wins. Nested, lower-case or unclosed elements, and bodies that are not XML, are errors.
TEST(EncryptElement, ReadsTheEncryptTextUnderAnyRoot) {
  struct {
    std::string body;
    std::string want;  // empty: an error is expected
  } cases[] = {
      {"<xml><ToUserName><![CDATA[gh_0123]]></ToUserName><Encrypt><![CDATA[" +
           std::string(kReferenceEncrypt) + "]]></Encrypt></xml>",
       kReferenceEncrypt},
      {"<?xml version=\"1.0\"?><!-- sent --><message><Encrypt>abc+/=</Encrypt></message>", "abc+/="},
      {"<xml><ToUserName>a</ToUserName><MsgType>text</MsgType><Encrypt><![CDATA[ab]]><![CDATA[cd]]>"
       "</Encrypt><Encrypt>second</Encrypt></xml>",
       "abcd"},
      {"", ""},
      {"not xml", ""},
      {"<xml><Encrypt>abc</xml>", ""},
      {"<xml><ToUserName>a</ToUserName></xml>", ""},
      {"<xml><Inner><Encrypt>abc</Encrypt></Inner></xml>", ""},
      {"<xml><encrypt>abc</encrypt></xml>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto text = EncryptElement(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(text.Ok()) << *text;
    } else {
      ASSERT_TRUE(text.Ok()) << text.Err().Text();
      EXPECT_EQ(*text, c.want);
    }
  }
  // An empty Encrypt element reads as an empty text, not an error; only decryption refuses it, as
  // the "empty" row of RefusesMalformedInput shows.
  auto empty = EncryptElement("<xml><Encrypt></Encrypt></xml>");
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace wxnotice::middleware::notice
