// The paging filters of the passes and of the merge, as the code builds them, asked of the
// live test server after every document of a small table as the key: the server must
// return exactly the documents after the key in (time, id) order, none missing, none twice.
// Seconds hold string and ObjectId ids together, which the server orders strings first.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bfa/bfa_query.h"
#include "compare/pass_query.h"
#include "config/grace.h"
#include "tests/unit/support/test_support.h"

namespace {

using testing_support::bson_ptr;
using testing_support::json;

// Documents of three seconds, three or four to a second, ids of both types where a table
// may have them.
std::vector<doc_key> table_keys(bool object_ids_only) {
  std::vector<doc_key> keys;
  int n = 0;
  for (int64_t t : {10, 11, 12}) {
    for (const char* id : {"a", "m", "z"}) {
      if (object_ids_only) break;
      keys.push_back(doc_key{t, id + std::to_string(t), BSON_TYPE_UTF8});
    }
    for (int i = 0; i < (object_ids_only ? 3 : 1); ++i) {
      char hex[25];
      snprintf(hex, sizeof(hex), "65%022x", ++n);
      keys.push_back(doc_key{t, hex, BSON_TYPE_OID});
    }
  }
  std::sort(keys.begin(), keys.end(), doc_key_less);
  return keys;
}

std::string id_json(const doc_key& key) {
  return key.id_type == BSON_TYPE_OID ? R"({"$oid":")" + key.id + R"("})" : '"' + key.id + '"';
}

std::string key_text(const doc_key& key) {
  return key.id + "@" + std::to_string(key.time);
}

// Runs `filter` and `opts` on `collection` and returns the keys of what comes back.
std::vector<std::string> ask(const char* collection, const char* time_field, const char* id_field,
                             const bson_t* filter, const bson_t* opts) {
  mongoc_collection_t* coll =
      mongoc_client_get_collection(testing_support::test_client(), "tavrund_qmx", collection);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  std::vector<std::string> got;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    doc_key key;
    if (bson_iter_init_find(&it, doc, time_field)) key.time = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, doc, id_field)) {
      if (BSON_ITER_HOLDS_OID(&it)) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        key.id = hex;
      } else if (BSON_ITER_HOLDS_UTF8(&it)) {
        key.id = bson_iter_utf8(&it, nullptr);
      }
    }
    got.push_back(key_text(key));
  }
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  return got;
}

// What the rules read after `key` (empty id: the whole second included), below `upper`.
std::vector<std::string> after(const std::vector<doc_key>& keys, const doc_key& key,
                               int64_t upper) {
  std::vector<std::string> expected;
  for (const doc_key& k : keys) {
    if (doc_key_less(key, k) && k.time < upper) expected.push_back(key_text(k));
  }
  return expected;
}

// Every document of the table as the key (first, middle and last of each second), and the
// empty key of every second.
std::vector<doc_key> every_boundary(const std::vector<doc_key>& keys) {
  std::vector<doc_key> boundaries = keys;
  for (int64_t t : {10, 11, 12, 13}) boundaries.push_back(doc_key{t, "", BSON_TYPE_UTF8});
  return boundaries;
}

TEST(Paging, PassFiltersReadExactlyWhatFollowsTheKey) {
  testing_support::drop_test_database();
  const struct {
    int32_t table;
    const char* collection;
    const char* time_field;
    const char* id_field;
    const char* extra;  // fields that let the table's own conditions pass
  } tables[] = {
      {1, "virus_file_log", "time", "_id", ""},
      {9, "leak_info_log", "update_time", "_id", ""},
      {3, "domain_log", "domain_update_time", "_id", R"(,"found_source":"dns")"},
      {10, "incident_msg", "update_time", "incident_id", R"(,"merged":false)"},
  };
  const std::vector<doc_key> keys = table_keys(false);
  for (const auto& t : tables) {
    SCOPED_TRACE(t.collection);
    int n = 0;
    for (const doc_key& k : keys) {
      const std::string id_field = std::string(t.id_field) == "_id"
                                       ? std::string()
                                       : R"("_id":"doc)" + std::to_string(++n) + R"(",)";
      testing_support::insert_json(t.collection, "{" + id_field + '"' + t.id_field + R"(":)" +
                                                     id_json(k) + R"(,")" + t.time_field + R"(":)" +
                                                     std::to_string(k.time) + t.extra + "}");
    }
    for (const int64_t upper : {int64_t{12}, int64_t{100}}) {
      for (const doc_key& key : every_boundary(keys)) {
        SCOPED_TRACE("key " + key_text(key) + ", upper " + std::to_string(upper));
        bson_ptr filter(bson_new());
        bson_ptr opts(bson_new());
        ASSERT_TRUE(build_pass_query(t.table, key.id, key.id_type, key.time, upper, 1000,
                                     filter.get(), opts.get()));
        EXPECT_EQ(ask(t.collection, t.time_field, t.id_field, filter.get(), opts.get()),
                  after(keys, key, upper));
      }
    }
    // Paging with a batch of two from the start reads every document once, in order.
    std::vector<std::string> paged;
    doc_key key;
    for (int page = 0; page < 20; ++page) {
      bson_ptr filter(bson_new());
      bson_ptr opts(bson_new());
      ASSERT_TRUE(build_pass_query(t.table, key.id, key.id_type, key.time, 100, 2, filter.get(),
                                   opts.get()));
      const std::vector<std::string> got =
          ask(t.collection, t.time_field, t.id_field, filter.get(), opts.get());
      if (got.empty()) break;
      paged.insert(paged.end(), got.begin(), got.end());
      const size_t at = paged.size() - 1;
      key = keys[at];
    }
    EXPECT_EQ(paged, after(keys, doc_key{0, "", BSON_TYPE_UTF8}, 100));
  }
}

TEST(Paging, MergeFilterReadsExactlyWhatFollowsTheProgress) {
  testing_support::drop_test_database();
  const std::vector<doc_key> keys = table_keys(true);
  for (const doc_key& k : keys) {
    testing_support::insert_json(
        "anti_bfa_origin_log",
        R"({"_id":)" + id_json(k) + R"(,"time":)" + std::to_string(k.time) + R"(,"att_times":1})");
  }
  testing_support::insert_json("anti_bfa_origin_log",
                               R"({"_id":{"$oid":"650000000000000000000fff"},"time":11,)"
                               R"("att_times":0})");  // never merged
  for (const int64_t now : {int64_t{12}, int64_t{100}}) {
    for (const doc_key& key : every_boundary(keys)) {
      SCOPED_TRACE("key " + key_text(key) + ", now " + std::to_string(now));
      bson_ptr filter(bson_new());
      bson_ptr opts(bson_new());
      build_merge_query(key.time, key.id, now, 1000, filter.get(), opts.get());
      EXPECT_EQ(ask("anti_bfa_origin_log", "time", "_id", filter.get(), opts.get()),
                after(keys, key, now));
    }
  }
}

}  // namespace
