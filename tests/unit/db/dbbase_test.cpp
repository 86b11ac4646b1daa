// Connection lifetime, the collection cache and the cached-handle operations, against the
// live test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/client.h"
#include "db/dbconn.h"
#include "db/owners.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "tests/unit/db/db_fixture.h"

using testing_support::bson_ptr;
using testing_support::count_docs;
using testing_support::insert_json;
using testing_support::json;

namespace {

// A filter the server rejects once it has documents to match against.
const char* const kBadFilter = R"({"a": {"$nosuchop": 1}})";

using connection_test = db_test;

// get_collection, count, insert_many and id_lookup on the name "one" all go through one cached
// handle. The pointer never changes, and the cache holds a single entry.
TEST_F(connection_test, operations_on_one_name_share_one_handle) {
  mongoc_collection_t* first = db_conn.get_collection("one");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(db_conn.get_collection("one"), first);
  EXPECT_EQ(db_conn.count("one", json("{}").get()), 0);
  bson_ptr doc = json(R"({"_id": "x"})");
  const bson_t* docs[] = {doc.get()};
  EXPECT_TRUE(db_conn.insert_many("one", docs, 1));
  EXPECT_EQ(db_conn.id_lookup("one", "x"), 1);
  // The cache counts distinct names, so four kinds of operation on one name still make 1.
  EXPECT_EQ(db_conn.cached_collection_count(), 1u);
  EXPECT_EQ(db_conn.get_collection("one"), first);
}

// Calls of count alone fill the cache with one handle for each of ten names. close must release
// all of them and null the client, and a second close on a closed connection changes nothing.
TEST_F(connection_test, close_releases_every_handle_and_reconnect_starts_empty) {
  for (int i = 0; i < 10; ++i) {
    std::string name = "c" + std::to_string(i);
    ASSERT_EQ(db_conn.count(name.c_str(), json("{}").get()), 0) << name;
  }
  EXPECT_EQ(db_conn.cached_collection_count(), 10u);

  db_conn.close();
  EXPECT_EQ(db_conn.cached_collection_count(), 0u);
  EXPECT_EQ(db_conn.get_client(), nullptr);
  db_conn.close();  // already closed: nothing left to release
  EXPECT_EQ(db_conn.get_client(), nullptr);

  // A new connect starts with an empty cache, and the first operation on a name adds one handle
  // again.
  ASSERT_TRUE(db_conn.connect());
  EXPECT_EQ(db_conn.cached_collection_count(), 0u);
  EXPECT_EQ(db_conn.count("c0", json("{}").get()), 0);
  EXPECT_EQ(db_conn.cached_collection_count(), 1u);

  // connect on a live connection replaces the client and drops the old handles.
  ASSERT_TRUE(db_conn.connect());
  // Connecting while already connected leaves a client and an empty cache, so no handle made by
  // the previous client is kept.
  EXPECT_NE(db_conn.get_client(), nullptr);
  EXPECT_EQ(db_conn.cached_collection_count(), 0u);
}

// Without a client get_collection returns null. Each operation then fails with its own failure
// value, false or -1, and nothing enters the cache.
TEST_F(connection_test, without_a_client_every_cached_operation_fails_and_caches_nothing) {
  db_conn.close();
  EXPECT_EQ(db_conn.get_collection("gone"), nullptr);

  bson_ptr filter = json("{}");
  // A non-null value that is never dereferenced. find must not write its output when it has no
  // handle, so the cursor must still hold this value after the call.
  mongoc_cursor_t* sentinel = reinterpret_cast<mongoc_cursor_t*>(0x1);
  mongoc_cursor_t* cursor = sentinel;
  EXPECT_FALSE(db_conn.find("gone", filter.get(), nullptr, &cursor));
  EXPECT_EQ(cursor, sentinel) << "find must leave the cursor alone without a handle";
  EXPECT_FALSE(db_conn.update("gone", filter.get(), json(R"({"$set": {"a": 1}})").get(),
                              MONGOC_UPDATE_NONE));
  // Likewise 77 stands for an untouched output: on failure delete_many must leave the caller's
  // count as it was.
  int64_t deleted = 77;
  EXPECT_FALSE(db_conn.delete_many("gone", filter.get(), &deleted));
  EXPECT_EQ(deleted, 77);
  EXPECT_EQ(db_conn.count("gone", filter.get()), -1);
  const bson_t* docs[] = {filter.get()};
  EXPECT_FALSE(db_conn.insert_many("gone", docs, 1));
  // id_lookup gives -1 for a failure, distinct from the 0 of an absent id, and id_exists folds
  // both into false.
  EXPECT_EQ(db_conn.id_lookup("gone", "x"), -1);
  EXPECT_FALSE(db_conn.id_exists("gone", "x"));

  EXPECT_EQ(db_conn.cached_collection_count(), 0u);
  // Not rate-limited: one line per failing call (get_collection plus seven operations).
  EXPECT_EQ(root.log_count("Fail to get memory collection: gone, db_name: tavrund_qmx"), 8);
}

// An empty URL fails in parsing. connect logs the parse failure and leaves no client and no cached
// handle.
TEST_F(connection_test, an_unusable_url_fails_to_connect) {
  db_conn.set_url("");
  EXPECT_FALSE(db_conn.connect());
  EXPECT_TRUE(root.log_contains("mongodb failed to parse url, try later..."));
  EXPECT_EQ(db_conn.get_client(), nullptr);
  EXPECT_EQ(db_conn.cached_collection_count(), 0u);
}

// A dbconn built without a URL reads it from the protected store under the keys "mongo" and
// "default_mongodb_url". The database name is "tavrund_qmx" whether or not the read succeeds.
TEST_F(connection_test, construction_reads_the_protected_url) {
  // Nothing stored yet: the failure is logged and the URL stays empty.
  {
    dbconn unset;
    EXPECT_STREQ(unset.get_url(), "");
    EXPECT_STREQ(unset.get_db_name(), "tavrund_qmx");
    // The failed read is logged with a negative return code, and the check matches the text only
    // up to its minus sign.
    EXPECT_TRUE(root.log_contains("get decrypt failed, ret is -"));
    EXPECT_FALSE(unset.connect());
  }
  const std::string url = testing_support::test_mongo_url();
  // set_business_value returns 0 on success, and the value stored here is what the next dbconn
  // constructed reads.
  ASSERT_EQ(set_business_value("mongo", "default_mongodb_url", url.c_str(), url.size()), 0);
  root.log_mark();
  dbconn stored;
  EXPECT_EQ(stored.get_url(), url);
  EXPECT_STREQ(stored.get_db_name(), "tavrund_qmx");
  // The log was marked just before this construction, so only the second construction is checked
  // for the decrypt failure.
  EXPECT_FALSE(root.log_contains("get decrypt failed"));
  EXPECT_TRUE(stored.connect());
  EXPECT_EQ(stored.count("anything", json("{}").get()), 0);
}

// A password with every character that needs escaping, and its pieces: none of them may
// show in the log, whole or in part.
const char* const kPassword = "Qx7:Zk9@Wv3%Jm5/Hy8";
// kPassword with its ':', '@', '%' and '/' percent-escaped, the form the password must take inside
// a URL.
const char* const kEscaped = "Qx7%3AZk9%40Wv3%25Jm5%2FHy8";
// kPassword split at its reserved characters. A log that shows any of these has shown part of the
// password.
const char* const kPieces[] = {"Qx7", "Zk9", "Wv3", "Jm5", "Hy8"};

// The test server's URL with user "korvel" and `password` (as written) added; FerretDB
// takes any credentials through PLAIN.
std::string url_with_password(const std::string& password, const std::string& base) {
  std::string url = base;
  url.insert(url.find("://") + 3, "korvel:" + password + "@");
  // The options are joined with "&" when the base already has a query, and with "?" otherwise. A
  // server selection timeout of 1000 ms keeps the unreachable-server cases short.
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + "authMechanism=PLAIN&serverSelectionTimeoutMS=1000";
}

// The whole text is searched for each piece, so even a partial leak fails the test.
void expect_no_piece(const std::string& text) {
  for (const char* piece : kPieces) EXPECT_EQ(text.find(piece), std::string::npos) << text;
}

// mongo_url_unambiguous fails a URL that holds a raw reserved character, or a '%' that starts no
// escape, inside the credentials, or a raw '@' after the host list. Whether the driver can parse
// the rest is left to the driver.
TEST(url_check, tells_urls_the_driver_reads_one_way_from_the_others) {
  const struct {
    const char* url;
    bool unambiguous;
  } cases[] = {
      {"mongodb://127.0.0.1:27017/", true},
      {"mongodb://u:p@127.0.0.1:27017/db?authSource=admin", true},
      {"mongodb://u:Qx7%3AZk9%40Wv3%25Jm5%2FHy8@h1,h2:27018/?replicaSet=r", true},
      {"mongodb+srv://u:p@cluster.example.com/", true},
      {"mongodb://user%40REALM@h/?authMechanism=GSSAPI", true},  // a user name alone
      {"mongodb://u:p@%2Ftmp%2Fmongodb-27017.sock", true},
      {"mongodb://u:p@h", true},
      {"this is not a url", true},  // not ours to judge: the driver refuses it
      {"", true},
      {"mongodb://u:pa:ss@h/", false},  // a ':' in the password
      {"mongodb://u:pa@ss@h/", false},  // an '@' in it: the rest reads as the host
      {"mongodb://u:pa/ss@h/", false},  // a '/' ends the host list early
      {"mongodb://u:pa%ss@h/", false},  // a '%' that starts no escape
      {"mongodb://u:pa%4@h/", false},
      {"mongodb://u:pa?ss@h/", false},  // other reserved characters
      {"mongodb://u:pa#ss@h/", false},
      {"mongodb://u:p[a]@h/", false},
      {"mongodb://us/er:p@h/", false},  // the same in the user name
      {"mongodb://u@x:p@h/", false},
      {"mongodb://h/db?appName=a@b", false},  // an '@' after the host list: must be %40
      {"mongodb+srv://u:a@b@c.example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mongo_url_unambiguous(c.url), c.unambiguous) << c.url;
  }
  // A null URL counts as unambiguous, as the empty string does.
  EXPECT_TRUE(mongo_url_unambiguous(nullptr));
}

// Each password has a raw reserved character: all of them, only '@', or only ':'. Each URL must be
// refused by the check before the driver parses it, so no "mongoc " line appears, and neither the
// log nor stderr shows a piece.
TEST_F(connection_test, an_ambiguous_url_is_refused_before_the_driver_sees_it) {
  for (const std::string& password :
       {std::string(kPassword), std::string("Qx7Zk9@Wv3Jm5Hy8"), std::string("Qx7Zk9:Wv3Jm5Hy8")}) {
    db_conn.set_url(url_with_password(password, testing_support::test_mongo_url()).c_str());
    root.log_mark();
    // stderr is captured as well, so any print of the URL that bypasses the log would also be
    // caught.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db_conn.connect()) << password;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(db_conn.get_client(), nullptr);
    EXPECT_TRUE(root.log_contains("the database URL can be read in more than one way"))
        << root.log_text();
    EXPECT_TRUE(root.log_contains("mongodb failed to parse url, try later..."));
    EXPECT_FALSE(root.log_contains("mongoc ")) << "the driver never parsed it";
    expect_no_piece(root.log_text());
    expect_no_piece(err);
  }
}

TEST_F(connection_test, an_escaped_password_works_and_never_reaches_the_log) {
  db_conn.set_url(url_with_password(kEscaped, testing_support::test_mongo_url()).c_str());
  ASSERT_TRUE(db_conn.connect());
  EXPECT_EQ(db_conn.count("anything", json("{}").get()), 0) << root.log_text();
  // What the daemon might print of it, and what a driver error would quote.
  KLOG(2, "url is %s, password %s, decoded %s", db_conn.get_url(), kEscaped, kPassword);
  // In a logged URL the user and password show as "***" ahead of the host.
  EXPECT_TRUE(root.log_contains("url is mongodb://***@127.0.0.1:")) << root.log_text();
  EXPECT_TRUE(root.log_contains("password ***, decoded ***")) << root.log_text();

  // Unreachable: the driver's errors name the host and nothing of the credentials.
  db_conn.set_url(url_with_password(kEscaped, "mongodb://127.0.0.1:1/").c_str());
  // Port 1 on the local host: connect succeeds without reaching any server, and the first count
  // fails after the one-second selection timeout set in the URL.
  ASSERT_TRUE(db_conn.connect());
  EXPECT_EQ(db_conn.count("anything", json("{}").get()), -1);
  EXPECT_TRUE(root.log_contains("Fail to count, error: ")) << root.log_text();
  expect_no_piece(root.log_text());
}

// Construction from the protected store registers the password for masking as connect does. After
// it, a message with the password in either its raw or its escaped form prints "***".
TEST_F(connection_test, construction_hides_the_protected_urls_password) {
  const std::string url = url_with_password(kEscaped, testing_support::test_mongo_url());
  ASSERT_EQ(set_business_value("mongo", "default_mongodb_url", url.c_str(), url.size()), 0);
  dbconn stored;
  EXPECT_EQ(stored.get_url(), url);
  KLOG(2, "leak %s %s", kPassword, kEscaped);
  EXPECT_TRUE(root.log_contains("leak *** ***")) << root.log_text();
}

// driver_log_level maps each driver level to one of ours and drops trace as -1. mongoc_log goes to
// our log at the mapped level and writes nothing to stderr.
TEST(driver_log, messages_go_to_the_log_at_mapped_levels_and_never_to_stderr) {
  const struct {
    mongoc_log_level_t driver;
    int ours;  // -1: never logged
  } cases[] = {
      {MONGOC_LOG_LEVEL_ERROR, 1},   {MONGOC_LOG_LEVEL_CRITICAL, 1}, {MONGOC_LOG_LEVEL_WARNING, 2},
      {MONGOC_LOG_LEVEL_MESSAGE, 3}, {MONGOC_LOG_LEVEL_INFO, 4},     {MONGOC_LOG_LEVEL_DEBUG, 4},
      {MONGOC_LOG_LEVEL_TRACE, -1},
  };
  testing_support::test_root root(3);
  for (const auto& c : cases) EXPECT_EQ(driver_log_level(c.driver), c.ours) << c.driver;
  // For each threshold from 0 to 4, a message shows exactly when its mapped level is 0 or more and
  // at most the threshold. For example, a warning maps to 2 and shows only at thresholds 2, 3 and
  // 4.
  for (int level = 0; level <= 4; ++level) {
    s_log_level = level;
    for (const auto& c : cases) {
      root.log_mark();
      testing::internal::CaptureStderr();
      mongoc_log(c.driver, "test", "message %d\nsecond line", static_cast<int>(c.driver));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      // Driver lines name client.cpp as their source and carry the mapped level in brackets.
      std::string expected = " [" + std::to_string(c.ours) + "] client.cpp:";
      bool shown = c.ours >= 0 && c.ours <= level;
      EXPECT_EQ(root.log_contains(expected), shown) << level << " " << c.driver;
      // The newline inside the driver message becomes a space, so one driver message stays on one
      // log line.
      EXPECT_EQ(
          root.log_contains("mongoc test: message " + std::to_string(c.driver) + " second line\n"),
          shown)
          << root.log_text();
    }
  }
  // The driver's own complaint about a URL goes the same way.
  s_log_level = 3;
  root.log_mark();
  testing::internal::CaptureStderr();
  // The driver's own URL complaint comes in as a warning, so it is logged at level 2 and shows at
  // threshold 3.
  EXPECT_EQ(mongoc_client_new("this is not a url"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(root.log_contains("[2] client.cpp:")) << root.log_text();
  EXPECT_TRUE(root.log_contains("mongoc client: Error parsing URI")) << root.log_text();
}

using operations_test = db_test;

TEST_F(operations_test, find_with_a_failed_cursor_returns_false_and_no_cursor) {
  insert_json("f", R"({"_id": "a"})");
  mongoc_cursor_t* cursor = nullptr;
  // An invalid read concern makes the driver fail the cursor as soon as it is made.
  EXPECT_FALSE(db_conn.find("f", json("{}").get(), json(R"({"readConcern": 1})").get(), &cursor));
  // After a failed find the output stays null, so the caller has no cursor to free.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_TRUE(root.log_contains("Query f error:"));

  cursor_owner ok;
  // The same collection without the bad option still gives a working cursor that yields the
  // document.
  ASSERT_TRUE(db_conn.find("f", json("{}").get(), nullptr, ok.address()));
  const bson_t* doc;
  EXPECT_TRUE(mongoc_cursor_next(ok.get(), &doc));
}

// With MONGOC_UPDATE_NONE only one of the two documents matching k = 1 is changed. A filter that
// matches nothing still succeeds and adds no document.
TEST_F(operations_test, update_changes_the_first_match_only_and_never_inserts) {
  insert_json("u", R"({"_id": "a", "k": 1, "v": 0})");
  insert_json("u", R"({"_id": "b", "k": 1, "v": 0})");
  bson_ptr set = json(R"({"$set": {"v": 5}})");
  EXPECT_TRUE(db_conn.update("u", json(R"({"k": 1})").get(), set.get(), MONGOC_UPDATE_NONE));
  EXPECT_EQ(count_docs("u", R"({"v": 5})"), 1);
  EXPECT_TRUE(db_conn.update("u", json(R"({"k": 2})").get(), set.get(), MONGOC_UPDATE_NONE));
  EXPECT_EQ(count_docs("u"), 2);

  // The bad operator fails on the server once "u" has documents. update then returns false and
  // logs the error.
  EXPECT_FALSE(db_conn.update("u", json(kBadFilter).get(), set.get(), MONGOC_UPDATE_NONE));
  EXPECT_TRUE(root.log_contains("Fail to update u info, error: "));
}

// delete_many writes the deleted count only when given a pointer. A selector that matches nothing
// counts 0 and still succeeds.
TEST_F(operations_test, delete_many_reports_what_it_deleted) {
  struct {
    const char* selector;
    bool want_count;
    int64_t expected;
  } cases[] = {
      {R"({"k": 1})", true, 2},
      {R"({"k": 9})", true, 0},
      {R"({"k": 2})", false, -5},  // no count asked: the output is not touched
  };
  insert_json("d", R"({"_id": "a", "k": 1})");
  insert_json("d", R"({"_id": "b", "k": 1})");
  insert_json("d", R"({"_id": "c", "k": 2})");
  for (const auto& c : cases) {
    int64_t deleted = -5;
    EXPECT_TRUE(db_conn.delete_many("d", json(c.selector).get(), c.want_count ? &deleted : nullptr))
        << c.selector;
    // In the third case no pointer was passed, so the -5 set before the call remains.
    EXPECT_EQ(deleted, c.expected) << c.selector;
  }
  EXPECT_EQ(count_docs("d"), 0);
}

TEST_F(operations_test, delete_many_failure_logs_error_and_reply) {
  insert_json("d", R"({"_id": "a", "a": 1})");
  int64_t deleted = 33;
  EXPECT_FALSE(db_conn.delete_many("d", json(kBadFilter).get(), &deleted));
  // A failed delete leaves the caller's count at the value it had before the call.
  EXPECT_EQ(deleted, 33);
  EXPECT_TRUE(root.log_contains("Fail to delete, error: "));
  EXPECT_TRUE(root.log_contains("json_reply: {"));
  EXPECT_EQ(count_docs("d"), 1);
}

// count gives 0 for a collection never written and -1 on a server error. The error line also ends
// with ", nret = -1".
TEST_F(operations_test, count_is_zero_for_an_empty_collection_and_minus_one_on_error) {
  EXPECT_EQ(db_conn.count("never_written", json("{}").get()), 0);
  insert_json("n", R"({"_id": "a", "a": 1})");
  insert_json("n", R"({"_id": "b", "a": 2})");
  EXPECT_EQ(db_conn.count("n", json("{}").get()), 2);
  EXPECT_EQ(db_conn.count("n", json(R"({"a": 2})").get()), 1);
  EXPECT_EQ(db_conn.count("n", json(kBadFilter).get()), -1);
  EXPECT_TRUE(root.log_contains("Fail to count, error: "));
  EXPECT_TRUE(root.log_contains(", nret = -1"));
}

// The insert is unordered: with "b" already present, "a" and "c" are still written and the old "b"
// keeps its "old" field. The call still reports failure.
TEST_F(operations_test, unordered_insert_keeps_going_past_a_duplicate) {
  insert_json("i", R"({"_id": "b", "old": true})");
  bson_ptr a = json(R"({"_id": "a"})");
  bson_ptr b = json(R"({"_id": "b"})");
  bson_ptr c = json(R"({"_id": "c"})");
  const bson_t* docs[] = {a.get(), b.get(), c.get()};
  EXPECT_FALSE(db_conn.insert_many("i", docs, 3));
  EXPECT_EQ(count_docs("i"), 3);
  EXPECT_EQ(count_docs("i", R"({"old": true})"), 1);
  EXPECT_TRUE(root.log_contains("Fail to insert, error: "));
  EXPECT_TRUE(root.log_contains("json_reply: {"));

  // Marking the log first shows that a clean insert logs nothing at all.
  root.log_mark();
  bson_ptr d = json(R"({"_id": "d"})");
  const bson_t* more[] = {d.get()};
  EXPECT_TRUE(db_conn.insert_many("i", more, 1));
  EXPECT_FALSE(root.log_contains("Fail to insert"));
}

// "index" and "code" of each entry of a reply's writeErrors, in order.
std::vector<std::pair<int64_t, int64_t>> write_errors(const bson_t* reply) {
  // A reply without writeErrors gives an empty list, and an entry without an index or a code
  // reports -1 for it.
  std::vector<std::pair<int64_t, int64_t>> out;
  bson_iter_t iter;
  bson_iter_t errors;
  if (!bson_iter_init_find(&iter, reply, "writeErrors") || !bson_iter_recurse(&iter, &errors)) {
    return out;
  }
  while (bson_iter_next(&errors)) {
    bson_iter_t field;
    int64_t index = -1;
    int64_t code = -1;
    // Each field is looked for from a fresh recursion into the entry, so the order of "index" and
    // "code" within it does not matter.
    if (bson_iter_recurse(&errors, &field) && bson_iter_find(&field, "index")) {
      index = bson_iter_as_int64(&field);
    }
    if (bson_iter_recurse(&errors, &field) && bson_iter_find(&field, "code")) {
      code = bson_iter_as_int64(&field);
    }
    out.emplace_back(index, code);
  }
  return out;
}

// The reply tells the written documents from the rejected ones by their position.
TEST_F(operations_test, insert_reply_names_each_rejected_document) {
  // "a", "b" and "c" are inserted at positions 0, 1 and 2. Each id already present yields one
  // write error carrying its position, so "a" and "c" taken give errors at 0 and 2.
  const struct {
    const char* name;
    std::vector<const char*> existing;
    bool ok;
    std::vector<std::pair<int64_t, int64_t>> errors;
  } cases[] = {
      {"all written", {}, true, {}},
      {"middle one taken", {"b"}, false, {{1, 11000}}},
      {"first and last taken", {"a", "c"}, false, {{0, 11000}, {2, 11000}}},
  };
  bson_ptr a = json(R"({"_id": "a"})");
  bson_ptr b = json(R"({"_id": "b"})");
  bson_ptr c = json(R"({"_id": "c"})");
  const bson_t* docs[] = {a.get(), b.get(), c.get()};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts from an empty database, so only its own pre-inserted ids are taken.
    testing_support::drop_test_database();
    for (const char* id : t.existing) insert_json("r", std::string(R"({"_id": ")") + id + R"("})");
    root.log_mark();
    bson_t reply;
    EXPECT_EQ(db_conn.insert_many("r", docs, 3, &reply), t.ok);
    EXPECT_EQ(write_errors(&reply), t.errors);
    bson_destroy(&reply);
    // Every case ends with three documents: a taken id keeps its old document, and the others are
    // written.
    EXPECT_EQ(count_docs("r"), 3);
    // A failed call logs one error line and one reply line, however many documents it rejects.
    EXPECT_EQ(root.log_count("Fail to insert, error: "), t.ok ? 0 : 1);
    EXPECT_EQ(root.log_count("json_reply: {"), t.ok ? 0 : 1);
  }

  // Without a handle the reply is still initialised (and names nothing).
  db_conn.close();
  bson_t reply;
  // Even without a handle insert_many initialises the caller's reply, so calling bson_destroy on
  // it afterwards is valid.
  EXPECT_FALSE(db_conn.insert_many("r", docs, 3, &reply));
  EXPECT_TRUE(bson_empty(&reply));
  bson_destroy(&reply);
}

// id_lookup returns 1 when the id is found, 0 when it is absent, and 0 also for a collection that
// does not exist.
TEST_F(operations_test, id_lookup_tells_found_absent_and_failed_apart) {
  insert_json("ids", R"({"_id": "42virus_file_log", "x": 1})");
  EXPECT_EQ(db_conn.id_lookup("ids", "42virus_file_log"), 1);
  EXPECT_TRUE(db_conn.id_exists("ids", "42virus_file_log"));
  EXPECT_EQ(db_conn.id_lookup("ids", "43virus_file_log"), 0);
  EXPECT_FALSE(db_conn.id_exists("ids", "43virus_file_log"));
  EXPECT_EQ(db_conn.id_lookup("empty_coll", "42virus_file_log"), 0);

  // A server that cannot be reached fails while the first document is read.
  testing_support::connect_dead_server();
  root.log_mark();
  // On the dead server the query is accepted but reading its first document fails. That must give
  // -1, not the 0 of an absent id.
  EXPECT_EQ(db_conn.id_lookup("ids", "42virus_file_log"), -1);
  EXPECT_FALSE(db_conn.id_exists("ids", "42virus_file_log"));
  EXPECT_TRUE(root.log_contains("Query ids error:"));
}

// Ids "id0000", "id0001" and so on sort in insertion order. The 16-byte buffer fits them with room
// to spare.
void insert_string_ids(const char* collection, int n) {
  for (int i = 0; i < n; ++i) {
    char id[16];
    snprintf(id, sizeof(id), "id%04d", i);
    insert_json(collection,
                std::string(R"({"_id": ")") + id + R"(", "n": )" + std::to_string(i) + "}");
  }
}

using truncate_test = db_test;

// Each chunk deletes up to the chunk-th remaining id and logs its count as "succ". When fewer than
// a chunk remain, the probe logs 0 and a final delete takes the rest. For example, 8 documents
// with a chunk of 3 log 3, 3, then 0 with 2 left, then the final 2, for a done total of 8.
TEST_F(truncate_test, deletes_in_chunks_then_the_rest) {
  struct {
    int documents;
    int chunk;
    std::vector<int> chunks;  // logged counts: chunks, the zero-count probe, the final delete
  } cases[] = {
      {0, 3, {0, 0}},        // nothing there: the probe finds no boundary
      {2, 3, {0, 2}},        // less than one chunk: only the final delete removes
      {8, 3, {3, 3, 0, 2}},  // two chunks, then the rest
      {6, 3, {3, 3, 0, 0}},  // an exact multiple leaves nothing for the final delete
      {4, 1, {1, 1, 1, 1, 0, 0}},
  };
  // With 4 documents and a chunk of 1, the fourth chunk takes the last document, so the probe and
  // the final delete both log 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.documents << " documents, chunk " << c.chunk);
    testing_support::drop_test_database();
    insert_string_ids("t", c.documents);
    root.log_mark();
    EXPECT_TRUE(db_conn.truncate_collection("t", c.chunk));
    EXPECT_EQ(count_docs("t"), 0);
    truncate_log log = parse_truncate_log(root.log_text(), "t");
    EXPECT_EQ(log.chunks, c.chunks);
    EXPECT_EQ(log.done, c.documents);
  }
}

// A collection that was never created behaves as an empty one: the probe logs 0, the final delete
// logs 0, done is 0, and the call succeeds.
TEST_F(truncate_test, a_missing_collection_is_already_empty) {
  EXPECT_TRUE(db_conn.truncate_collection("never_created"));
  truncate_log log = parse_truncate_log(root.log_text(), "never_created");
  EXPECT_EQ(log.chunks, (std::vector<int>{0, 0}));
  EXPECT_EQ(log.done, 0);
}

// truncate_collection needs a non-empty string as its boundary id. An ObjectId or integer boundary
// logs its BSON type number, and an empty string fails when appended. Either way it stops before
// any delete.
TEST_F(truncate_test, a_boundary_id_that_is_not_a_usable_string_stops_it) {
  struct {
    const char* what;
    std::vector<std::string> documents;
    int chunk;
    const char* message;
  } cases[] = {
      {"ObjectId",
       {R"({"_id": {"$oid": "65a000000000000000000001"}})",
        R"({"_id": {"$oid": "65a000000000000000000002"}})",
        R"({"_id": {"$oid": "65a000000000000000000003"}})"},
       2,
       "unsupport _id type: 7"},
      {"integer", {R"({"_id": 1})", R"({"_id": 2})"}, 2, "unsupport _id type: 16"},
      {"empty string",
       {R"({"_id": ""})", R"({"_id": "b"})"},
       1,
       "bson_append_utf8 _id failed, len = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::drop_test_database();
    for (const auto& doc : c.documents) insert_json("t", doc);
    root.log_mark();
    EXPECT_FALSE(db_conn.truncate_collection("t", c.chunk));
    EXPECT_TRUE(root.log_contains(c.message));
    truncate_log log = parse_truncate_log(root.log_text(), "t");
    EXPECT_TRUE(log.chunks.empty()) << "no delete may follow the failure";
    EXPECT_EQ(log.done, 0);
    // Every document remains, because the failure comes before the first delete.
    EXPECT_EQ(count_docs("t"), static_cast<int64_t>(c.documents.size()));
  }
}

TEST_F(truncate_test, an_object_id_below_the_boundary_does_not_matter) {
  // ObjectIds sort after strings: here the boundary falls on a string id, and the
  // ObjectId is left to the final delete.
  insert_json("t", R"({"_id": {"$oid": "65a000000000000000000001"}})");
  insert_string_ids("t", 3);
  EXPECT_TRUE(db_conn.truncate_collection("t", 3));
  EXPECT_EQ(count_docs("t"), 0);
  // With three strings and a chunk of 3, the boundary is the third string. The chunk deletes 3,
  // the probe logs 0 and the final delete logs 1 for the ObjectId.
  EXPECT_EQ(parse_truncate_log(root.log_text(), "t").chunks, (std::vector<int>{3, 0, 1}));
}

// With the connection closed, the call fails at getting the handle and logs a done total of 0.
TEST_F(truncate_test, failures_stop_before_any_further_delete) {
  insert_string_ids("t", 3);
  db_conn.close();
  EXPECT_FALSE(db_conn.truncate_collection("t", 2));
  EXPECT_TRUE(root.log_contains("Fail to get memory collection: t, db_name: tavrund_qmx"));
  EXPECT_EQ(parse_truncate_log(root.log_text(), "t").done, 0);

  // The find is accepted but reading its first document fails: that is no empty chunk.
  testing_support::connect_dead_server();
  root.log_mark();
  // The failed read must not be taken for an empty chunk: no succ line, no delete command, and all
  // three documents stay.
  EXPECT_FALSE(db_conn.truncate_collection("t", 2));
  EXPECT_TRUE(root.log_contains("Query t error:"));
  truncate_log log = parse_truncate_log(root.log_text(), "t");
  EXPECT_TRUE(log.chunks.empty());
  EXPECT_EQ(log.done, 0);
  EXPECT_FALSE(root.log_contains("Fail to delete"));
  EXPECT_EQ(count_docs("t"), 3);
}

using delete_all_test = db_test;

// delete_all is counted by the find and delete commands it sends. For example, five strings with a
// chunk of 2 need two chunks of 2, then a find with no boundary and a final delete of 1, so three
// of each.
TEST_F(delete_all_test, any_id_type_serves_as_a_chunk_boundary) {
  // A boundary selects only ids of its own type: every chunk still deletes at least the
  // boundary and never more than a chunk, so mixed types cost more chunks, not a failure.
  struct {
    const char* what;
    std::vector<std::string> ids;  // extended JSON values
    int chunk;
    int commands;  // finds, and as many deletes
  } cases[] = {
      {"strings", {R"("a")", R"("b")", R"("c")", R"("d")", R"("e")"}, 2, 3},
      {"an empty string", {R"("")", R"("b")"}, 1, 3},
      {"ObjectIds",
       {R"({"$oid": "65a000000000000000000001"})", R"({"$oid": "65a000000000000000000002"})",
        R"({"$oid": "65a000000000000000000003"})"},
       2,
       2},
      {"numbers of three types", {"1", R"({"$numberLong": "3"})", "2.5"}, 2, 2},
      {"integers, strings and ObjectIds",
       {"1", "2", "3", R"("s1")", R"("s2")", R"({"$oid": "65a000000000000000000001"})",
        R"({"$oid": "65a000000000000000000002"})", R"({"$oid": "65a000000000000000000003"})"},
       4,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::drop_test_database();
    for (const auto& id : c.ids) insert_json("t", R"({"_id": )" + id + R"(, "n": 1})");
    root.log_mark();
    testing_support::command_counter commands;
    int64_t deleted = -1;
    // The total written through the pointer covers every chunk and the final delete, so it equals
    // the number of ids inserted.
    EXPECT_TRUE(db_conn.delete_all("t", &deleted, c.chunk));
    EXPECT_EQ(deleted, static_cast<int64_t>(c.ids.size()));
    EXPECT_EQ(count_docs("t"), 0);
    EXPECT_EQ(commands.count("find"), c.commands) << commands.summary();
    EXPECT_EQ(commands.count("delete"), c.commands) << commands.summary();
    EXPECT_EQ(root.log_text(), "") << "only failures are logged";
  }
}

// On the dead server the first read fails. The call returns false, sends no delete, leaves the
// total at -1 and keeps all three documents.
TEST_F(delete_all_test, a_failure_stops_it_and_keeps_the_total_untouched) {
  insert_string_ids("t", 3);
  testing_support::connect_dead_server();
  int64_t deleted = -1;
  EXPECT_FALSE(db_conn.delete_all("t", &deleted, 2));
  EXPECT_EQ(deleted, -1);
  EXPECT_TRUE(root.log_contains("Query t error:"));
  EXPECT_FALSE(root.log_contains("Fail to delete"));
  EXPECT_EQ(count_docs("t"), 3);
}

}  // namespace
