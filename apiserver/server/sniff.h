#pragma once

#include <string>
#include <string_view>

namespace wxnotice::apiserver::server {

// The content type of a body that came without one, from at most its first
// 512 bytes by the WHATWG MIME Sniffing rules: HTML, "<?xml" documents,
// PDF, images, audio, video, fonts and archives by their signatures; any
// other text (JSON and XML without a declaration included) is
// "text/plain; charset=utf-8"; binary data "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace wxnotice::apiserver::server
