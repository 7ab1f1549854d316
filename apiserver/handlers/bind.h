#pragma once

#include <string>

#include "apiserver/handlers/envelope.h"
#include "apiserver/handlers/frame.h"
#include "apiserver/model/http/request.h"
#include "apiserver/server/bind_form.h"
#include "apiserver/server/bind_json.h"
#include "pkg/log/log.h"
#include "pkg/util/error.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::handlers {

enum class BodyDecoder { kForm, kJson, kUnsupported };

// The decoder of a request: the form decoder for GET; otherwise by the
// Content-Type cut at its first blank or ";" and compared without regard
// to letter case:
// "application/json" JSON; XML, YAML, MessagePack and Protocol Buffers
// types none (unsupported); anything else, also none, the form decoder.
BodyDecoder ChooseDecoder(const Context& c);

// The bind failure for a content type whose decoder is not provided.
pkg::util::Error UnsupportedBodyError(const Context& c);

// Decodes the request into record with the decoder of ChooseDecoder.
// Returns the decoder's error: malformed or empty JSON, a value of the
// wrong type, an unreadable query or form, an unsupported content type.
template <pkg::util::Record R>
pkg::util::MaybeError DecodeRequest(const Context& c, R& record) {
  switch (ChooseDecoder(c)) {
    case BodyDecoder::kJson:
      return server::DecodeJson(c.Body(), record);
    case BodyDecoder::kForm: {
      const server::ParsedForm& form = c.Form();
      if (form.err) return form.err;
      return server::DecodeForm(form.values, record);
    }
    case BodyDecoder::kUnsupported:
      break;
  }
  return UnsupportedBodyError(c);
}

// Binds the request into record and validates it. Returns true when the
// handler may go on. Otherwise it has answered through AnswerEnvelope (status 400):
// a decoding failure with data "request bind fail===" and the decoder's
// error; a Validate failure with data "request validate fail" and an ERROR
// line. A successful decoding logs "body: &{...}" at INFO.
template <class R>
requires model::http::Request<R> && pkg::util::Record<R>
bool Bind(Context& c, R& record) {
  if (auto err = DecodeRequest(c, record)) {
    AnswerEnvelope(c, std::string("request bind fail==="), err);
    return false;
  }
  pkg::log::Infof("body: %v", &record);
  if (auto err = record.Validate()) {
    pkg::log::Errorf("request validate fail: %v", *err);
    AnswerEnvelope(c, std::string("request validate fail"), err);
    return false;
  }
  return true;
}

}  // namespace wxnotice::apiserver::handlers
