/*
 * Sends one HTTP request through libcurl and gathers its status, lower-cased headers and body into
 * an HttpResponse. While curl_easy_perform runs, the two callbacks write straight into that
 * response. A transport failure fills error and leaves status 0. Only exchanges that completed are
 * handed to KeepAnswer for the optional answer log.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace wxnotice::tests {
namespace {

// Appends each chunk to the string given as WRITEDATA; returning the full byte count tells libcurl
// the chunk was taken, and any other count aborts the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line, status line included; lines without a colon, such as the status
// line and the blank closing line, are skipped. A repeated name keeps only its last value.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // Drops leading spaces; an all-space value becomes empty, because find_first_not_of gives npos
    // and erase then removes everything.
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResponse*>(user)->headers[name] = value;
  }
  return size * count;
}

// With WXNOTICE_ANSWER_LOG_DIR set, every answer is kept as one JSON line
// in <dir>/<pid>.jsonl, so that the suite can check the real answers
// against docs/openapi.yaml (tools/openapi/check_answers.mjs).
void KeepAnswer(const std::string& method, const std::string& url, const HttpResponse& response) {
  const char* dir = std::getenv("WXNOTICE_ANSWER_LOG_DIR");
  // Nothing is logged when the variable is unset or empty, or when the body exceeds 1 MiB (1 << 20
  // bytes).
  if (!dir || !*dir || response.body.size() > (1 << 20)) return;
  // One lock for all threads of the process, so lines appended to the same file do not interleave.
  static std::mutex mu;
  nlohmann::json line = {{"method", method},
                         {"url", url},
                         {"status", response.status},
                         {"content_type", response.Header("content-type")},
                         {"body", response.body}};
  std::lock_guard lock(mu);
  std::ofstream out(std::string(dir) + "/" + std::to_string(getpid()) + ".jsonl", std::ios::app);
  // The replace handler puts a substitute in place of invalid UTF-8 in a body, where dump would
  // otherwise throw.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

HttpResponse HttpRequest(const std::string& method, const std::string& url,
                         const std::string& body, const std::vector<std::string>& headers) {
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // "Expect:" with no value removes the Expect: 100-continue header that libcurl adds to larger
  // bodies, so the body is not held back waiting for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST only changes the method word; NOBODY also stops libcurl from waiting for
  // a body after HEAD.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    // The explicit size lets an empty POST go out with a zero-length body; the data points into
    // body, which outlives the perform call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeout, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    response.error = curl_easy_strerror(rc);
    return response;
  }
  // The status is read only after a completed exchange; on failure it stays 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  KeepAnswer(method, url, response);
  return response;
}

}  // namespace wxnotice::tests
