// The storage side of the callback path: binding addresses and phones.
#include "apiserver/dao/operations.h"
#include "apiserver/service/service.h"

namespace wxnotice::apiserver::service {

using pkg::util::Error;
using pkg::util::MaybeError;

pkg::util::Result<model::SysPastureUrl> Service::QuerySysPastureUrl(
    const model::SysPastureUrl& con) const {
  auto found = dao::First(*DB.DB, "sys_pasture_url", con);
  if (!found) return Error("service.QueryDB", found.Err());
  return found;
}

MaybeError Service::InsertUser(const std::string& phone, const std::string& openid) const {
  return dao::Exec(*DB.DB, "insert user (openid,phone) values(?,?) ON DUPLICATE KEY UPDATE phone=? ",
                   {openid, phone, phone});
}

}  // namespace wxnotice::apiserver::service
