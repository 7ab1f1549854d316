/*
 * Parses data source names of the form user:password@net(addr)/dbname?options into a Dsn, and
 * renders parts of it back for Connection: host, port and a SET statement. ParseDsn splits off the
 * account, hands net(addr) to ReadAddress, which turns a tcp address into host:port (bracketing
 * IPv6), and passes each option through QueryUnescape and ReadOption. ReadOption sets a known
 * field, ignores a listed client option, or keeps the pair as a session variable after checking
 * that both parts are plain enough to write into SQL. RedactDsn masks the password for logs.
 */
#include "apiserver/dao/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include "pkg/util/time.h"

namespace wxnotice::apiserver::dao {
namespace {

using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

Error Invalid(const std::string& why) { return Error("invalid DSN: " + why); }

// Options of the MySQL client that keep the client's defaults here: they
// are accepted so that a data source name written for other MySQL clients still
// opens, and are never sent to the server as session variables.
const std::set<std::string, std::less<>> kClientOptionsLeftAlone = {
    "allowAllFiles",
    "allowCleartextPasswords",
    "allowFallbackToPlaintext",
    "allowNativePasswords",
    "allowOldPasswords",
    "checkConnLiveness",
    "columnsWithAlias",
    "interpolateParams",
    "maxAllowedPacket",
    "multiStatements",
    "rejectReadOnly",
    "serverPubKey",
    "tls",
    "connectionAttributes",
    "timeTruncate",
};

// ASCII letters, digits and '_', not starting with a digit; empty is refused.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// An optional sign, then digits with at most one dot that has digits on both sides: "-1.5" passes,
// "1." and ".5" fail.
bool IsNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  auto dot = s.find('.');
  auto digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (dot == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

// Quotes at both ends and no quote or backslash inside, so the literal cannot end early; "''"
// passes as empty text.
bool IsQuotedText(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  return s.substr(1, s.size() - 2).find_first_of("'\\") == std::string_view::npos;
}

// Session variable values are written into the SET statement as they
// stand, so only forms that cannot close or extend the statement pass.
bool IsSafeSqlValue(std::string_view s) {
  return IsNumber(s) || IsIdentifier(s) || IsQuotedText(s);
}

// Only these spellings are accepted; "yes" or "on" is an error.
Result<bool> ReadBool(std::string_view name, std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return Invalid("option " + std::string(name) + ": invalid boolean value \"" + std::string(value) +
                 "\"");
}

// The client library keeps its time-outs as milliseconds in an int, so a
// longer duration would wrap there: refused instead (596h31m23s).
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int>::max() / 1000;

// Durations as data source names write them: "30s", "1m30s", "500ms", "1.5h".
// Read exactly in integers (picoseconds, bounded above), never through a
// double; the client library counts whole seconds, so a fraction rounds up.
Result<std::chrono::seconds> ReadDuration(std::string_view name, std::string_view value) {
  auto bad = [&] {
    return Invalid("option " + std::string(name) + ": invalid duration \"" + std::string(value) +
                   "\"");
  };
  auto too_long = [&] {
    return Invalid("option " + std::string(name) + ": duration \"" + std::string(value) +
                   "\" is longer than the client's limit of " + std::to_string(kMaxDurationSeconds) +
                   "s");
  };
  // A lone "0" means no limit; "0s" goes through the parser and also gives 0.
  if (value == "0") return std::chrono::seconds(0);  // no limit
  if (value.empty()) return bad();
  constexpr int64_t kPicosPerMilli = 1'000'000'000;
  // 2147483 s in picoseconds, about 2.1e18, which fits in int64 with room for one more part before
  // the check below.
  constexpr int64_t kMaxPicos = kMaxDurationSeconds * 1000 * kPicosPerMilli;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int64_t total = 0;  // picoseconds
  std::string_view rest = value;
  // Each pass reads one number and its unit, so "1m30s" takes two passes.
  while (!rest.empty()) {
    size_t whole_end = 0;
    while (whole_end < rest.size() && digit(rest[whole_end])) ++whole_end;
    std::string_view whole = rest.substr(0, whole_end);
    std::string_view fraction;
    size_t end = whole_end;
    if (end < rest.size() && rest[end] == '.') {
      size_t fraction_end = end + 1;
      while (fraction_end < rest.size() && digit(rest[fraction_end])) ++fraction_end;
      fraction = rest.substr(end + 1, fraction_end - end - 1);
      end = fraction_end;
    }
    // A unit without a number is refused; "1.s" and ".5s" are accepted.
    if (whole.empty() && fraction.empty()) return bad();
    rest.remove_prefix(end);
    size_t unit_end = 0;
    while (unit_end < rest.size() && std::isalpha(static_cast<unsigned char>(rest[unit_end]))) {
      ++unit_end;
    }
    std::string_view unit = rest.substr(0, unit_end);
    rest.remove_prefix(unit_end);
    int64_t millis_per_unit = unit == "ms" ? 1
                              : unit == "s" ? 1000
                              : unit == "m" ? 60'000
                              : unit == "h" ? 3'600'000
                                            : 0;
    // A missing or unknown unit is refused, so a bare "30" is an error.
    if (millis_per_unit == 0) return bad();
    // The whole part, checked against the bound before it can overflow.
    int64_t units = 0;
    for (char c : whole) {
      units = units * 10 + (c - '0');
      // The bound is the limit in whole units: for "h" it is 2147483000 / 3600000 = 596, so "597h"
      // fails on its last digit, before the product can overflow.
      if (units > kMaxPicos / kPicosPerMilli / millis_per_unit) return too_long();
    }
    int64_t picos = units * millis_per_unit * kPicosPerMilli;
    // The fraction to nine digits, a picosecond more for any digit past them.
    int64_t ninths = 0;
    bool beyond = false;
    for (size_t i = 0; i < fraction.size(); ++i) {
      if (i < 9) {
        ninths = ninths * 10 + (fraction[i] - '0');
      } else if (fraction[i] != '0') {
        beyond = true;
      }
    }
    // Pads a short fraction: "5" becomes 500000000. For "1.5h" that adds 500000000 * 3600000 ps,
    // which is 1800 s.
    for (size_t i = fraction.size(); i < 9; ++i) ninths *= 10;
    // One extra picosecond keeps digits past the ninth from being lost, so the ceiling below still
    // rounds them up.
    picos += ninths * millis_per_unit + (beyond ? 1 : 0);
    total += picos;
    // Checked after every part; each part is bounded, so the sum cannot overflow before this test.
    if (total > kMaxPicos) return too_long();
  }
  constexpr int64_t kPicosPerSecond = 1000 * kPicosPerMilli;
  // Ceiling division to whole seconds: "500ms" gives 1 s, "1.5h" gives 5400 s.
  return std::chrono::seconds((total + kPicosPerSecond - 1) / kPicosPerSecond);
}

MaybeError ReadOption(Dsn& dsn, std::string_view name, std::string_view raw) {
  // Values are URL-decoded before any check; names are taken as they stand.
  auto decoded = QueryUnescape(raw);
  if (!decoded) return Invalid("option " + std::string(name) + ": " + decoded.Err().Text());
  const std::string& value = *decoded;
  if (name == "parseTime") {
    auto b = ReadBool(name, value);
    if (!b) return b.Err();
    dsn.parse_time = *b;
  } else if (name == "loc") {
    auto zone = pkg::util::LoadZone(value);
    if (!zone) return Invalid("option loc: " + zone.Err().Text());
    dsn.loc = *zone;
    // The name as written is kept for the zone warning when the pool opens.
    dsn.loc_name = value;
  } else if (name == "charset") {
    // A list of charsets to try in turn is allowed; the first one is taken.
    std::string first = value.substr(0, value.find(','));
    if (!IsIdentifier(first)) return Invalid("option charset: invalid value \"" + value + "\"");
    dsn.charset = first;
    // Clearing here makes order matter: a collation given before charset is dropped, one given
    // after it stays.
    dsn.collation.clear();  // the character set's own default collation
  } else if (name == "collation") {
    if (!IsIdentifier(value)) return Invalid("option collation: invalid value \"" + value + "\"");
    dsn.collation = value;
  } else if (name == "clientFoundRows") {
    auto b = ReadBool(name, value);
    if (!b) return b.Err();
    dsn.client_found_rows = *b;
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    // An explicit 0 is stored as set, so the [db] setting does not replace it and Connection::Open
    // leaves the client's default.
    auto d = ReadDuration(name, value);
    if (!d) return d.Err();
    (name == "timeout"       ? dsn.timeout
     : name == "readTimeout" ? dsn.read_timeout
                             : dsn.write_timeout) = *d;
  } else if (kClientOptionsLeftAlone.count(name)) {
    // accepted, left at the client's default
  } else {
    // Any other option becomes a session variable; its name and value are written into SET
    // unquoted, hence both checks.
    if (!IsIdentifier(name)) {
      return Invalid("option name \"" + std::string(name) + "\" is not a plain identifier");
    }
    if (!IsSafeSqlValue(value)) {
      return Invalid("option " + std::string(name) + ": value \"" + value +
                     "\" must be a number, a plain word or a single-quoted text");
    }
    dsn.session_variables.emplace_back(std::string(name), value);
  }
  return std::nullopt;
}

// With net alone, or with empty parentheses, the address already in dsn is kept.
MaybeError ReadAddress(Dsn& dsn, std::string_view text) {
  // text is net(addr), net alone, or empty
  auto open = text.find('(');
  std::string_view net = text.substr(0, open);
  std::string_view addr_text;
  if (open != std::string_view::npos) {
    if (text.back() != ')') {
      return Invalid("network address not terminated (missing closing parenthesis)");
    }
    addr_text = text.substr(open + 1, text.size() - open - 2);
  }
  if (!net.empty()) dsn.net = std::string(net);
  if (dsn.net == "unix") {
    // A unix address is a socket path; an empty one gets "/tmp/mysql.sock" and no port check.
    dsn.addr = addr_text.empty() ? "/tmp/mysql.sock" : std::string(addr_text);
    return std::nullopt;
  }
  if (dsn.net != "tcp") return Invalid("unknown network " + dsn.net);
  if (!addr_text.empty()) dsn.addr = std::string(addr_text);
  // A tcp address without a port gets the server's usual one.
  std::string_view addr = dsn.addr;
  bool has_port = false;
  // A bracketed host has a port only if ':' follows ']': "[::1]" gets one appended, "[::1]:3307"
  // keeps its own.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("address " + dsn.addr + ": missing ']'");
    has_port = close + 1 < addr.size() && addr[close + 1] == ':';
  } else {
    // One colon is host:port; more are a bare IPv6 address with no port: "::1" becomes
    // "[::1]:3306", "db" becomes "db:3306".
    auto colons = std::count(addr.begin(), addr.end(), ':');
    has_port = colons == 1;
    if (colons > 1) dsn.addr = "[" + dsn.addr + "]";  // a bare IPv6 address
  }
  if (!has_port) dsn.addr += ":3306";
  // The port is the text after the last colon; an empty one, as in "db:", or one above 65535 is
  // refused.
  std::string port = dsn.addr.substr(dsn.addr.rfind(':') + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Invalid("address " + dsn.addr + ": invalid port");
  }
  return std::nullopt;
}

}  // namespace

// Drops the port and any brackets: "[::1]:3306" gives "::1". Meant for tcp addresses, which
// ReadAddress has normalized.
std::string Dsn::Host() const {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// A failed conversion leaves 0; for tcp ReadAddress has already checked the port.
unsigned Dsn::Port() const {
  unsigned port = 0;
  std::string text = addr.substr(addr.rfind(':') + 1);
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port;
}

// Gives "SET a=1, b='x'", or an empty string with no variables, which Connection::Open then skips.
std::string Dsn::SessionStatement() const {
  std::string sql;
  for (const auto& [name, value] : session_variables) {
    sql += sql.empty() ? "SET " : ", ";
    sql += name + "=" + value;
  }
  return sql;
}

// '+' becomes a space and %XX a byte of any value; a '%' followed by fewer than two characters, or
// by non-hex digits, is an error.
Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= text.size()) {
        return Error("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
      }
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty text gives a Dsn of defaults, which still has to pass the parseTime check.
Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  if (!text.empty()) {
    // The last slash splits, so a unix socket path in parentheses may hold slashes of its own.
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) {
      return Invalid("missing the slash separating the database name");
    }
    std::string_view head = text.substr(0, slash);
    // The account ends at the last '@' before the slash, so a password may
    // hold '@' and ':' of its own.
    auto at = head.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view account = head.substr(0, at);
      // The user ends at the first colon, so only the password may contain ':'.
      auto colon = account.find(':');
      dsn.user = std::string(account.substr(0, colon));
      if (colon != std::string_view::npos) dsn.password = std::string(account.substr(colon + 1));
      head.remove_prefix(at + 1);
    }
    if (auto err = ReadAddress(dsn, head)) return *err;

