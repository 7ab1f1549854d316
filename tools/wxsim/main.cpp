// wxsim: a stand-in for the official-account platform on a loopback port,
// for the tests and for trying the service by hand. It never logs the
// AppSecret, access tokens or the callback keys.
#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/util/flag.h"
#include "tools/wxsim/platform.h"
#include "tools/wxsim/server.h"

// Parses the flags, checks the numeric ones, opens a listening socket and hands it to Serve
// together with a Platform built from the settings. Bad flags, non-integer values and a negative
// latency all end the program with status 2 before anything listens, and so does a failure to bind
// or listen. The line printed on stdout is how a caller that passed port 0 learns which port was
// actually bound.
int main(int argc, char** argv) {
  using namespace wxnotice;
  pkg::util::FlagSet flags;
  const auto* listen_host = flags.String("host", "127.0.0.1", "address to listen on");
  const auto* port = flags.String("port", "0", "port to listen on; 0 picks a free one");
  const auto* appid = flags.String("appid", "wx0123456789abcdef", "the account's AppID");
  const auto* secret = flags.String("secret", "0123456789abcdef0123456789abcdef", "the AppSecret");
  const auto* token = flags.String("token", "tok", "the callback token");
  const auto* aes_key =
      flags.String("encoding_aes_key", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFA",
                   "the EncodingAESKey (43 characters)");
  const auto* expires_in =
      flags.String("expires_in", "7200", "seconds in expires_in of each token");
  const auto* latency_ms =
      flags.String("latency_ms", "0", "milliseconds every platform answer waits");
  std::vector<std::string> args(argv + 1, argv + argc);
  // When Parse yields a status, main exits with it and nothing starts.
  if (auto status = flags.Parse(args, std::cerr, argv[0])) return *status;

  // The two zeros are overwritten just below once the text flags are converted; std::stoll,
  // std::stoi and std::stoul throw on non-numeric text, and the catch turns that into exit status
  // 2.
  tools::wxsim::Settings settings{*appid, *secret, *token, *aes_key, 0, 0};
  unsigned short port_number = 0;
  try {
    settings.expires_in = std::stoll(*expires_in);
    settings.latency_ms = std::stoi(*latency_ms);
    port_number = static_cast<unsigned short>(std::stoul(*port));
  } catch (const std::exception&) {
    std::cerr << "wxsim: -port, -expires_in and -latency_ms take integers" << std::endl;
    return 2;
  }
  if (settings.latency_ms < 0) {
    std::cerr << "wxsim: -latency_ms must not be negative" << std::endl;
    return 2;
  }

  // curl's global setup runs once here, before Serve starts any session thread, as libcurl
  // requires.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  try {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(*listen_host),
                                            port_number);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "wxsim: listen on " << *listen_host << ":" << *port << ": " << e.what()
              << std::endl;
    return 2;
  }
  // With -port 0 the kernel picks the port, so the port shown is read back from the acceptor
  // rather than echoed from the flag.
  std::cout << "wxsim listening on " << *listen_host << ":" << acceptor.local_endpoint().port()
            << std::endl;
  tools::wxsim::Platform platform(settings);
  tools::wxsim::Serve(acceptor, platform);
}
