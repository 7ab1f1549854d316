/*
 * Reads query and form values lazily, writes answers and walks the handler chain. Query and Form
 * parse once and cache the result, so later calls reuse it; PostFormValue parses the body again on
 * every call. Run sets the chain position just below zero and Next advances it. So a middleware's
 * Next runs the handlers after it, and the outer loop goes on past wherever Abort left the
 * position.
 */
#include "apiserver/server/context.h"

#include <stdexcept>

namespace wxnotice::apiserver::server {
namespace {

std::string FirstValue(const FormValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

bool HasFormBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string Context::Query(std::string_view name) const {
  // Parsed on the first call only; any parse error kept in the cache is ignored here.
  if (!query_) query_ = ParseQuery(request_.raw_query);
  return FirstValue(query_->values, name);
}

std::string Context::FormValue(std::string_view name) const {
  return FirstValue(Form().values, name);
}

std::string Context::PostFormValue(std::string_view name) const {
  // Only POST counts here, while Form also reads bodies of PUT and PATCH.
  if (request_.method != "POST") return {};
  auto media = ParseMediaType(GetHeader("Content-Type"));
  if (!media) return {};
  if (media->type == "application/x-www-form-urlencoded") {
    return FirstValue(ParseQuery(request_.body).values, name);
  }
  if (media->type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    auto parts = ParseMultipartForm(request_.body, boundary == media->params.end() ? "" : boundary->second);
    if (parts) return FirstValue(*parts, name);
  }
  return {};
}

const ParsedForm& Context::Form() const {
  if (form_) return *form_;
  ParsedForm form;
  std::string content_type = GetHeader("Content-Type");
  auto media = ParseMediaType(content_type);
  // A URL-encoded body counts only for methods that carry a form.
  if (HasFormBody(request_.method) && !content_type.empty()) {
    if (!media) {
      form.err = media.Err();
    } else if (media->type == "application/x-www-form-urlencoded") {
      auto body = ParseQuery(request_.body);
      form.values = std::move(body.values);
      form.err = std::move(body.err);
    }
  }
  auto query = ParseQuery(request_.raw_query);
  MergeValues(form.values, query.values);
  // Only the first failure is kept, so a body error hides a later query error.
  if (!form.err) form.err = query.err;
  if (media && media->type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    auto parts =
        ParseMultipartForm(request_.body, boundary == media->params.end() ? "" : boundary->second);
    if (parts) {
      MergeValues(form.values, *parts);
    } else if (!form.err) {
      form.err = parts.Err();
    }
  }
  // Cached even when it carries an error, so every later call reports the same failure without
  // parsing again.
  form_ = std::move(form);
  return *form_;
}

void Context::SetHeader(std::string_view name, std::string value) {
  if (value.empty()) {
    writer_.Header().Del(name);
  } else {
    writer_.Header().Set(name, std::move(value));
  }
}

void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  Status(code);
  auto& header = writer_.Header();
  if (!header.Has("Content-Type")) header.Set("Content-Type", std::string(content_type));
  if (!BodyAllowedForStatus(code)) {
    writer_.WriteHeaderNow();
    return;
  }
  writer_.Write(bytes);
}

// The position moves past the handler calling Next before the loop, so that handler is not run
// again. Once a nested Next has run the rest, the position already equals the chain size and this
// loop ends.
void Context::Next() {
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // After Abort the position is kAborted, which is far above any chain size. Adding one keeps it
    // there, so the loop stops and IsAborted stays true.
    ++index_;
  }
}

void Context::AbortWithStatus(int code) {
  Status(code);
  writer_.WriteHeaderNow();
  Abort();
}

Context::Deferral Context::Defer() {
  // Throws when the connection set no deferrer or the request is already deferred, so a request
  // gets at most one Deferral.
  if (!deferrer_ || deferred_) throw std::logic_error("this request cannot be answered later");
  deferred_ = true;
  return deferrer_();
}

void Context::Finish() {
  // The functions are moved out before any is called, so one that calls OnFinish cannot change the
  // vector being looped over. The new function waits for a later Finish.
  auto finishing = std::move(on_finish_);
  on_finish_.clear();
  for (auto& fn : finishing) fn(*this);
}

void Context::Run(const HandlersChain& chain, std::string_view route) {
  chain_ = &chain;
  route_ = route;
  // The maximum, so that Next's first increment wraps it to zero and the chain starts with its
  // first handler.
  index_ = static_cast<size_t>(-1);
  Next();
}

}  // namespace wxnotice::apiserver::server