    std::string_view tail = text.substr(slash + 1);
    auto question = tail.find('?');
    dsn.db_name = std::string(tail.substr(0, question));
    if (question != std::string_view::npos) {
      std::string_view options = tail.substr(question + 1);
      while (!options.empty()) {
        auto amp = options.find('&');
        std::string_view pair = options.substr(0, amp);
        options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
        auto eq = pair.find('=');
        // Empty pairs from "&&" or a trailing '&' are skipped; a repeated option that sets a field
        // overwrites the earlier value, while a repeated session variable is kept twice.
        if (pair.empty()) continue;
        if (eq == std::string_view::npos) {
          return Invalid("option \"" + std::string(pair) + "\" has no value");
        }
        if (auto err = ReadOption(dsn, pair.substr(0, eq), pair.substr(eq + 1))) return *err;
      }
    }
  }
  if (!dsn.parse_time) {
    return Invalid(
        "parseTime=true is required: without it no date-time column of message or "
        "message_type could be read");
  }
  return dsn;
}

// Replaces everything from the first colon up to the last '@' before the last slash:
// "u:p@tcp(h)/db" becomes "u:***@tcp(h)/db". With no '@', or no colon before it, the text is
// returned unchanged.
std::string RedactDsn(std::string_view text) {
  auto slash = text.rfind('/');
  auto at = text.rfind('@', slash == std::string_view::npos ? std::string_view::npos : slash);
  if (at == std::string_view::npos) return std::string(text);
  auto colon = text.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon)) + ":***" + std::string(text.substr(at));
}

}  // namespace wxnotice::apiserver::dao
