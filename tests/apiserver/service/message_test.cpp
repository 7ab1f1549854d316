// The notice API over HTTP: message types and messages from the request to
// the database and back, against the real binary and MariaDB.
#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

// Post sends JSON unless a test passes other headers, such as a form content type.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

class NoticeApiTest : public ServiceSuite {
 protected:

  HttpResponse Post(const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers = kJson) {
    return HttpRequest("POST", service_->Base() + path, body, headers);
  }
  HttpResponse Get(const std::string& path_and_query) {
    return HttpRequest("GET", service_->Base() + path_and_query);
  }
  // A missing value comes back as the text "NULL", so every check compares two strings.
  std::string Scalar(const std::string& sql) { return db_->Admin().Scalar(sql).value_or("NULL"); }

  // A type of farm/12/5 with template T1, never due (so the job running
  // inside the service leaves its messages alone).
  void PostFarmType() {
    auto r = Post("/notice/msgtype",
                  R"({"service_id":5,"sys_name":"farm","pasture_id":12,"remind_type":0,)"
                  R"("template_id":"T1","push_time":"09:00","type_name":"daily"})");
    // ASSERT_EQ in a void helper returns only from the helper; the calling test keeps running
    // after a failure here.
    ASSERT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"insert"}})");
  }

};


// The second post names the same type, so it updates the row. It changes remind_type to 2 but
// leaves push_time at 09:00, even though push_time was sent as "". Fields it leaves out,
// template_id and type_name, also keep their values. The count of 1 shows no second row was added.
TEST_F(NoticeApiTest, TypeInsertThenUpdateChangesOnlyGivenFields) {
  PostFarmType();
  // Straight after the insert both timestamps are equal, so the comparison yields "1".
  EXPECT_EQ(Scalar("select created_at=updated_at from message_type"), "1");
  auto r = Post("/notice/msgtype",
                R"({"service_id":5,"sys_name":"farm","pasture_id":12,"remind_type":2,"delay_time":0,"push_time":""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"update"}})");
  EXPECT_EQ(Scalar("select concat_ws('|',remind_type,template_id,push_time,type_name,count(*)) from message_type"),
            "2|T1|09:00|daily|1");
  // The check is >= and not >, because both writes can fall within the same timestamp resolution.
  EXPECT_EQ(Scalar("select updated_at>=created_at from message_type"), "1");
}

// A zero or empty key is a key like any other: the triple of a post
// names its own type, whichever of the two came first.
TEST_F(NoticeApiTest, TypeKeysAreMatchedExactlyInEitherOrder) {
  const std::string inserted =
      R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"insert"}})";
  // In each pair the second key differs from the first in one part: pasture 12 or 0, service 5 or
  // absent, sys_name "farm" or "".
  struct {
    std::string first;
    std::string second;
  } cases[] = {
      {R"("sys_name":"farm","pasture_id":12,"service_id":51)", R"("sys_name":"farm","pasture_id":0,"service_id":51)"},
      {R"("sys_name":"farm","pasture_id":0,"service_id":51)", R"("sys_name":"farm","pasture_id":12,"service_id":51)"},
      {R"("sys_name":"farm","pasture_id":12,"service_id":5)", R"("sys_name":"farm","pasture_id":12)"},
      {R"("sys_name":"farm","pasture_id":12,"service_id":5)", R"("sys_name":"","pasture_id":12,"service_id":5)"},
  };
  for (const auto& c : cases) {
    // The table is emptied for each case, so the ids and the group_concat order start fresh.
    db_->Truncate();
    // Only the first post sets remind_type 3. The second row's 0 in "A/3,B/0" shows that the
    // second post inserted a new row and did not update the first.
    EXPECT_EQ(Post("/notice/msgtype", "{" + c.first + R"(,"template_id":"A","remind_type":3})").body, inserted)
        << c.first;
    EXPECT_EQ(Post("/notice/msgtype", "{" + c.second + R"(,"template_id":"B"})").body, inserted) << c.second;
    EXPECT_EQ(Scalar("select group_concat(concat_ws('/',template_id,remind_type) order by id) from message_type"),
              "A/3,B/0")
        << c.first << " then " << c.second;
    // Posted again, each triple updates its own row only.
    EXPECT_EQ(Post("/notice/msgtype", "{" + c.second + R"(,"template_id":"C"})").body,
              R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"update"}})")
        << c.second;
    EXPECT_EQ(Scalar("select group_concat(template_id order by id) from message_type"), "A,C") << c.second;
  }
}

