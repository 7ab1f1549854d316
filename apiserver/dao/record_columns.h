#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apiserver/dao/value.h"
#include "pkg/util/error.h"
#include "pkg/util/record.h"
#include "pkg/util/time.h"

// How record fields meet columns: a field with a non-empty Field::column is
// stored in that column. Stored fields are int64_t, std::string or Time.
namespace wxnotice::apiserver::dao {

template <class T>
concept ColumnType = std::is_same_v<T, int64_t> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, pkg::util::Time>;

// 0, the empty text and the zero time are a record's zero values.
template <ColumnType T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_same_v<T, pkg::util::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return v == 0;
  }
}

// Stores a cell read from `column` into a field; NULL gives the zero value.
template <ColumnType T>
pkg::util::MaybeError AssignCell(T& field, const Cell& cell, std::string_view column) {
  using pkg::util::Error;
  auto mismatch = [&](const char* from, const char* to) {
    return Error("sql: converting column \"" + std::string(column) + "\": cannot store " + from +
                 " in " + to);
  };
  if (!cell) {
    field = T{};
    return std::nullopt;
  }
  if (const T* same = std::get_if<T>(&*cell)) {
    field = *same;
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* n = std::get_if<int64_t>(&*cell)) {
      field = std::to_string(*n);
      return std::nullopt;
    }
    return mismatch("a date-time", "a text field");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (const auto* text = std::get_if<std::string>(&*cell)) {
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), field);
      if (ec == std::errc() && end == text->data() + text->size()) return std::nullopt;
      return mismatch(("the text \"" + *text + "\"").c_str(), "an integer field");
    }
    return mismatch("a date-time", "an integer field");
  } else {
    return mismatch(std::holds_alternative<int64_t>(*cell) ? "an integer" : "a text",
                    "a date-time field");
  }
}

// Turns rows into records, matching columns to fields by column name;
// columns without a field are ignored, fields without a column stay zero.
template <pkg::util::Record R>
pkg::util::Result<std::vector<R>> RowsToRecords(const Rows& rows) {
  std::map<std::string_view, size_t, std::less<>> index;
  for (size_t i = 0; i < rows.columns.size(); ++i) index[rows.columns[i]] = i;
  std::vector<R> records;
  records.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    R record{};
    pkg::util::MaybeError err;
    pkg::util::ForEachField(record, [&](const auto& field, auto& value) {
      if (err || field.column.empty()) return;
      auto it = index.find(field.column);
      if (it == index.end()) return;
      err = AssignCell(value, row[it->second], field.column);
    });
    if (err) return *err;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace wxnotice::apiserver::dao
