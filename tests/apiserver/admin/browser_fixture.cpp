// The service side of the browser test: the operators' pages on a free
// loopback port, over a database of the suite's MariaDB and the platform
// simulator, filled with types and messages, one of whose recipients was
// refused by the platform. Reminder runs come when the test asks for them
// on standard input ("run"), not by the clock, so that the test knows when
// the next run has happened. Prints "ready <port>" once it serves, "ran"
// after each run; ends at the end of its input. Exits 77 (skip) without a
// test database.
#include <cstdlib>
#include <iostream>
#include <string>

#include "apiserver/admin/site.h"
#include "apiserver/dao/dao.h"
#include "apiserver/server/listener.h"
#include "apiserver/server/recovery.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/reminders.h"
#include "middleware/notice/notice.h"
#include "pkg/log/log.h"
#include "tests/support/mariadb.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {
namespace {

constexpr char kAdminToken[] = "browser-admin-token";

const char* const kSeed[] = {
    "insert into message_type (sys_name,pasture_id,service_id,type_name,remind_type,template_id) values"
    " ('farm',12,5,'Vaccination due',1,'TPL-vaccine')",
    "insert into message_type (sys_name,pasture_id,service_id,type_name,remind_type,cycle_type,delay_time,"
    "interval_time,push_limit,template_id) values ('farm',12,6,'Calving watch',2,2,30,10,3,'TPL-calving')",
    "insert into message_type (sys_name,pasture_id,service_id,type_name,remind_type,date_type,push_date,push_time,"
    "template_id) values ('farm',12,7,'Weekly herd report',3,2,1,'09:00','TPL-report')",
    "insert into message_type (sys_name,pasture_id,service_id,type_name,remind_type,date_type,push_date,push_time,"
    "template_id) values ('dairy',3,8,'Milk quality check',3,3,5,'08:30','TPL-milk')",
    "insert into message (sys_name,pasture_id,service_id,msg_content,target) values ('farm',12,5,"
    "'{\"data\":{\"first\":{\"value\":\"Cow 1024 needs its vaccination\",\"color\":\"#173177\"},"
    "\"keyword1\":{\"value\":\"FMD booster\",\"color\":\"\"},\"keyword2\":{\"value\":\"Pen 3, barn B\",\"color\":\"\"},"
    "\"remark\":{\"value\":\"Please confirm in the app.\",\"color\":\"\"}},"
    "\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL-vaccine\"}',"
    "'[\"oFarmerAlice\",\"oFarmerBob\"]')",
    "insert into message (sys_name,pasture_id,service_id,msg_content,target) select 'farm',12,5,"
    "'{\"data\":{\"first\":{\"value\":\"Feed delivery arrives today\",\"color\":\"\"}},"
    "\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL-vaccine\"}',"
    "concat('[\"oWorker', seq, '\"]') from seq_1_to_6",
    "insert into message (sys_name,pasture_id,service_id,msg_content,target) values ('farm',12,6,"
    "'{\"data\":{\"first\":{\"value\":\"Cow 877 is due to calve\",\"color\":\"\"}},"
    "\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL-calving\"}','[\"oFarmerAlice\"]')",
};

int Serve() {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) {
    std::cerr << kNoTestServer << "\n";
    return 77;
  }
  TempDir dir;
  setenv("TMPDIR", dir.Path().c_str(), 1);  // a token cache of its own
  Simulator sim;
  namespace config = apiserver::config;
  config::Config conf;
  conf.DB = config::MySQLConfig{db->Dsn(), 4, 2};
  conf.Wx = config::WxConfig{};
  conf.Wx->AppID = sim.Settings().appid;
  conf.Wx->AppSecret = sim.Settings().secret;
  conf.Wx->ApiBase = sim.Base();
  conf.Job.Concurrency = 1;  // sends in the order of the messages and recipients
  conf.Job.InstanceID = "browser-test-1";
  if (auto err = pkg::log::Init(pkg::log::Config{"info", (dir.Path() / "fixture.log").string(), false})) {
    std::cerr << err->Text() << "\n";
    return 1;
  }
  auto dao = apiserver::dao::New(conf);
  if (!dao) {
    std::cerr << dao.Err().Text() << "\n";
    return 1;
  }
  middleware::notice::OfficialAccount account(*conf.Wx);
  apiserver::service::MessageTypes types(*dao, std::chrono::seconds(0));
  apiserver::service::Reminders reminders(*dao, conf.Job, types, account);

  for (const char* sql : kSeed) db->Admin().Query(sql);
  // The platform refuses the first send: Alice does not follow the account.
  sim.Inject({.path = "/cgi-bin/message/template/send", .count = 1, .errcode = 43004});
  reminders.SendMessage();

  apiserver::server::Engine engine;
  engine.Use(apiserver::server::Recovery());
  apiserver::service::OperatorViews views(*dao->DB);
  apiserver::service::OperatorSessions sessions(*dao->DB, apiserver::admin::kClockSkewSeconds);
  apiserver::admin::Site site(views, sessions, reminders, kAdminToken);
  apiserver::admin::RouteAdmin(engine, site);
  auto listener = apiserver::server::Listener::Start(engine, "127.0.0.1:0", apiserver::server::ServeOptions{});
  if (!listener) {
    std::cerr << listener.Err().Text() << "\n";
    return 1;
  }
  std::cout << "ready " << (*listener)->Port() << " " << sim.Port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "run") continue;
    reminders.SendMessage();
    std::cout << "ran" << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace wxnotice::tests

int main() { return wxnotice::tests::Serve(); }