// These rows are inserted directly, which bypasses the API's matching. Two rows share the key
// 5/farm/12, so one post updates both and reports rows_affected 2. The service 6 row keeps C.
TEST_F(NoticeApiTest, DuplicateTypesAreUpdatedTogether) {
  db_->Admin().Query(
      "insert into message_type (service_id,sys_name,pasture_id,template_id) values "
      "(5,'farm',12,'A'),(5,'farm',12,'B'),(6,'farm',12,'C')");
  auto r = Post("/notice/msgtype", R"({"service_id":5,"sys_name":"farm","pasture_id":12,"template_id":"Z"})");
  EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":2,"method":"update"}})");
  EXPECT_EQ(Scalar("select group_concat(template_id order by id) from message_type"), "Z,Z,C");
}

TEST_F(NoticeApiTest, TypeFromAFormBody) {
  // The form value 08%3A30 is percent-decoded and stored as 08:30.
  auto r = Post("/notice/msgtype", "service_id=7&sys_name=farm&pasture_id=3&push_time=08%3A30&template_id=F",
                {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"insert"}})");
  EXPECT_EQ(Scalar("select concat_ws('|',service_id,sys_name,pasture_id,push_time,template_id) from message_type"),
            "7|farm|3|08:30|F");
}

TEST_F(NoticeApiTest, ListingWithAndWithoutConditions) {
  db_->Admin().Query(
      "insert into message_type (id,service_id,sys_name,pasture_id,push_time,template_id,created_at,updated_at) values "
      "(1,5,'farm',12,'09:00','T<1>','2024-05-01 08:00:00','2024-05-01 08:00:00.250'),"
      "(2,6,'farm',12,'','T2','2024-05-02 08:00:00','2024-05-02 08:00:00')");
  const std::string first =
      R"({"id":1,"service_id":5,"sys_name":"farm","pasture_id":12,"type_name":"","remind_type":0,)"
      R"("date_type":0,"cycle_type":0,"delay_time":0,"push_date":0,"push_time":"09:00",)"
      R"("interval_time":0,"push_limit":0,"template_id":"T\u003c1\u003e","status":0,)"
      R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00.25Z"})";
  EXPECT_EQ(Get("/notice/msgtype?service_id=5&sys_name=farm").body,
            R"({"success":true,"code":200,"message":"ok","data":[)" + first + "]}");
  auto all = Get("/notice/msgtype?service_id=0");
  EXPECT_NE(all.body.find(R"("id":2)"), std::string::npos);
  EXPECT_NE(all.body.find(R"("id":1)"), std::string::npos);
  EXPECT_EQ(Get("/notice/msgtype?sys_name=none").body, R"({"success":true,"code":200,"message":"ok","data":[]})");
  EXPECT_EQ(Get("/notice/msgtype?service_id=abc").status, 400);
}

// Keys pair with content by position, and the stored data object lists its keys sorted. A repeated
// key keeps the later value, so k gets "2", and extra content is dropped. A missing color becomes
// "". A missing target is stored as JSON null, while an empty list stays []. Content with no keys
// gives an empty data object. The stored template is the type's T1, whatever msg_type_id the post
// sends.
TEST_F(NoticeApiTest, MessageContentDocuments) {
  PostFarmType();
  struct {
    std::string body;
    std::string content;
    std::string target;
  } cases[] = {
      {R"("keys":["first","remark"],"content":[{"value":"a","color":"#f00"},{"value":"b"}],"target":["o1","o2"])",
       R"({"data":{"first":{"value":"a","color":"#f00"},"remark":{"value":"b","color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1"})",
       R"(["o1","o2"])"},
      {R"("keys":["remark","first"],"content":[{"value":"b"},{"value":"a"}],"target":[])",
       R"({"data":{"first":{"value":"a","color":""},"remark":{"value":"b","color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1"})",
       "[]"},
      {R"("keys":["k","k"],"content":[{"value":"1"},{"value":"2"},{"value":"dropped"}])",
       R"({"data":{"k":{"value":"2","color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1"})",
       "null"},
      {R"("miniprogram":{"appid":"wxa","pagepath":"p?a=1&b=<2>"},"content":[{"value":"x"}])",
       R"({"data":{},"miniprogram":{"appid":"wxa","pagepath":"p?a=1\u0026b=\u003c2\u003e"},"template_id":"T1"})",
       "null"},
  };
  // Each case inserts one message, so the expected ids are 1 to 4 in order, which assumes the
  // message table starts empty.
  int64_t id = 0;
  for (const auto& c : cases) {
    auto r = Post("/notice/message",
                  R"({"service_id":5,"sys_name":"farm","pasture_id":12,"msg_type_id":99,)" + c.body + "}");
    ++id;
    EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"id":)" + std::to_string(id) + "}}");
    EXPECT_EQ(Scalar("select msg_content from message where id=" + std::to_string(id)), c.content);
    EXPECT_EQ(Scalar("select target from message where id=" + std::to_string(id)), c.target);
  }
  // Row 1 stores the posted msg_type_id of 99 as it is, and counters start at 0. created_at and
  // updated_at must differ by less than 50 ms.
  EXPECT_EQ(Scalar("select concat_ws('|',service_id,sys_name,pasture_id,msg_type_id,remind_type,status,"
                   "push_count,push_limit,abs(timestampdiff(microsecond,created_at,updated_at))<50000) "
                   "from message where id=1"),
            "5|farm|12|99|0|0|0|0|1");
}

