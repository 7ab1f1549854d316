#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::model::http {

// The mini-program page a template message opens.
struct Miniprogram {
  std::string AppID;
  std::string PagePath;

  static constexpr auto Fields() {
    using pkg::util::Field;
    return std::make_tuple(
        Field<Miniprogram, std::string>{"AppID", &Miniprogram::AppID, "appid", "AppID", ""},
        Field<Miniprogram, std::string>{"PagePath", &Miniprogram::PagePath, "pagepath", "PagePath", ""});
  }
};

// The value of one template field and its display color.
struct Tag {
  std::string Value;
  std::string Color;

  static constexpr auto Fields() {
    using pkg::util::Field;
    return std::make_tuple(Field<Tag, std::string>{"Value", &Tag::Value, "value", "Value", ""},
                           Field<Tag, std::string>{"Color", &Tag::Color, "color", "Color", ""});
  }
};

// POST /notice/message: recipients and the template's field values.
struct MessageReq {
  int64_t MsgTypeID = 0;
  int64_t ServiceID = 0;
  std::string SysName;
  int64_t PastureID = 0;
  http::Miniprogram Miniprogram;
  std::optional<std::vector<std::string>> Target;  // none: absent or null
  std::vector<std::string> Keys;
  std::vector<Tag> Content;  // values of Keys, by position

  pkg::util::MaybeError Validate() const { return std::nullopt; }

  static constexpr auto Fields() {
    using pkg::util::F;
    using pkg::util::Field;
    using R = MessageReq;
    return std::make_tuple(
        Field<R, int64_t>{"MsgTypeID", &R::MsgTypeID, "msg_type_id", "MsgTypeID", ""},
        F("ServiceID", &R::ServiceID, "service_id"), F("SysName", &R::SysName, "sys_name"),
        F("PastureID", &R::PastureID, "pasture_id"),
        Field<R, http::Miniprogram>{"Miniprogram", &R::Miniprogram, "miniprogram", "Miniprogram", ""},
        Field<R, std::optional<std::vector<std::string>>>{"Target", &R::Target, "target", "Target", ""},
        Field<R, std::vector<std::string>>{"Keys", &R::Keys, "keys", "Keys", ""},
        Field<R, std::vector<Tag>>{"Content", &R::Content, "content", "Content", ""});
  }
};

// The answer of POST /notice/message: the stored row's id.
struct MessageResp {
  int64_t ID = 0;

  static constexpr auto Fields() { return std::make_tuple(pkg::util::F("ID", &MessageResp::ID, "id")); }
};

// The document stored in message.msg_content and sent, with "touser"
// added, as the template message.
struct MessageContent {
  std::map<std::string, Tag> data;  // ascending by name
  http::Miniprogram miniprogram;
  std::string template_id;

  static constexpr auto Fields() {
    using pkg::util::F;
    using R = MessageContent;
    return std::make_tuple(F("data", &R::data, "data"), F("miniprogram", &R::miniprogram, "miniprogram"),
                           F("template_id", &R::template_id, "template_id"));
  }
};

}  // namespace wxnotice::apiserver::model::http
