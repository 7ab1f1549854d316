/*
 * Turns a TOML document into Config by walking each record's declared fields and looking up each
 * field's key in the matching table. DecodeTable and DecodeValue recurse into each other. Strings,
 * booleans and 64-bit integers are copied after a type check, arrays are decoded element by
 * element, and records or optional records recurse with a dotted key prefix. The first mismatch
 * stops decoding and names the full key path, and parse errors carry the origin, line and column.
 * Load reads a whole file and passes it to Decode with the path as origin.
 */
#include "apiserver/config/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "pkg/util/json.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::config {
namespace {

using pkg::util::Error;
using pkg::util::MaybeError;

// Names the node's TOML type for error texts. Any type not listed here is reported as a date-time.
const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date-time";
  }
}

// The node for key: the exact name, else one differing only in case.
const toml::node* FindKey(const toml::table& table, std::string_view key) {
  // An exact name wins, so a table holding both "dsn" and "DSN" uses "dsn". Among case variants
  // only, the first in the table's iteration order wins.
  if (const toml::node* exact = table.get(key)) return exact;
  for (const auto& [name, node] : table) {
    if (pkg::util::EqualFoldAscii(name.str(), key)) return &node;
  }
  return nullptr;
}

// Produces texts such as "db.active: expected an integer, found a string".
Error Mismatch(const std::string& key, const char* want, const toml::node& node) {
  return Error(key + ": expected " + want + ", found " + TypeName(node));
}

template <pkg::util::Record R>
MaybeError DecodeTable(const toml::table& table, R& out, const std::string& prefix);

template <class T>
MaybeError DecodeValue(const toml::node& node, T& out, const std::string& key) {
  // The branch is chosen at compile time by the field's type. A type not listed here is treated as
  // a nested record and must be a table.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!node.is_string()) return Mismatch(key, "a string", node);
    out = node.as_string()->get();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!node.is_boolean()) return Mismatch(key, "a boolean", node);
    out = node.as_boolean()->get();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!node.is_integer()) return Mismatch(key, "an integer", node);
    out = node.as_integer()->get();
  } else if constexpr (pkg::util::IsVector<T>::value) {
    // Arrays of values and arrays of tables alike; the whole array replaces
    // the default.
    if (!node.is_array()) return Mismatch(key, "an array", node);
    const toml::array& array = *node.as_array();
    // Decoding into a fresh vector and assigning only at the end leaves out unchanged when an
    // element fails.
    T decoded;
    decoded.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      typename T::value_type element{};
      // Element keys carry their index, as in "api.tokens[1].sys_names[0]".
      if (auto err = DecodeValue(array[i], element, key + "[" + std::to_string(i) + "]")) return err;
      decoded.push_back(std::move(element));
    }
    out = std::move(decoded);
  } else if constexpr (pkg::util::IsOptional<T>::value) {
    if (!node.is_table()) return Mismatch(key, "a table", node);
    // A present table turns an empty optional into a default-built record before decoding into it.
    // An absent key leaves it empty, which is how a missing [db] table stays detectable.
    out.emplace();
    return DecodeTable(*node.as_table(), *out, key + ".");
  } else {
    if (!node.is_table()) return Mismatch(key, "a table", node);
    return DecodeTable(*node.as_table(), out, key + ".");
  }
  return std::nullopt;
}

// Keys matching no field are ignored.
template <pkg::util::Record R>
MaybeError DecodeTable(const toml::table& table, R& out, const std::string& prefix) {
  // Holds the first failure, and the lambda skips every field after it is set.
  MaybeError failure;
  pkg::util::ForEachField(out, [&](const auto& field, auto& value) {
    if (failure) return;
    if (const toml::node* node = FindKey(table, field.json)) {
      // The prefix is "" at the top level and, for example, "db." inside the db table, giving full
      // paths in errors.
      failure = DecodeValue(*node, value, prefix + std::string(field.json));
    }
  });
  return failure;
}

}  // namespace

pkg::util::Result<Config> Decode(const std::string& text, const std::string& origin) {
  toml::table table;
  try {
    table = toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << origin << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
          << e.description();
    return Error(where.str());
  }
  Config config;
  // Field errors are also paired with the origin.
  if (auto err = DecodeTable(table, config, "")) return Error(origin, *err);
  return config;
}

pkg::util::Result<Config> Load(const std::string& path) {
  // Binary mode hands the bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only bad() counts as a read error. An empty file decodes to an empty table and so to the
  // defaults.
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return Decode(text.str(), path);
}

}  // namespace wxnotice::apiserver::config
