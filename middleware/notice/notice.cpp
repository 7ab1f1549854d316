#include "middleware/notice/notice.h"

namespace wxnotice::middleware::notice {

void Init(const apiserver::config::Config&) {}

}  // namespace wxnotice::middleware::notice
