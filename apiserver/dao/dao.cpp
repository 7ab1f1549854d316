#include "apiserver/dao/dao.h"

namespace wxnotice::apiserver::dao {

pkg::util::Result<Dao> New(const config::Config&) { return Dao{}; }

}  // namespace wxnotice::apiserver::dao
