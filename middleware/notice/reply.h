#pragma once

#include <string>

#include "middleware/notice/client.h"
#include "pkg/util/error.h"
#include "pkg/util/record.h"

namespace wxnotice::middleware::notice {

// A passive text reply to a user of the account.
struct WxTextReply {
  std::string ToUserName;
  std::string FromUserName;
  std::string CreateTime;  // Unix seconds
  std::string MsgType;
  std::string Content;

  static constexpr auto Fields() {
    using pkg::util::F;
    using R = WxTextReply;
    return std::make_tuple(F("ToUserName", &R::ToUserName, "ToUserName"),
                           F("FromUserName", &R::FromUserName, "FromUserName"),
                           F("CreateTime", &R::CreateTime, "CreateTime"),
                           F("MsgType", &R::MsgType, "MsgType"), F("Content", &R::Content, "Content"));
  }
};

// The envelope of an encrypted reply.
struct WxEncryptedReply {
  std::string Encrypt;
  std::string MsgSignature;
  std::string TimeStamp;
  std::string Nonce;
};

// <xml><ToUserName><![CDATA[...]]></ToUserName>...</xml>: texts in CDATA
// sections (none for an empty text), CreateTime as plain text.
std::string TextReplyXml(const WxTextReply& reply);

// <xml><Encrypt>...</Encrypt><MsgSignature>...</MsgSignature>...</xml>
std::string EncryptedReplyXml(const WxEncryptedReply& reply);

// The body of a passive reply from account: its XML form or, when
// encrypt_type is "aes", the encrypted envelope signed with the callback
// token. Fails when the EncodingAESKey cannot encrypt: the reply is then
// not sent in the clear.
pkg::util::Result<std::string> ReplyBody(const OfficialAccount& account,
                                         std::string_view encrypt_type, const WxTextReply& reply);

}  // namespace wxnotice::middleware::notice
