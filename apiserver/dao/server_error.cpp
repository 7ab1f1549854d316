#include "apiserver/dao/server_error.h"

#include <mysqld_error.h>

#include <string>

namespace wxnotice::apiserver::dao {
namespace {

// The text FormatError gives the server's error number.
bool HasNumber(const pkg::util::Error& err, unsigned number) {
  return err.Text().starts_with("Error " + std::to_string(number) + ": ");
}

}  // namespace

bool IsDuplicateKey(const pkg::util::Error& err) { return HasNumber(err, ER_DUP_ENTRY); }

bool IsDeadlock(const pkg::util::Error& err) { return HasNumber(err, ER_LOCK_DEADLOCK); }

bool IsConflict(const pkg::util::Error& err) {
  for (unsigned number : {ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT, ER_UNKNOWN_COM_ERROR, ER_ERROR_DURING_COMMIT}) {
    if (HasNumber(err, number)) return true;
  }
  return false;
}

}  // namespace wxnotice::apiserver::dao
