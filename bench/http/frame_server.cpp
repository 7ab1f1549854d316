// Serves the service's HTTP engine (recovery, Cors, the route table) with
// the default limits of the `http` table, but no database: the frame alone,
// for the benchmark. Prints "listening on <port>" once it accepts.
#include <iostream>
#include <string>

#include "apiserver/config/config.h"
#include "apiserver/server/listener.h"
#include "apiserver/server/server.h"
#include "middleware/notice/client.h"

int main(int argc, char** argv) {
  using namespace wxnotice::apiserver;
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  const config::Config conf;
  const wxnotice::middleware::notice::OfficialAccount account;
  service::Service service({}, conf, account);  // no database: the frame alone
  const server::AccessTokens tokens;             // none: the API is open
  const server::Engine engine = server::NewEngine(service, tokens);
  auto listener =
      server::Listener::Start(engine, address, server::OptionsFrom(config::HttpConfig{}));
  if (!listener) {
    std::cerr << listener.Err().Text() << std::endl;
    return 2;
  }
  std::cout << "listening on " << (*listener)->Port() << std::endl;
  (*listener)->Wait();
  return 0;
}
