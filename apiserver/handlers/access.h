#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/dao/system_names.h"
#include "apiserver/handlers/frame.h"
#include "pkg/util/error.h"
#include "pkg/util/sha256.h"

// Who may call the notice API: the bearer tokens of [[api.tokens]], each
// acting for its own systems.
namespace wxnotice::apiserver::handlers {

// The systems one request may act for.
class Grant {
 public:
  // Every system: no tokens are configured.
  Grant() = default;
  // names, when given, compares names as the database does.
  Grant(const std::vector<std::string>& sys_names, const dao::SystemNames* names)
      : sys_names_(&sys_names), names_(names) {}

  // Whether sys_name is one of the token's systems to the database (see
  // dao::SystemNames); errors are the database's.
  pkg::util::Result<bool> Allows(std::string_view sys_name) const;
  // The token's systems; nullptr: every system.
  const std::vector<std::string>* SysNames() const { return sys_names_; }

 private:
  const std::vector<std::string>* sys_names_ = nullptr;
  const dao::SystemNames* names_ = nullptr;
};

// The configured tokens, kept as SHA-256 digests only.
class AccessTokens {
 public:
  // None: the notice API is open to anyone.
  AccessTokens() = default;

  // Checks every entry: exactly one of token and token_sha256, a token that
  // an Authorization header can carry, a digest of 64 lowercase hexadecimal
  // digits, at least one system, no token twice. Errors name the entry
  // ("api.tokens[1].token_sha256: ..."), never a token.
  static pkg::util::Result<AccessTokens> From(const std::vector<config::ApiToken>& entries);

  size_t Size() const { return entries_.size(); }

  // From now on grants compare names as the database does (names outlives
  // this). Refuses tokens whose systems the database takes for one but that
  // differ in bytes ("farm" and "FARM"), naming both: one system would go
  // by two names.
  pkg::util::MaybeError UseSystemNames(const dao::SystemNames& names);

  // The grant of an Authorization header value "Bearer <token>"; nullopt
  // for a missing, malformed or unknown token. The presented token's digest
  // is compared with every configured one in constant time.
  std::optional<Grant> Authenticate(std::string_view authorization) const;

 private:
  struct Entry {
    pkg::util::Sha256Digest digest;
    std::vector<std::string> sys_names;
  };
  std::vector<Entry> entries_;
  const dao::SystemNames* names_ = nullptr;
};

// A notice handler that acts within the request's grant.
using GrantedHandler = std::function<void(Context&, const Grant&)>;

// Wraps handler: with tokens configured, a request without a known bearer
// token is answered 401 {"success":false,"code":401,"message":"unauthorized",
// "data":null} with "WWW-Authenticate: Bearer"; without tokens every
// request gets the grant of every system. tokens outlives the handler.
HandlerFunc RequireToken(const AccessTokens& tokens, GrantedHandler handler);

// Answers a request whose sys_name lies outside its grant: 403
// {"success":false,"code":403,"message":"forbidden","data":null}.
void Forbidden(Context& c, std::string_view sys_name);

// Whether the grant covers sys_name; when not, the request is answered
// (403, or the outage answer when the database could not be asked).
bool Permitted(Context& c, const Grant& grant, std::string_view sys_name);

}  // namespace wxnotice::apiserver::handlers
