#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wxnotice::apiserver::server {

// "content-type" -> "Content-Type": the first letter and every letter after
// a "-" upper case, the others lower case. A name holding a byte that may
// not appear in a header name (a blank, a colon) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HTTP header fields by canonical name, a name's values in the order they
// were added. Iteration runs in ascending name order, the order they are
// sent in. Few fields, so a sorted list beats a tree.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using Fields = std::vector<Field>;

  // The first value of name, empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string value);
  // Adds value after the values name has already.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  Fields fields_;
};

}  // namespace wxnotice::apiserver::server
