#pragma once

#include <string_view>

#include "apiserver/handlers/frame.h"

namespace wxnotice::apiserver::handlers {

// docs/openapi.yaml as it was at build time.
extern const std::string_view kOpenApiDocument;

// GET /openapi.yaml: 200 and the document, application/yaml.
void openapi(Context& c);

}  // namespace wxnotice::apiserver::handlers
