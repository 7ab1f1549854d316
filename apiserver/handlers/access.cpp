/*
 * Turns [[api.tokens]] entries into SHA-256 digests with their system lists, matches a request's
 * Bearer header against them, and checks a request's sys_name against the matched token's systems.
 * From validates the entries once. UseSystemNames, when called, makes every later Grant compare
 * names through the database's collation, and it refuses a configuration in which two names
 * spelled differently are one system. RequireToken wraps handlers so that each gets a Grant, which
 * is the all-systems Grant when no tokens are configured. Permitted and Forbidden answer a request
 * whose sys_name falls outside that Grant.
 */
#include "apiserver/handlers/access.h"

#include <algorithm>

#include "apiserver/handlers/envelope.h"
#include "pkg/log/log.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::handlers {
namespace {

using pkg::util::Error;
using pkg::util::ErrorCode;

// RFC 6750's b64token: letters, digits, "-._~+/", then any "=".
bool IsBearerToken(std::string_view token) {
  // Trailing "=" are set aside first. An empty token, or one made only of "=", has no body and is
  // refused. For example, "ab+/==" checks "ab+/".
  size_t end = token.find_last_not_of('=');
  if (end == std::string_view::npos) return false;
  for (char c : token.substr(0, end + 1)) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

// The token of "Bearer <token>" (the scheme in any letter case); empty
// when the value is anything else.
std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // At least one character must follow "bearer", and that character must be a blank, so "Bearer"
  // alone and "Bearerx" are both refused.
  if (authorization.size() <= kScheme.size() ||
      !pkg::util::EqualFoldAscii(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return {};
  }
  std::string_view token = authorization.substr(kScheme.size());
  // Further blanks are skipped. The min keeps remove_prefix in range when only blanks remain,
  // which leaves an empty token that IsBearerToken refuses.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  return IsBearerToken(token) ? token : std::string_view();
}

}  // namespace

pkg::util::Result<bool> Grant::Allows(std::string_view sys_name) const {
  // A default Grant holds no list, so every system passes.
  if (!sys_names_) return true;
  if (names_) return names_->AnyOf(sys_name, *sys_names_);
  // Without SystemNames, names must match byte for byte.
  return std::find(sys_names_->begin(), sys_names_->end(), sys_name) != sys_names_->end();
}

pkg::util::MaybeError AccessTokens::UseSystemNames(const dao::SystemNames& names) {
  struct Named {
    std::string where;  // "api.tokens[1].sys_names[0]"
    const std::string* name;
  };
  std::vector<Named> all;
  for (size_t i = 0; i < entries_.size(); ++i) {
    for (size_t j = 0; j < entries_[i].sys_names.size(); ++j) {
      all.push_back({"api.tokens[" + std::to_string(i) + "].sys_names[" + std::to_string(j) + "]",
                     &entries_[i].sys_names[j]});
    }
  }
  // Every pair across all tokens is compared, including two names of the same token. Each pair
  // that differs in bytes costs one statement, so n names cost up to n(n-1)/2 queries.
  for (size_t a = 0; a < all.size(); ++a) {
    for (size_t b = a + 1; b < all.size(); ++b) {
      if (*all[a].name == *all[b].name) continue;
      auto same = names.AnyOf(*all[b].name, {*all[a].name});
      if (!same) return Error("compare the tokens' systems", same.Err());
      if (*same) {
        return Error(all[b].where + " \"" + *all[b].name + "\" and " + all[a].where + " \"" +
                     *all[a].name + "\" are one system to the database (collation " +
                     names.Collation() + "): write them the same way");
      }
    }
  }
  // This is set only after every pair has passed, so a refused configuration leaves grants
  // comparing bytes.
  names_ = &names;
  return std::nullopt;
}

pkg::util::Result<AccessTokens> AccessTokens::From(const std::vector<config::ApiToken>& entries) {
  AccessTokens tokens;
  for (size_t i = 0; i < entries.size(); ++i) {
    const config::ApiToken& entry = entries[i];
    const std::string name = "api.tokens[" + std::to_string(i) + "]";
    // Both empty or both set fails, since equal emptiness means the entry does not hold exactly
    // one.
    if (entry.Token.empty() == entry.TokenSha256.empty()) {
      return Error(name + ": set exactly one of token and token_sha256");
    }
    Entry kept;
    if (!entry.Token.empty()) {
      if (!IsBearerToken(entry.Token)) {
        return Error(name + ".token: a bearer token holds only letters, digits and -._~+/ followed by any =");
      }
      kept.digest = pkg::util::Sha256(entry.Token);
    } else {
      auto digest = pkg::util::ParseHex(entry.TokenSha256);
      if (!digest) return Error(name + ".token_sha256: expected 64 lowercase hexadecimal digits");
      kept.digest = *digest;
    }
    if (entry.SysNames.empty()) return Error(name + ".sys_names: empty; the token could act for no system");
    // Duplicates are found by digest, so a token written out in one entry and given as its SHA-256
    // hex in another is still caught.
    for (size_t j = 0; j < tokens.entries_.size(); ++j) {
      if (pkg::util::Equal(tokens.entries_[j].digest, kept.digest)) {
        return Error(name + ": the same token as api.tokens[" + std::to_string(j) + "]");
      }
    }
    kept.sys_names = entry.SysNames;
    tokens.entries_.push_back(std::move(kept));
  }
  return tokens;
}

std::optional<Grant> AccessTokens::Authenticate(std::string_view authorization) const {
  std::string_view token = BearerToken(authorization);
  if (token.empty()) return std::nullopt;
  const pkg::util::Sha256Digest presented = pkg::util::Sha256(token);
  // Every digest is compared, so the time taken tells nothing of which matched.
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    if (pkg::util::Equal(entry.digest, presented)) found = &entry;
  }
  if (!found) return std::nullopt;
  // The Grant points into this object's entry and its SystemNames, so both must outlive the
  // request.
  return Grant(found->sys_names, names_);
}

HandlerFunc RequireToken(const AccessTokens& tokens, GrantedHandler handler) {
  return [&tokens, handler = std::move(handler)](Context& c) {
    // With no tokens configured, the Authorization header is never read.
    if (tokens.Size() == 0) return handler(c, Grant());
    auto grant = tokens.Authenticate(c.GetHeader("Authorization"));
    if (!grant) {
      pkg::log::Infof("access: %s %s refused: no known bearer token", c.Method(), c.Path());
      c.SetHeader("WWW-Authenticate", "Bearer");
      return AnswerEnvelope(c, {}, Error("unauthorized", ErrorCode::kUnauthenticated));
    }
    handler(c, *grant);
  };
}

bool Permitted(Context& c, const Grant& grant, std::string_view sys_name) {
  auto allowed = grant.Allows(sys_name);
  if (!allowed) {
    AnswerEnvelope(c, {}, allowed.Err());
    return false;
  }
  if (!*allowed) Forbidden(c, sys_name);
  return *allowed;
}

void Forbidden(Context& c, std::string_view sys_name) {
  pkg::log::Infof("access: %s %s refused: sys_name \"%s\" is not among the token's systems", c.Method(),
                  c.Path(), std::string(sys_name));
  AnswerEnvelope(c, {}, Error("forbidden", ErrorCode::kPermissionDenied));
}

}  // namespace wxnotice::apiserver::handlers
