#pragma once

#include <cstdint>
#include <string>

#include "pkg/util/record.h"

namespace wxnotice::apiserver::model::http {

// One message or event pushed by the platform to the callback path; the
// XML element names are the field names.
struct WxMessageReq {
  std::string ToUserName;    // the official account
  std::string FromUserName;  // the user's openid
  int64_t CreateTime = 0;    // Unix seconds
  std::string MsgType;       // "text", "event", ...
  int64_t MsgId = 0;
  std::string Event;     // "subscribe", "SCAN", ...
  std::string EventKey;  // the QR scene of a scan
  std::string Content;   // the text of a text message

  static constexpr auto Fields() {
    using pkg::util::F;
    using R = WxMessageReq;
    return std::make_tuple(F("ToUserName", &R::ToUserName, "ToUserName"),
                           F("FromUserName", &R::FromUserName, "FromUserName"),
                           F("CreateTime", &R::CreateTime, "CreateTime"),
                           F("MsgType", &R::MsgType, "MsgType"), F("MsgId", &R::MsgId, "MsgId"),
                           F("Event", &R::Event, "Event"), F("EventKey", &R::EventKey, "EventKey"),
                           F("Content", &R::Content, "Content"));
  }
};

// The body posted to a business system's binding endpoint.
struct BindingPost {
  std::string openid;
  std::string userinfo;  // the QR scene key, "system.pasture"

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("openid", &BindingPost::openid, "openid"),
                           F("userinfo", &BindingPost::userinfo, "userinfo"));
  }
};

}  // namespace wxnotice::apiserver::model::http
