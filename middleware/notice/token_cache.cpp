/*
 * Keeps each AppID's access token in a small JSON file so that it survives restarts.
 * ReadCachedToken opens the file with ReadOwnFile, parses it with Decode and drops an expired
 * entry. StoreCachedToken writes a new entry to a mkstemp file and renames it over the old one.
 * DeleteCachedToken unlinks the file. Expiry is stored as absolute Unix seconds taken from
 * NowSeconds.
 */
#include "middleware/notice/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pkg/util/json.h"
#include "pkg/util/time.h"

namespace wxnotice::middleware::notice {
namespace {

// What an entry file holds.
struct Entry {
  std::string token;
  int64_t expires_at = 0;  // Unix seconds; 0: never

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("token", &Entry::token, "token"),
                           F("expires_at", &Entry::expires_at, "expires_at"));
  }
};

// Whole seconds since the epoch of pkg::util::ClockNow, truncated.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::util::ClockNow().time_since_epoch())
      .count();
}

// The message is the operation, the path and strerror of the current errno.
pkg::util::Error SystemError(std::string_view what, const std::string& path) {
  return pkg::util::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// The whole content of an entry file of ours, or none.
std::optional<std::string> ReadOwnFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the last component. O_NONBLOCK keeps open from hanging
  // on a FIFO at the path, which the S_ISREG check then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  // A file that is not regular or not owned by the effective user reads as no entry. A read error
  // other than EINTR also gives no entry.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    text.emplace();
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::optional<Entry> Decode(const std::string& text) {
  // Parsed without exceptions: bad JSON gives a discarded value, which is not an object, so the
  // result is none.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto token = doc.find("token");
  auto expires_at = doc.find("expires_at");
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  // expires_at must be present and an integer; a floating-point value makes the entry undecodable.
  if (expires_at == doc.end() || !expires_at->is_number_integer()) return std::nullopt;
  return Entry{token->get<std::string>(), expires_at->get<int64_t>()};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string TokenCacheDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp just as an unset one does.
  return dir && *dir ? dir : "/tmp";
}

std::string TokenCachePath(std::string_view appid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "wxnotice-access-token-";
  // For example, appid "wx.1" gives "wxnotice-access-token-wx%2e1.json", because '.' is 0x2e.
  // Escaping '/' and '.' also keeps the name inside the directory.
  for (unsigned char c : appid) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0x0f];
    }
  }
  std::string dir = TokenCacheDir();
  // A directory given as "/var/tmp/" does not get a second slash.
  if (dir.back() != '/') dir += '/';
  return dir + name + ".json";
}

std::optional<std::string> ReadCachedToken(std::string_view appid) {
  std::string path = TokenCachePath(appid);
  auto text = ReadOwnFile(path);
  if (!text) return std::nullopt;
  auto entry = Decode(*text);
  if (!entry) return std::nullopt;
  // expires_at 0 never expires. Otherwise an entry with expires_at 1000 already misses at second
  // 1000, and its file is removed; a failed unlink is ignored.
  if (entry->expires_at != 0 && NowSeconds() >= entry->expires_at) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return entry->token;
}

pkg::util::MaybeError StoreCachedToken(std::string_view appid, std::string_view token,
                                       int64_t expires_in) {
  // For example, expires_in 7200 stored at second 1000 gives expires_at 8200.
  Entry entry{std::string(token), expires_in == 0 ? 0 : NowSeconds() + expires_in};
  std::string text = pkg::util::MarshalToString(entry);
  std::string path = TokenCachePath(appid);
  // mkstemp creates the file new (never through a link) with mode 0600.
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the six X's in the buffer itself, which is why temp.data() is passed as a
  // writable pointer.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return SystemError("create", temp);
  bool written = WriteAll(fd, text);
  // The descriptor is closed whether or not the write succeeded, and a failed close also rejects
  // the entry.
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    auto err = SystemError("write", temp);
    ::unlink(temp.c_str());
    return err;
  }
  // rename replaces any old entry in one step within the directory. When it fails, the temporary
  // file is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto err = SystemError("rename", path);
    ::unlink(temp.c_str());
    return err;
  }
  return std::nullopt;
}

pkg::util::MaybeError DeleteCachedToken(std::string_view appid) {
  std::string path = TokenCachePath(appid);
  // ENOENT counts as success, so deleting twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path);
  return std::nullopt;
}

}  // namespace wxnotice::middleware::notice
