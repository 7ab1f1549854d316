/*
 * Renders passive replies as the platform's XML and, in safe mode, wraps them in a signed,
 * encrypted envelope. ReplyBody builds the text reply with TextReplyXml. For "aes" it decodes the
 * account's EncodingAESKey and encrypts the XML with a random 16-character prefix and the AppID.
 * It then stamps the current Unix second and a 6-character nonce, signs them, and renders the
 * envelope with EncryptedReplyXml. Each element's text is written either as CDATA or as escaped
 * characters.
 */
#include "middleware/notice/reply.h"

#include <chrono>
#include <string_view>

#include "middleware/notice/callback_crypto.h"
#include "pkg/log/log.h"
#include "pkg/util/time.h"

namespace wxnotice::middleware::notice {
namespace {

// A "]]>" inside the text ends one section and starts the next.
void AppendCdata(std::string& out, std::string_view text) {
  // An empty text writes no CDATA section, so the element comes out as <Name></Name>.
  if (text.empty()) return;
  out += "<![CDATA[";
  // For example, "a]]>b" becomes <![CDATA[a]]]]><![CDATA[>b]]>. The first section holds "a]]" and
  // the second ">b", which a reader joins back into "a]]>b".
  for (size_t end; (end = text.find("]]>")) != std::string_view::npos;) {
    out.append(text.substr(0, end));
    out += "]]]]><![CDATA[>";
    text.remove_prefix(end + 3);
  }
  out.append(text);
  out += "]]>";
}

// Tab, newline and carriage return also become character references, so XML line-end handling
// cannot turn a \r into \n.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// name is written as given, without escaping; every caller here passes a fixed element name.
void AppendElement(std::string& out, std::string_view name, std::string_view text, bool cdata) {
  out += '<';
  out.append(name);
  out += '>';
  if (cdata) {
    AppendCdata(out, text);
  } else {
    AppendEscaped(out, text);
  }
  out += "</";
  out.append(name);
  out += '>';
}

}  // namespace

std::string TextReplyXml(const WxTextReply& reply) {
  std::string out = "<xml>";
  AppendElement(out, "ToUserName", reply.ToUserName, true);
  AppendElement(out, "FromUserName", reply.FromUserName, true);
  AppendElement(out, "CreateTime", reply.CreateTime, false);
  AppendElement(out, "MsgType", reply.MsgType, true);
  AppendElement(out, "Content", reply.Content, true);
  return out + "</xml>";
}

std::string EncryptedReplyXml(const WxEncryptedReply& reply) {
  std::string out = "<xml>";
  // Escaped rather than put in CDATA. Base64, a hex signature, digits and an alphanumeric nonce
  // hold none of the escaped characters, so they come out unchanged.
  AppendElement(out, "Encrypt", reply.Encrypt, false);
  AppendElement(out, "MsgSignature", reply.MsgSignature, false);
  AppendElement(out, "TimeStamp", reply.TimeStamp, false);
  AppendElement(out, "Nonce", reply.Nonce, false);
  return out + "</xml>";
}

pkg::util::Result<std::string> ReplyBody(const OfficialAccount& account,
                                         std::string_view encrypt_type, const WxTextReply& reply) {
  std::string xml = TextReplyXml(reply);
  // Any encrypt_type other than "aes", the empty one included, sends the plain XML.
  if (encrypt_type != "aes") {
    pkg::log::Infof("notice.reply{to:%s}", reply.ToUserName);
    return xml;
  }
  auto key = DecodeAESKey(account.EncodingAESKey());
  if (!key) return pkg::util::Error("notice.reply: wx.encoding_aes_key cannot encrypt a reply");
  WxEncryptedReply envelope;
  // The 16 random characters and the AppID surround the XML inside the ciphertext, and
  // DecryptMessage checks that AppID.
  envelope.Encrypt = EncryptMessage(*key, RandomAlnum(16), xml, account.AppID());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      pkg::util::ClockNow().time_since_epoch());
  envelope.TimeStamp = std::to_string(now.count());
  envelope.Nonce = RandomAlnum(6);
  // Signature sorts its parts, so the order of the arguments here does not change the result.
  envelope.MsgSignature =
      Signature({account.Token(), envelope.TimeStamp, envelope.Nonce, envelope.Encrypt});
  pkg::log::Infof("notice.reply{to:%s,encrypted}", reply.ToUserName);
  return EncryptedReplyXml(envelope);
}

}  // namespace wxnotice::middleware::notice
