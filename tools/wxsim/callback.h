#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/wxsim/platform.h"

// Callbacks as the platform sends them to an account's server.
namespace wxnotice::tools::wxsim {

struct BadCallbackSpec : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Builds the callback that order describes, signs it with the callback
// token, sends it and reports the answer. order members:
//   url       the service's callback address (required)
//   type      "subscribe", "SCAN", "unsubscribe", "text", "image" or
//             "verify" (the GET server verification)
//   scene     the QR scene: EventKey "qrscene_<scene>" for subscribe,
//             "<scene>" for SCAN; or event_key, taken verbatim
//   content   the text of a text message
//   from, to  FromUserName (the user's openid), ToUserName (the account)
//   encrypt   "none" (default), "compat" (plain elements plus Encrypt) or
//             "safe" (ToUserName and Encrypt alone); both add
//             encrypt_type=aes and msg_signature to the query
//   msg_signature  replaces the correct msg_signature (compat or safe only)
//   encrypt_appid  the AppID encrypted with the message instead of the
//             simulator's own (compat or safe only)
//   timestamp, nonce, signature, echostr, msg_id, ticket: override what
//             is generated ("signature" replaces the correct one)
//   body      sent instead of the generated XML
// The result: status (0 when no answer came, with error), content_type,
// body, request {method, url, body} and, for an XML answer, reply
// {encrypted, signature_ok, appid, random, xml, fields, error}.
// Throws BadCallbackSpec for a order that cannot be sent.
nlohmann::ordered_json SendCallback(const nlohmann::json& order, const Settings& settings);

}  // namespace wxnotice::tools::wxsim
