#include "apiserver/server/header.h"

#include <algorithm>
#include <cctype>

namespace wxnotice::apiserver::server {
namespace {

// The bytes of an RFC 7230 token, the only ones a header name may hold.
bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Whether stored, a canonical name, is the canonical form of name,
// without building that form: a valid name matches in any letter case, an
// invalid one (kept as it is) only exactly.
bool IsCanonicalFormOf(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  bool exact = true;
  bool folded = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = stored[i];
    char b = name[i];
    if (!IsTokenByte(b)) folded = false;
    if (a != b) {
      exact = false;
      if (std::tolower(static_cast<unsigned char>(a)) !=
          std::tolower(static_cast<unsigned char>(b))) {
        return false;
      }
    }
  }
  return exact || folded;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  for (char c : key) {
    if (!IsTokenByte(c)) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (IsCanonicalFormOf(field.name, name)) return field.value;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return IsCanonicalFormOf(f.name, name); });
}

void HeaderMap::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  auto after = std::upper_bound(fields_.begin(), fields_.end(), key,
                                [](const std::string& k, const Field& f) { return k < f.name; });
  fields_.insert(after, Field{std::move(key), std::move(value)});
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return IsCanonicalFormOf(f.name, name); });
}

}  // namespace wxnotice::apiserver::server
