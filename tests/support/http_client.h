#pragma once

#include <map>
#include <string>
#include <vector>

namespace wxnotice::tests {

struct HttpResponse {
  long status = 0;  // 0: no answer came (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request with libcurl; redirects are not followed. headers are
// "Name: value" lines. A body is sent whenever it is not empty or the
// method is POST.
HttpResponse HttpRequest(const std::string& method, const std::string& url,
                         const std::string& body = "",
                         const std::vector<std::string>& headers = {});

}  // namespace wxnotice::tests
