#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/util/record.h"

namespace wxnotice::apiserver::model {

// One row of `sys_pasture_url`: where a business system's pasture takes
// binding reports. Written by other systems, only read here.
struct SysPastureUrl {
  static constexpr std::string_view kTable = "sys_pasture_url";

  int64_t ID = 0;
  std::string SysName;
  std::string Pasture;  // a text, not a number
  std::string Url;

  // JSON names are the field names.
  static constexpr auto Fields() {
    using pkg::util::Field;
    return std::make_tuple(
        Field<SysPastureUrl, int64_t>{"ID", &SysPastureUrl::ID, "ID", "", "id"},
        Field<SysPastureUrl, std::string>{"SysName", &SysPastureUrl::SysName, "SysName", "",
                                          "sys_name"},
        Field<SysPastureUrl, std::string>{"Pasture", &SysPastureUrl::Pasture, "Pasture", "",
                                          "pasture"},
        Field<SysPastureUrl, std::string>{"Url", &SysPastureUrl::Url, "Url", "", "url"});
  }
};

}  // namespace wxnotice::apiserver::model
