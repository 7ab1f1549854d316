#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

// The access-token cache: one file per AppID in $TMPDIR (/tmp when TMPDIR
// is unset or empty), so a token outlives a restart. The directory is
// looked up on every call and never created.
//
// An entry file is written mode 0600 under a temporary name and renamed
// into place; it is opened without following a symbolic link, and a file
// owned by another user is not an entry.
namespace wxnotice::middleware::notice {

// The cache directory now.
std::string TokenCacheDir();
// The entry file of appid ("wxnotice-access-token-<appid>.json", the
// AppID with anything but letters, digits, "-" and "_" escaped).
std::string TokenCachePath(std::string_view appid);

// The cached token of appid, or none when the entry is missing, unreadable,
// undecodable or not ours. An entry whose expiry (whole Unix seconds,
// compared with pkg::util::ClockNow()) has been reached is deleted and
// counts as missing.
std::optional<std::string> ReadCachedToken(std::string_view appid);

// Stores token with expiry now + expires_in seconds; expires_in 0 stores
// it without expiry. Errors: the directory or file cannot be written.
pkg::util::MaybeError StoreCachedToken(std::string_view appid, std::string_view token,
                                       int64_t expires_in);

// Removes the entry of appid; an entry that is already gone is no error.
// Errors: the file exists but cannot be removed.
pkg::util::MaybeError DeleteCachedToken(std::string_view appid);

}  // namespace wxnotice::middleware::notice
