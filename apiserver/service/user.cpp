// The storage side of the callback path: binding addresses and phones.
#include "apiserver/dao/operations.h"
#include "apiserver/service/callback.h"

namespace wxnotice::apiserver::service {

using pkg::util::Error;
using pkg::util::MaybeError;

pkg::util::Result<model::SysPastureUrl> Callback::QuerySysPastureUrl(
    const model::SysPastureUrl& con) const {
  // Takes the first sys_pasture_url row matching con; a failure is rewrapped under service.QueryDB
  // with its cause, and a success is returned unchanged.
  auto found = dao::First(*db_.DB, "sys_pasture_url", con);
  if (!found) return Error("service.QueryDB", found.Err());
  return found;
}

MaybeError Callback::InsertUser(const std::string& phone, const std::string& openid) const {
  // Phone is bound twice, once for the insert and once for the duplicate-key clause, so a repeated
  // key just takes the newest phone.
  return dao::Exec(*db_.DB, "insert user (openid,phone) values(?,?) ON DUPLICATE KEY UPDATE phone=? ",
                   {openid, phone, phone});
}

}  // namespace wxnotice::apiserver::service