// A post with no matching type gets the no-type answer before the content length is checked. Three
// keys with two content entries get 400 with the text shown. An empty body fails to bind. None of
// these posts stores a row.
TEST_F(NoticeApiTest, MessageFailures) {
  const std::string no_type =
      R"({"success":false,"code":400,"message":"没有匹配的消息类型","data":null})";
  // Without a type even a short content list meets the missing type first.
  EXPECT_EQ(Post("/notice/message", R"({"sys_name":"farm","keys":["a","b"],"content":[]})").body, no_type);
  PostFarmType();
  auto short_content = Post("/notice/message", R"({"service_id":5,"sys_name":"farm","pasture_id":12,)"
                                               R"("keys":["a","b","c"],"content":[{"value":"1"},{"value":"2"}]})");
  EXPECT_EQ(short_content.status, 400);
  EXPECT_EQ(short_content.body,
            R"({"success":false,"code":400,"message":"content has fewer entries than keys","data":null})");
  auto empty = Post("/notice/message", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find(R"("data":"request bind fail===")"), std::string::npos);
  EXPECT_EQ(Scalar("select count(*) from message"), "0");
}

// A message is stored only against the type of exactly its keys: one that
// merely shares the other keys would never send it.
TEST_F(NoticeApiTest, MessageWithZeroOrEmptyKeysNeedsItsOwnType) {
  const std::string no_type =
      R"({"success":false,"code":400,"message":"没有匹配的消息类型","data":null})";
  PostFarmType();
  // Each post differs from the 5/farm/12 type in one or more keys. An absent key is treated like
  // zero or empty, so none of these posts finds a type.
  const std::string posts[] = {
      R"({"sys_name":"farm","pasture_id":0,"service_id":5})",
      R"({"sys_name":"farm","pasture_id":12})",
      R"({"sys_name":"","pasture_id":12,"service_id":5})",
      R"({"pasture_id":12,"service_id":5})",
      R"({"sys_name":"farm"})",
      R"({})",
  };
  for (const auto& post : posts) {
    auto r = Post("/notice/message", post);
    EXPECT_EQ(r.status, 400) << post;
    EXPECT_EQ(r.body, no_type) << post;
  }
  EXPECT_EQ(Scalar("select count(*) from message"), "0");
}

// The two types differ only in pasture, 12 or 0. Each message must take the template of the type
// with its own pasture, never the other one.
TEST_F(NoticeApiTest, MessageTakesTheTemplateOfItsExactType) {
  ASSERT_EQ(Post("/notice/msgtype", R"({"sys_name":"farm","pasture_id":12,"service_id":51,"template_id":"T12"})").status,
            200);
  ASSERT_EQ(Post("/notice/msgtype", R"({"sys_name":"farm","pasture_id":0,"service_id":51,"template_id":"T0"})").status,
            200);
  const std::string pastures[] = {"0", "12"};
  for (const auto& pasture : pastures) {
    auto r = Post("/notice/message", R"({"sys_name":"farm","service_id":51,"pasture_id":)" + pasture + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    // json_value reads the template from the stored document, so the expected rows are "0|T0" and
    // then "12|T12".
    EXPECT_EQ(Scalar("select concat_ws('|',pasture_id,json_value(msg_content,'$.template_id')) from message "
                     "order by id desc limit 1"),
              pasture + "|T" + pasture);
  }
}

// Media types are compared without regard to letter case; the parameters
// still follow.
TEST_F(NoticeApiTest, JsonBodyWhateverTheCaseOfItsMediaType) {
  PostFarmType();
  // Both spellings must be read as JSON, including one with a charset parameter after the type.
  const std::string types[] = {"Application/JSON", "APPLICATION/json; charset=UTF-8"};
  int64_t id = 0;
  for (const auto& type : types) {
    auto r = Post("/notice/message",
                  R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":"v"}],"target":["o1"]})",
                  {"Content-Type: " + type});
    ++id;
    EXPECT_EQ(r.body, R"({"success":true,"code":200,"message":"ok","data":{"id":)" + std::to_string(id) + "}}")
        << type;
    // The whole stored row must match, the same as for a lower-case content type.
    EXPECT_EQ(Scalar("select concat_ws('|',service_id,sys_name,pasture_id,target,msg_content) from message where id=" +
                     std::to_string(id)),
              R"(5|farm|12|["o1"]|{"data":{"first":{"value":"v","color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1"})")
        << type;
  }
}

}  // namespace
}  // namespace wxnotice::tests
