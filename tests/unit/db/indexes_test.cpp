// Which existing index serves a wanted one, what a listing reads from the server, and that
// the index the tool creates is the one the check then accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "db/dbconn.h"
#include "db/indexes.h"
#include "tests/unit/db/db_fixture.h"

using testing_support::insert_json;
using testing_support::json;

namespace {

index_keys keys(std::initializer_list<index_key> fields) {
  return index_keys(fields);
}

TEST(index_serves_test, prefix_order_and_direction) {
  const index_keys time_id = keys({{"time", 1}, {"_id", 1}});
  struct row {
    const char* what;
    index_keys have;
    bool serves;
  };
  const row rows[] = {
      {"the same keys", keys({{"time", 1}, {"_id", 1}}), true},
      {"the same keys in the other order", keys({{"_id", 1}, {"time", 1}}), false},
      {"extra trailing keys", keys({{"time", 1}, {"_id", 1}, {"agent_id", 1}}), true},
      {"only the first key", keys({{"time", 1}}), false},
      {"an extra leading key", keys({{"agent_id", 1}, {"time", 1}, {"_id", 1}}), false},
      {"every direction reversed", keys({{"time", -1}, {"_id", -1}}), true},
      {"one direction reversed", keys({{"time", 1}, {"_id", -1}}), false},
      {"a hashed first key", keys({{"time", 0}, {"_id", 1}}), false},
      {"another field", keys({{"update_time", 1}, {"_id", 1}}), false},
  };
  for (const row& r : rows) EXPECT_EQ(index_serves(r.have, time_id), r.serves) << r.what;
  EXPECT_FALSE(index_serves(time_id, {})) << "nothing wanted is no index";
}

TEST(usable_index_keys_test, reads_keys_and_refuses_indexes_that_serve_only_some_queries) {
  struct row {
    const char* description;
    bool usable;
    const char* keys_text;
  };
  const row rows[] = {
      {R"({"v": 2, "key": {"time": 1, "_id": 1}, "name": "t"})", true, "{time: 1, _id: 1}"},
      {R"({"key": {"time": {"$numberLong": "-1"}}, "name": "t"})", true, "{time: -1}"},
      {R"({"key": {"time": 1.0}, "name": "t"})", true, "{time: 1}"},
      {R"({"key": {"agent_id": "hashed"}, "name": "h"})", true, "{agent_id: 0}"},
      {R"({"key": {"time": 1}, "partialFilterExpression": {"state": 0}})", false, ""},
      {R"({"key": {"time": 1}, "collation": {"locale": "fr"}})", false, ""},
      {R"({"key": {"time": 1}, "hidden": true})", false, ""},
      {R"({"key": {"time": 1}, "hidden": false})", true, "{time: 1}"},
      {R"({"key": {}, "name": "empty"})", false, ""},
      {R"({"name": "no key"})", false, ""},
  };
  for (const row& r : rows) {
    index_keys got;
    ASSERT_EQ(usable_index_keys(json(r.description).get(), &got), r.usable) << r.description;
    if (r.usable) {
      EXPECT_EQ(index_keys_text(got), r.keys_text) << r.description;
    }
  }
}

TEST(wanted_indexes_test, every_collection_is_checked_and_no_index_is_wanted_twice) {
  std::set<std::string> checked;
  for (const char* name : checked_collections()) {
    EXPECT_TRUE(checked.insert(name).second) << name << " listed twice";
  }
  std::set<std::string> seen;
  for (const wanted_index& index : wanted_indexes()) {
    EXPECT_TRUE(checked.count(index.collection)) << index.collection << " is never checked";
    const std::string id = std::string(index.collection) + " " + index_keys_text(index.keys);
    EXPECT_TRUE(seen.insert(id).second) << id << " wanted twice";
  }
}

TEST(wanted_indexes_test, names_and_costs_as_the_log_writes_them) {
  const wanted_index& pass = wanted_indexes().front();
  ASSERT_STREQ(pass.collection, "virus_file_log");
  EXPECT_EQ(index_keys_text(pass.keys), "{time: 1, _id: 1}");
  EXPECT_EQ(index_default_name(pass.keys), "time_1__id_1");
  EXPECT_EQ(index_cost_text(pass), "every pass over virus_file_log scans the collection");
}

using index_listing_test = db_test;

TEST_F(index_listing_test, an_absent_collection_is_told_apart_from_one_without_indexes) {
  const index_listing absent =
      list_indexes(db_conn.get_client(), db_conn.get_db_name(), "virus_file_log");
  EXPECT_EQ(absent.state, index_listing::absent);

  insert_json("virus_file_log", R"({"_id": "a", "time": 1, "agent_id": "1"})");
  const index_listing bare =
      list_indexes(db_conn.get_client(), db_conn.get_db_name(), "virus_file_log");
  ASSERT_EQ(bare.state, index_listing::listed);
  ASSERT_EQ(bare.usable.size(), 1u);
  EXPECT_EQ(index_keys_text(bare.usable[0]), "{_id: 1}");
  EXPECT_EQ(missing_indexes("virus_file_log", bare.usable).size(), 2u);
}

TEST_F(index_listing_test, every_created_index_is_then_found) {
  std::set<std::string> collections;
  for (const wanted_index& index : wanted_indexes()) {
    bson_error_t error;
    ASSERT_TRUE(create_index(db_conn.get_client(), db_conn.get_db_name(), index, &error))
        << index.collection << " " << index_keys_text(index.keys) << ": " << error.message;
    collections.insert(index.collection);
  }
  for (const std::string& name : collections) {
    const index_listing listing =
        list_indexes(db_conn.get_client(), db_conn.get_db_name(), name.c_str());
    ASSERT_EQ(listing.state, index_listing::listed) << name;
    EXPECT_TRUE(missing_indexes(name.c_str(), listing.usable).empty()) << name;
  }
  // Creating one that exists is no failure.
  bson_error_t error;
  EXPECT_TRUE(
      create_index(db_conn.get_client(), db_conn.get_db_name(), wanted_indexes().front(), &error))
      << error.message;
}

TEST_F(index_listing_test, a_server_out_of_reach_fails_the_listing) {
  testing_support::connect_dead_server();
  const index_listing listing =
      list_indexes(db_conn.get_client(), db_conn.get_db_name(), "virus_file_log");
  EXPECT_EQ(listing.state, index_listing::failed);
  EXPECT_NE(listing.error.message[0], '\0');
}

}  // namespace
