#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "tools/wxsim/platform.h"

namespace wxnotice::tools::wxsim {

// Serves every connection on a thread of its own, for ever: the platform
// endpoints, and the control endpoints under /_sim/.
[[noreturn]] void Serve(boost::asio::ip::tcp::acceptor& acceptor, Platform& platform);

}  // namespace wxnotice::tools::wxsim
