/*
 * Tests the callback crypto helpers and the reply builders: fixed signature and ciphertext values,
 * key and signature checks, CDATA escaping in text replies, and the encrypted envelope that
 * ReplyBody produces. Encrypted output is checked by decrypting it with a local OpenSSL routine
 * instead of the code under test. The plaintext is then taken apart by hand as 16 random bytes, a
 * 4-byte big-endian length, the XML and the AppID.
 */
#include "middleware/notice/reply.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "middleware/notice/callback_crypto.h"

namespace wxnotice::middleware::notice {
namespace {

// Decrypts with OpenSSL directly, as the platform would: no code shared
// with the encrypting side beyond the key.
std::string Decrypt(const std::string& key, const std::string& b64) {
  // EVP_DecodeBlock writes at most three bytes for every four input characters, so a buffer as
  // long as the input is always large enough.
  std::string cipher(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts each '=' as a zero output byte, so those bytes are removed. The
  // 88-character reference value ends in '==' and decodes to 66 bytes, of which 64 are ciphertext.
  cipher.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // 32 spare bytes leave room past the ciphertext for whatever the final call writes.
  std::string plain(cipher.size() + 32, '\0');
  int len = 0, tail = 0;
  // The key also serves as the IV, and only its first 16 bytes are read for that.
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k);
  // Cipher padding is switched off because the message carries its own padding bytes, which stay
  // in the result so the tests can inspect them.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail);
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

TEST(CallbackCrypto, PublishedReferenceValues) {
  EXPECT_EQ(Signature({"AAAAA", "1714037059", "486452656"}), "899cf89e464efb63f54ddac96b0a0a235f53aa78");
  auto key = DecodeAESKey("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  ASSERT_TRUE(key);
  // The second argument is a fixed 16-byte string, so the output is a single known value that can
  // be compared whole.
  std::string encrypted = EncryptMessage(*key, "aaaabbbbccccdddd", "我是中文abcd123", "wxb11529c136998cb6");
  EXPECT_EQ(encrypted,
            "jn1L23DB+6ELqJ+6bruv21Y6MD7KeIfP82D6gU39rmkgczbWwt5+3bnyg5K55bgVtVzd832WzZGMhkP72vVOfg==");
  // The plaintext is 16 + 4 + 19 UTF-8 bytes of the message + 18 AppID bytes = 57 bytes. It is
  // filled up to 64, the next multiple of 32, with seven bytes that each hold 7.
  std::string plain = Decrypt(*key, encrypted);
  EXPECT_EQ(plain.back(), 7);  // seven bytes of padding
}

TEST(CallbackCrypto, KeysAndSignatures) {
  EXPECT_FALSE(DecodeAESKey(""));
  EXPECT_FALSE(DecodeAESKey("short"));
  // 43 characters, but '!' lies outside the Base64 alphabet.
  EXPECT_FALSE(DecodeAESKey(std::string(42, 'a') + "!"));
  EXPECT_TRUE(SignatureMatches("abc", "abc"));
  // Matching is exact: case and length both count.
  EXPECT_FALSE(SignatureMatches("abc", "ABC"));
  EXPECT_FALSE(SignatureMatches("abc", "ab"));
  std::string random = RandomAlnum(62);
  EXPECT_EQ(random.size(), 62u);
  EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
}

TEST(TextReplyXml, CdataSectionsByteForByte) {
  // ']]>' cannot appear inside one CDATA section, so TextReplyXml splits it: the first section
  // ends after 'a]]' and '>b' opens a second.
  WxTextReply reply{"user", "acct", "1714037059", "text", "a]]>b"};
  EXPECT_EQ(TextReplyXml(reply),
            "<xml><ToUserName><![CDATA[user]]></ToUserName><FromUserName><![CDATA[acct]]></FromUserName>"
            "<CreateTime>1714037059</CreateTime><MsgType><![CDATA[text]]></MsgType>"
            "<Content><![CDATA[a]]]]><![CDATA[>b]]></Content></xml>");
  reply.Content.clear();
  // Empty content produces an empty element, not an empty CDATA section.
  EXPECT_NE(TextReplyXml(reply).find("<Content></Content>"), std::string::npos);
}

TEST(ReplyBody, EncryptedEnvelopeVerifiesAndDecrypts) {
  apiserver::config::WxConfig settings;
  settings.AppID = "wxb11529c136998cb6";
  settings.Token = "tok";
  settings.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  OfficialAccount account(settings);
  WxTextReply reply{"user", "acct", "1", "text", "手机号绑定成功，欢迎使用"};
  // An empty encryption type returns the plain reply XML unchanged.
  auto clear = ReplyBody(account, "", reply);
  ASSERT_TRUE(clear.Ok());
  EXPECT_EQ(*clear, TextReplyXml(reply));

  auto body = ReplyBody(account, "aes", reply);
  ASSERT_TRUE(body.Ok());
  // Takes the raw text between an element's tags without parsing XML, so the compared values are
  // exactly the bytes the envelope holds.
  auto field = [&](const std::string& name) {
    auto start = body->find("<" + name + ">") + name.size() + 2;
    return body->substr(start, body->find("</" + name + ">") - start);
  };
  // The message signature covers the token, timestamp, nonce and ciphertext together.
  EXPECT_EQ(field("MsgSignature"), Signature({"tok", field("TimeStamp"), field("Nonce"), field("Encrypt")}));
  std::string plain = Decrypt(*DecodeAESKey(settings.EncodingAESKey), field("Encrypt"));
  std::string xml = TextReplyXml(reply);
  // The last byte gives the padding length, which is stripped before the layout is checked.
  size_t pad = static_cast<unsigned char>(plain.back());
  ASSERT_EQ(plain.size() - pad, 16 + 4 + xml.size() + settings.AppID.size());
  uint32_t len = 0;
  // Bytes 16 to 19 hold the XML length in big-endian order.
  for (int i = 16; i < 20; ++i) len = len << 8 | static_cast<unsigned char>(plain[static_cast<size_t>(i)]);
  EXPECT_EQ(len, xml.size());
  EXPECT_EQ(plain.substr(20, xml.size()), xml);
  EXPECT_EQ(plain.substr(20 + xml.size(), settings.AppID.size()), settings.AppID);

  // A key that does not decode makes the encrypted reply fail outright.
  settings.EncodingAESKey = "not-a-key";
  EXPECT_FALSE(ReplyBody(OfficialAccount(settings), "aes", reply).Ok());
}

}  // namespace
}  // namespace wxnotice::middleware::notice
