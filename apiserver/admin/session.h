#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The operators' sign-in: a session cookie signed with a key derived from
// [admin] token, so that every instance that has the token accepts the
// cookies of every other, and CSRF tokens bound to the session.
namespace wxnotice::apiserver::admin {

inline constexpr char kSessionCookie[] = "wxnotice_admin";
inline constexpr int64_t kSessionSeconds = 12 * 3600;
// How far another instance's clock may be ahead of this one's.
inline constexpr int64_t kClockSkewSeconds = 300;
// The shortest [admin] token start-up accepts.
inline constexpr size_t kMinTokenLength = 22;

class SessionKeys {
 public:
  explicit SessionKeys(std::string_view admin_token);

  // Whether presented is the admin token; the time taken does not depend
  // on where they differ.
  bool TokenMatches(std::string_view presented) const;

  // A new session cookie's value, valid until expires (Unix seconds).
  std::string Sign(int64_t expires) const;
  // Whether value is a cookie this key signed that is valid at now.
  bool Valid(std::string_view value, int64_t now) const;

  // The session id (its random part) and the end (Unix seconds) of a cookie
  // that Valid accepted.
  static std::string_view SessionId(std::string_view value);
  static int64_t Expires(std::string_view value);

  // The CSRF token of the session whose cookie value is session.
  std::string Csrf(std::string_view session) const;
  bool CsrfMatches(std::string_view session, std::string_view presented) const;

 private:
  std::string Mac(std::string_view data) const;  // lowercase hexadecimal

  std::string key_;
  std::string token_digest_;
};

}  // namespace wxnotice::apiserver::admin
