// notice_db_rate: the database's own rate for the statements of one message
// post, the reference of bench/notice/run.sh. Each client thread holds one
// connection and repeats, for a fixed time: the type lookup (every row
// read), then the insert of one message row, each statement in autocommit,
// both with the statements and binds the service's data layer sends. The
// statements are prepared once per connection; -prepare_each prepares and
// closes them for every use instead, as the data layer does.
//
// Prints one line: "posts <count> seconds <elapsed> rate <posts per second>".
// Any failure of the server ends the program with status 1.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/flag.h"

namespace {

// Its three parameters are pasture, service and sys_name, the order Lookup binds them in.
constexpr char kLookupSql[] =
    "SELECT * FROM `message_type` WHERE `pasture_id` = ? AND `service_id` = ? AND `sys_name` = ?";
// Eleven placeholders, bound by Insert in this column order.
constexpr char kInsertSql[] =
    "INSERT INTO `message` (`service_id`, `sys_name`, `pasture_id`, `msg_type_id`, `remind_type`,"
    " `msg_content`, `target`, `created_at`, `updated_at`, `push_count`, `push_limit`)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Filled in main by aggregate initialisation, so the order of these fields must match the flags
// passed there.
struct Settings {
  std::string host;
  unsigned port = 0;
  std::string user, password, db;
  std::string sys_name;
  long long pasture_id = 0, service_id = 0, msg_type_id = 0;
  std::string content, target;
  bool prepare_each = false;
};

// Exits the whole process from any thread, including workers still waiting at the latch.
[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::cerr << "notice_db_rate: " << what << ": " << why << std::endl;
  std::exit(1);
}

// The service's wire form of a date-time: local time to the millisecond.
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder of the epoch milliseconds after whole seconds, 0 to 999.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The format gives 19 characters, leaving room in the 32-byte buffer for the appended
  // milliseconds.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Appends right after strftime's text, e.g. ".042" for 42 ms.
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis.count()));
  return text;
}

MYSQL_BIND IntegerBind(long long* value) {
  MYSQL_BIND bind;
  // Zeroing leaves is_null and length null, so the value counts as not null and a string's length
  // comes from buffer_length.
  std::memset(&bind, 0, sizeof bind);
  bind.buffer_type = MYSQL_TYPE_LONGLONG;
  bind.buffer = value;
  return bind;
}

MYSQL_BIND TextBind(const std::string& value) {
  MYSQL_BIND bind;
  std::memset(&bind, 0, sizeof bind);
  bind.buffer_type = MYSQL_TYPE_STRING;
  // The API takes a non-const pointer; the string must stay alive until the statement has
  // executed.
  bind.buffer = const_cast<char*>(value.data());
  bind.buffer_length = value.size();
  return bind;
}

