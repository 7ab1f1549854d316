#pragma once

#include <cctz/time_zone.h>
#include <mysql.h>

#include <span>
#include <string>
#include <string_view>

#include "apiserver/dao/value.h"

namespace wxnotice::apiserver::dao {

// A prepared statement on one connection, prepared once and executed any
// number of times. Every value travels as a bound parameter: integers as
// BIGINT, texts as text, date-times as the text
// "YYYY-MM-DD HH:MM:SS[.ffffff]" in `zone`. Each call returns false on
// failure; Errno and ErrorText then describe it (until the next call).
class Statement {
 public:
  Statement(MYSQL* mysql, const cctz::time_zone& zone);
  // Closing sends no round trip; after mysql_close it only frees memory.
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(std::string_view sql);
  bool Execute(std::span<const Value> args);
  // Reads every row of the result, date-times as times in `zone`.
  bool ReadRows(Rows& out);
  // Frees the rows read and drains any result left unread, so that the
  // session is ready for its next command. Clears the error.
  void FreeResult();
  ExecResult Counts() const;

  // CR_NEW_STMT_METADATA when the result's columns differ from those of
  // the prepare (then the statement must be prepared again to read them).
  unsigned Errno() const;
  std::string ErrorText() const;

 private:
  bool ColumnsRenamed() const;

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
