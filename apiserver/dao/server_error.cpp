#include "apiserver/dao/server_error.h"

#include <mysqld_error.h>

namespace wxnotice::apiserver::dao {

bool IsDuplicateKey(const pkg::util::Error& err) { return err.Number() == ER_DUP_ENTRY; }

bool IsDeadlock(const pkg::util::Error& err) { return err.Number() == ER_LOCK_DEADLOCK; }

bool IsConflict(const pkg::util::Error& err) {
  switch (err.Number()) {
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_UNKNOWN_COM_ERROR:    // WSREP has not yet prepared node for application use
    case ER_ERROR_DURING_COMMIT:  // a commit the cluster refused
      return true;
    default:
      return false;
  }
}

}  // namespace wxnotice::apiserver::dao
