#include "apiserver/server/openapi.h"

namespace wxnotice::apiserver::server {

void openapi(Context& c) { c.Data(200, "application/yaml", kOpenApiDocument); }

}  // namespace wxnotice::apiserver::server
