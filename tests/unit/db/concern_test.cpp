// The read concern and write concern of the database URL reach the commands korveld sends:
// no call of the database layer sets a concern of its own, so what the operator writes in
// the URL (w=majority, readConcernLevel=majority on a replica set) holds for every read and
// write, and a URL without them leaves the server's defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/bulk.h"
#include "db/dbconn.h"
#include "db/owners.h"
#include "tests/unit/db/db_fixture.h"

namespace {

using testing_support::bson_ptr;
using testing_support::insert_json;
using testing_support::json;
using testing_support::test_mongo_url;

constexpr const char* kColl = "concern_test";

// What one command carried: readConcern.level and writeConcern.w, "" when absent.
struct sent_command {
  std::string name;
  std::string read_level;
  std::string write_w;
};

// A string member of a sub-document of `command`; "" when either is missing, "(other
// type)" when the member is no string (w may be a number).
std::string member(const bson_t* command, const char* document, const char* key) {
  bson_iter_t iter;
  bson_iter_t inner;
  if (!bson_iter_init_find(&iter, command, document) || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
      !bson_iter_recurse(&iter, &inner) || !bson_iter_find(&inner, key)) {
    return "";
  }
  return BSON_ITER_HOLDS_UTF8(&inner) ? bson_iter_utf8(&inner, nullptr) : "(other type)";
}

// Records the commands db_conn's current client sends (libmongoc command monitoring), from
// construction until destruction. Construct it after connect.
class command_recorder {
 public:
  command_recorder() : client_(db_conn.get_client()) {
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks, on_started);
    mongoc_client_set_apm_callbacks(client_, callbacks, this);
    mongoc_apm_callbacks_destroy(callbacks);
  }
  ~command_recorder() { mongoc_client_set_apm_callbacks(client_, nullptr, nullptr); }
  command_recorder(const command_recorder&) = delete;
  command_recorder& operator=(const command_recorder&) = delete;

  // The commands named `name`, in the order sent.
  std::vector<sent_command> named(const std::string& name) const {
    std::vector<sent_command> found;
    for (const sent_command& c : sent_) {
      if (c.name == name) found.push_back(c);
    }
    return found;
  }

 private:
  static void on_started(const mongoc_apm_command_started_t* event) {
    auto* self = static_cast<command_recorder*>(mongoc_apm_command_started_get_context(event));
    const bson_t* command = mongoc_apm_command_started_get_command(event);
    self->sent_.push_back({mongoc_apm_command_started_get_command_name(event),
                           member(command, "readConcern", "level"),
                           member(command, "writeConcern", "w")});
  }
  mongoc_client_t* client_;
  std::vector<sent_command> sent_;
};

// Drains a cursor; false when it reports an error.
bool drain(mongoc_cursor_t* cursor) {
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
  }
  bson_error_t error;
  return !mongoc_cursor_error(cursor, &error);
}

// One operation of the database layer and the command it must send.
struct operation {
  const char* what;
  const char* command;
  bool reads;  // a read (carries the read concern) or a write (the write concern)
  std::function<bool()> run;
};

std::vector<operation> operations() {
  return {
      {"query (the passes' reads)", "find", true,
       [] {
         cursor_owner cursor;
         return db_conn.query(kColl, json("{}").get(), nullptr, cursor.address()) &&
                drain(cursor.get());
       }},
      {"find on a cached handle", "find", true,
       [] {
         cursor_owner cursor;
         return db_conn.find(kColl, json("{}").get(), nullptr, cursor.address()) &&
                drain(cursor.get());
       }},
      {"count", "count", true, [] { return db_conn.count(kColl, json("{}").get()) == 2; }},
      {"insert_many", "insert", false,
       [] {
         bson_ptr doc = json(R"({"_id": "m", "n": 0})");
         const bson_t* docs[] = {doc.get()};
         return db_conn.insert_many(kColl, docs, 1);
       }},
      {"ordered_writes update", "update", false,
       [] {
         ordered_writes writes(kColl);
         writes.update_one(json(R"({"_id": "a"})").get(), json(R"({"$set": {"n": 1}})").get());
         return writes.execute().ok;
       }},
      {"ordered_writes insert", "insert", false,
       [] {
         ordered_writes writes(kColl);
         writes.insert(json(R"({"_id": "o", "n": 0})").get());
         return writes.execute().ok;
       }},
      {"update", "update", false,
       [] {
         return db_conn.update(kColl, json(R"({"_id": "b"})").get(),
                               json(R"({"$set": {"n": 2}})").get(), MONGOC_UPDATE_NONE);
       }},
      {"delete_many", "delete", false,
       [] { return db_conn.delete_many(kColl, json(R"({"_id": "b"})").get(), nullptr); }},
  };
}

class url_concerns : public db_test {
 protected:
  // db_conn connected to the test server with `options` added to its URL.
  void connect_with(const std::string& options) {
    std::string url = test_mongo_url();
    if (!options.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + options;
    db_conn.set_url(url.c_str());
    ASSERT_TRUE(db_conn.connect());
  }

  // Runs every operation on fresh documents and expects each of its commands to carry
  // `read_level` (reads) or `write_w` (writes), "" meaning none, and the other concern not.
  void expect_every_operation_carries(const std::string& read_level, const std::string& write_w) {
    for (const operation& op : operations()) {
      SCOPED_TRACE(op.what);
      insert_json(kColl, R"({"_id": "a", "n": 0})");
      insert_json(kColl, R"({"_id": "b", "n": 0})");
      command_recorder recorder;
      // Accepted with the concerns: the server does not refuse them.
      EXPECT_TRUE(op.run());
      const std::vector<sent_command> sent = recorder.named(op.command);
      ASSERT_FALSE(sent.empty()) << "no " << op.command << " command sent";
      for (const sent_command& c : sent) {
        EXPECT_EQ(c.read_level, op.reads ? read_level : "");
        EXPECT_EQ(c.write_w, op.reads ? "" : write_w);
      }
      testing_support::drop_test_database();
    }
  }
};

TEST_F(url_concerns, majority_concerns_of_the_url_reach_every_read_and_write) {
  connect_with("w=majority&readConcernLevel=majority");
  expect_every_operation_carries("majority", "majority");
}

TEST_F(url_concerns, a_url_without_concerns_sends_none) {
  // No concern of korveld's own: the server's defaults apply.
  connect_with("");
  expect_every_operation_carries("", "");
}

}  // namespace
