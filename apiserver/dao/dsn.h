#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// The settings read from a data source name of the form
//   [user[:password]@][net[(addr)]]/dbname[?name1=value1&name2=value2...]
struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";              // "tcp" or "unix"
  std::string addr = "127.0.0.1:3306";  // host:port, or a socket path for unix
  std::string db_name;

  bool parse_time = false;
  std::string loc_name = "UTC";
  cctz::time_zone loc = cctz::utc_time_zone();  // the zone of date-times on the wire
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_general_ci";  // empty: the charset's own default
  bool client_found_rows = false;
  // Connect, read and write limits ("timeout", "readTimeout",
  // "writeTimeout"); unset: the [db] settings'; 0: no limit.
  std::optional<std::chrono::seconds> timeout;
  std::optional<std::chrono::seconds> read_timeout;
  std::optional<std::chrono::seconds> write_timeout;

  // Options that are not the client's own, in the order written, values
  // percent-decoded: session variables set on every new connection.
  std::vector<std::pair<std::string, std::string>> session_variables;

  // For tcp: the host without brackets and the port.
  std::string Host() const;
  unsigned Port() const;
  // "SET name1=value1, name2=value2", or empty when there is no variable.
  std::string SessionStatement() const;
};

// Reads a data source name. Refuses: a non-empty text without a slash, an
// unterminated "(address", an unknown network, a tcp port that is not a
// number, a bad percent escape, an unknown "loc" zone, a bad boolean or
// duration option, an option name that is not a plain identifier, a
// session variable value that is neither a number, a plain word nor a
// single-quoted text without quotes or backslashes inside, and any text
// without "parseTime=true" (every read of a date-time column needs it).
// Error texts never hold the password.
pkg::util::Result<Dsn> ParseDsn(std::string_view text);

// The text with the password replaced by "***" (user:***@tcp(...)/db), fit
// for logs and error texts; a text without password comes back unchanged.
std::string RedactDsn(std::string_view text);

// Percent-decoding of a query value: "%2B" -> "+", "+" -> " ".
pkg::util::Result<std::string> QueryUnescape(std::string_view text);

}  // namespace wxnotice::apiserver::dao
