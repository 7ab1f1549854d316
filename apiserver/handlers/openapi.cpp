/*
 * Serves the build-time OpenAPI document verbatim with status 200.
 */
#include "apiserver/handlers/openapi.h"

namespace wxnotice::apiserver::handlers {

void openapi(Context& c) { c.Data(200, "application/yaml", kOpenApiDocument); }

}  // namespace wxnotice::apiserver::handlers
