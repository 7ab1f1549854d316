#pragma once

#include <cctz/time_zone.h>
#include <mysql.h>

#include <span>
#include <string>
#include <string_view>

#include "apiserver/dao/value.h"

namespace wxnotice::apiserver::dao {

// A prepared statement on one connection. Every value travels as a bound
// parameter: integers as BIGINT, texts as text, date-times as the text
// "YYYY-MM-DD HH:MM:SS[.ffffff]" in `zone`. Each call returns false on
// failure; Errno and ErrorText then describe it.
class Statement {
 public:
  Statement(MYSQL* mysql, const cctz::time_zone& zone);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(std::string_view sql);
  bool Execute(std::span<const Value> args);
  // Reads every row of the result, date-times as times in `zone`.
  bool ReadRows(Rows& out);
  ExecResult Counts() const;

  unsigned Errno() const;
  std::string ErrorText() const;

 private:
  MYSQL* mysql_;
  MYSQL_STMT* stmt_;
  cctz::time_zone zone_;
  std::string local_error_;  // a failure found here rather than by the client
};

// "Error <number>: <message>" for the server's errors, the message alone
// for the client's own (numbers 2000-2999 and 5000-5999).
std::string FormatError(unsigned number, std::string_view message);
bool IsClientError(unsigned number);

}  // namespace wxnotice::apiserver::dao
