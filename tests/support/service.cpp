#include "tests/support/service.h"

#include <stdexcept>

namespace wxnotice::tests {

ServiceUnderTest::ServiceUnderTest(TestDatabase& db, const Simulator& sim, Options options) {
  const auto& wx = sim.Settings();
  std::string rest = options.extra_toml + "\n[db]\ndsn = \"" +
                     (options.dsn.empty() ? db.Dsn(options.dsn_options) : options.dsn) + "\"\n" +
                     options.db_keys + "type_cache_seconds = " + std::to_string(options.type_cache_seconds) + "\n";
  if (options.with_wx) {
    rest += "\n[wx]\nappid = \"" + wx.appid + "\"\nsecret = \"" + wx.secret + "\"\ntoken = \"" +
            wx.token + "\"\nencoding_aes_key = \"" + wx.encoding_aes_key + "\"\napi_base = \"" +
            sim.Base() + "\"\nmp_base = \"" + sim.Base() + "\"\n";
  }
  rest += options.extra_tables;
  // A port found free may be taken by another test program's server before
  // this one binds it: then this one ends at once while the other answers
  // on the port. Such a start is tried again on another port.
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    port_ = FreePort();
    toml_ = "listen = \"127.0.0.1:" + std::to_string(port_) + "\"\n" + rest;
    auto conf = dir_.Write("conf.toml", toml_);
    std::vector<std::string> args{"-conf", conf.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // A token cache of this service's own.
    process_ = std::make_unique<Process>(BuiltProgram("apiserver"), args,
                                         Process::Options{.cwd = dir_.Path(),
                                                          .env = {{"TMPDIR", dir_.Path().string()}}});
    bool listening = WaitForPort(port_);
    bool ended = process_->Wait(std::chrono::milliseconds(250)).has_value();
    if (listening && !ended) return;
    if (!ended || start == kStarts) {
      throw std::runtime_error("apiserver did not listen: " + process_->Stdout() + process_->Stderr());
    }
  }
}

void ServiceSuite::StartSuite(ServiceUnderTest::Options options) {
  if (!TestDatabase::Shared()) return;
  sim_ = new Simulator();
  service_ = new ServiceUnderTest(*TestDatabase::Shared(), *sim_, std::move(options));
}

void ServiceSuite::TearDownTestSuite() {
  delete service_;
  delete sim_;
  service_ = nullptr;
  sim_ = nullptr;
}

void ServiceSuite::SetUp() {
  db_ = TestDatabase::Shared();
  if (!db_) GTEST_SKIP() << kNoTestServer;
  db_->Truncate();
}

}  // namespace wxnotice::tests
