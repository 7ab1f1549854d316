#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// Whether two business systems' names are one system, as the database
// compares them: by the collation of message_type.sys_name (by default
// utf8mb4_general_ci, which ignores letter case and trailing blanks). A
// grant of "farm" is then a grant of every row the database finds for
// "FARM" or "farm ", and nothing else.
class SystemNames {
 public:
  // Reads the column's collation. The pool outlives the object.
  static pkg::util::Result<SystemNames> Load(Pool& pool);

  // Whether name is, to the database, one of `among`. Names equal byte for
  // byte need no statement. Errors are the pool's (of the code
  // "unavailable" when the database is).
  pkg::util::Result<bool> AnyOf(std::string_view name, const std::vector<std::string>& among) const;

  const std::string& Collation() const { return collation_; }

 private:
  SystemNames(Pool& pool, std::string collation) : pool_(&pool), collation_(std::move(collation)) {}

  Pool* pool_;
  std::string collation_;
};

}  // namespace wxnotice::apiserver::dao