// One client: a connection, its statements and the binds they read.
class Client {
 public:
  explicit Client(const Settings& settings) : s_(settings), mysql_(mysql_init(nullptr)) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    // Forces TCP so that a host of localhost does not switch to a local socket.
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(mysql_, s_.host.c_str(), s_.user.c_str(), s_.password.c_str(),
                            s_.db.c_str(), s_.port, nullptr, 0)) {
      Die("connect", mysql_error(mysql_));
    }
    Text("SET NAMES utf8mb4 COLLATE utf8mb4_general_ci");
    // With prepare_each the members stay null, and the destructor skips them.
    if (!s_.prepare_each) {
      lookup_ = Prepare(kLookupSql);
      insert_ = Prepare(kInsertSql);
    }
  }
  ~Client() {
    if (lookup_) mysql_stmt_close(lookup_);
    if (insert_) mysql_stmt_close(insert_);
    mysql_close(mysql_);
  }
  // Copying is deleted because each Client owns its connection and statement handles.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One message post's statements.
  void Post() {
    // Under prepare_each each statement is prepared and closed around its single use, adding two
    // round trips per statement.
    MYSQL_STMT* lookup = s_.prepare_each ? Prepare(kLookupSql) : lookup_;
    Lookup(lookup);
    if (s_.prepare_each) mysql_stmt_close(lookup);

    MYSQL_STMT* insert = s_.prepare_each ? Prepare(kInsertSql) : insert_;
    Insert(insert);
    if (s_.prepare_each) mysql_stmt_close(insert);
  }

 private:
  void Text(const char* sql) {
    if (mysql_query(mysql_, sql)) Die(sql, mysql_error(mysql_));
  }

  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    // A failed init or prepare ends the program with the connection's error.
    if (!stmt || mysql_stmt_prepare(stmt, sql, std::strlen(sql))) Die("prepare", mysql_error(mysql_));
    return stmt;
  }

  void Lookup(MYSQL_STMT* stmt) {
    // Copied to locals because IntegerBind needs non-const pointers; they live until execute
    // returns.
    long long pasture = s_.pasture_id, service = s_.service_id;
    MYSQL_BIND params[] = {IntegerBind(&pasture), IntegerBind(&service), TextBind(s_.sys_name)};
    // store_result buffers the whole result on the client before the rows are fetched.
    if (mysql_stmt_bind_param(stmt, params) || mysql_stmt_execute(stmt) ||
        mysql_stmt_store_result(stmt)) {
      Die("type lookup", mysql_stmt_error(stmt));
    }
    // Every column read as text, as a row is read whole.
    unsigned count = mysql_stmt_field_count(stmt);
    std::vector<MYSQL_BIND> columns(count);
    // Each column gets 1024 bytes; a longer value is cut, and fetch then returns
    // MYSQL_DATA_TRUNCATED, which the loop still counts as a row.
    std::vector<std::vector<char>> buffers(count, std::vector<char>(1024));
    std::vector<unsigned long> lengths(count);
    for (unsigned i = 0; i < count; ++i) {
      std::memset(&columns[i], 0, sizeof columns[i]);
      columns[i].buffer_type = MYSQL_TYPE_STRING;
      columns[i].buffer = buffers[i].data();
      columns[i].buffer_length = buffers[i].size();
      columns[i].length = &lengths[i];
    }
    // A statement with no result columns skips result binding.
    if (count > 0 && mysql_stmt_bind_result(stmt, columns.data())) {
      Die("type lookup", mysql_stmt_error(stmt));
    }
    int rows = 0;
    // Fetch returns 0 per row, 1 on error and MYSQL_NO_DATA at the end.
    for (int status; (status = mysql_stmt_fetch(stmt)) != MYSQL_NO_DATA; ++rows) {
      if (status == 1) Die("type lookup", mysql_stmt_error(stmt));
    }
    // Freeing the result lets the same statement run again on the next post.
    mysql_stmt_free_result(stmt);
    // An empty result ends the program, so a rate is only ever measured against an existing type.
    if (rows == 0) Die("type lookup", "no message type for the keys");
  }

  void Insert(MYSQL_STMT* stmt) {
    // zero fills remind_type, push_count and push_limit.
    long long service = s_.service_id, pasture = s_.pasture_id, type = s_.msg_type_id, zero = 0;
    // One timestamp fills both created_at and updated_at.
    std::string now = NowText();
    MYSQL_BIND params[] = {IntegerBind(&service), TextBind(s_.sys_name),  IntegerBind(&pasture),
                           IntegerBind(&type),    IntegerBind(&zero),     TextBind(s_.content),
                           TextBind(s_.target),   TextBind(now),          TextBind(now),
                           IntegerBind(&zero),    IntegerBind(&zero)};
    if (mysql_stmt_bind_param(stmt, params) || mysql_stmt_execute(stmt)) {
      Die("insert", mysql_stmt_error(stmt));
    }
  }

  // Holds a reference, so the Settings must outlive the Client; main's settings outlives every
  // worker.
  const Settings& s_;
  MYSQL* mysql_;
  MYSQL_STMT* lookup_ = nullptr;
  MYSQL_STMT* insert_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  wxnotice::pkg::util::FlagSet flags;
  // Every numeric flag is read as text and converted after parsing.
  const auto* host = flags.String("host", "127.0.0.1", "the server's address");
  const auto* port = flags.String("port", "3306", "the server's port");
  const auto* user = flags.String("user", "", "account");
  const auto* password = flags.String("password", "", "its password");
  const auto* db = flags.String("db", "", "the database holding the service's tables");
  const auto* threads = flags.String("threads", "64", "clients, each with a connection");
  const auto* seconds = flags.String("seconds", "10", "how long to measure");
  const auto* sys_name = flags.String("sys_name", "farm", "keys of the message type");
  const auto* pasture_id = flags.String("pasture_id", "12", "");
  const auto* service_id = flags.String("service_id", "1", "");
  const auto* msg_type_id = flags.String("msg_type_id", "0", "stored in each row");
  const auto* content = flags.String("content", "{}", "msg_content of each row");
  const auto* target = flags.String("target", "[]", "target of each row");
  const auto* prepare_each = flags.Bool("prepare_each", false, "prepare each statement for every use");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Parse returns a status only when the program should end, for example after help or a bad flag.
  if (auto status = flags.Parse(args, std::cerr, argv[0])) return *status;

  Settings settings;
  int clients = 0;
  std::chrono::seconds duration{};
  try {
    // stoul, stoll and stoi throw on text without leading digits or out of range, which ends in
    // status 2 below.
    settings = Settings{*host, static_cast<unsigned>(std::stoul(*port)), *user, *password, *db,
                        *sys_name, std::stoll(*pasture_id), std::stoll(*service_id),
                        std::stoll(*msg_type_id), *content, *target, *prepare_each};
    clients = std::stoi(*threads);
    duration = std::chrono::seconds(std::stoll(*seconds));
  } catch (const std::exception&) {
    std::cerr << "notice_db_rate: -port, -threads, -seconds and the ids take integers" << std::endl;
    return 2;
  }
  if (clients < 1) Die("-threads", "at least 1");

  // Library setup happens once before any thread opens a connection.
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> posts{0};
  // Counts every client plus main, so timing starts only after all connections are open.
  std::latch connected(clients + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      mysql_thread_init();
      {
        Client client(settings);
        connected.arrive_and_wait();
        int64_t done = 0;
        // Only posts finished within the measured time count.
        while (!stop.load(std::memory_order_relaxed)) {
          client.Post();
          // A post that straddles the stop is not counted: a post begun at 9.99 s and finished
          // after the flag flips adds nothing.
          if (!stop.load(std::memory_order_relaxed)) ++done;
        }
        // One atomic add per thread, after its loop ends.
        posts += done;
      }
      mysql_thread_end();
    });
  }
  connected.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  // Elapsed is taken before the joins, so the time spent finishing straddling posts is excluded.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& worker : workers) worker.join();
  mysql_library_end();

  // The rate is counted posts divided by measured seconds: for example 50000 posts in 10.000 s
  // print a rate of 5000.0.
  std::printf("posts %lld seconds %.3f rate %.1f\n", static_cast<long long>(posts.load()), elapsed,
              static_cast<double>(posts.load()) / elapsed);
}
