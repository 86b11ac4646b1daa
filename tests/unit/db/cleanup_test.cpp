// The table catalogue and the start-up emptying of the pending collection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compare/cleanup.h"
#include "compare/table_catalogue.h"
#include "db/dbconn.h"
#include "tests/unit/db/db_fixture.h"

using testing_support::count_docs;
using testing_support::insert_json;

namespace {

// get_table_name names the types 1 to 13, and 0, 14 and -1 give null. The array is indexed by
// type, so its null ends mark the two out-of-range types next to the named ones.
TEST(table_catalogue, names_every_table_type_and_nothing_else) {
  const char* const expected[] = {
      nullptr,
      "virus_file_log",
      "webshell_log",
      "domain_log",
      "anti_bfa_log",
      "anti_bfa_origin_log",
      "agent_level",
      "agent_level_pending_log",
      "nofile_attack_log",
      "leak_info_log",
      "incident_msg",
      "agent_info",
      "interception_log",
      "behavior_log",
      nullptr,
  };
  for (int32_t type = 0; type <= 14; ++type) {
    SCOPED_TRACE(type);
    const char* name = get_table_name(type);
    if (expected[type] == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, expected[type]);
      // The second call must return the same pointer, not merely an equal string, so callers may
      // keep the name without copying it.
      EXPECT_EQ(get_table_name(type), name) << "the same constant on every call";
    }
  }
  EXPECT_EQ(get_table_name(-1), nullptr);
}

using cleanup_test = db_test;

TEST_F(cleanup_test, empties_the_pending_collection) {
  for (int i = 0; i < 5; ++i) {
    insert_json("agent_level_pending_log",
                R"({"_id": ")" + std::to_string(i) + R"(virus_file_log", "risk": 2})");
  }
  insert_json("agent_level", R"({"_id": "42"})");
  EXPECT_TRUE(clean_pending_collection());
  EXPECT_EQ(count_docs("agent_level_pending_log"), 0);
  // The five pending documents are gone, while the one agent_level document stays.
  EXPECT_EQ(count_docs("agent_level"), 1) << "only the pending collection is emptied";
  EXPECT_TRUE(root.log_contains("delete agent_level_pending_log done: 5"));
  EXPECT_FALSE(root.log_contains("failed"));
}

TEST_F(cleanup_test, more_documents_than_one_delete_command_of_the_test_server_takes) {
  // FerretDB on SQLite fails a delete of more than 32,766 documents as a whole ("too many
  // SQL variables"); chunks of 30,000 stay under that.
  testing_support::insert_generated("agent_level_pending_log", 40000, [](int i) {
    return R"({"_id": "e)" + std::to_string(100000 + i) + R"(virus_file_log", "risk_level": 1})";
  });
  root.log_mark();
  testing_support::command_counter commands;
  EXPECT_TRUE(clean_pending_collection());
  EXPECT_EQ(count_docs("agent_level_pending_log"), 0);
  truncate_log log = parse_truncate_log(root.log_text(), "agent_level_pending_log");
  // With 40000 documents and a chunk of 30000, the first chunk deletes 30000. Only 10000 are left,
  // fewer than a chunk, so the probe finds no boundary and logs 0, and the final delete removes
  // the last 10000. The done total is 40000.
  EXPECT_EQ(log.chunks, (std::vector<int>{30000, 0, 10000}));
  EXPECT_EQ(log.done, 40000);
  EXPECT_FALSE(root.log_contains("failed"));
  // One find and one delete per chunk; the find that finds no boundary; the final delete.
  EXPECT_EQ(commands.count("find"), 2) << commands.summary();
  EXPECT_EQ(commands.count("delete"), 2) << commands.summary();
}

TEST_F(cleanup_test, a_failure_is_reported) {
  insert_json("agent_level_pending_log", R"({"_id": "1virus_file_log"})");
  // With the connection closed the call returns false. It still logs a done total of 0 next to the
  // failure, and the document remains.
  db_conn.close();
  EXPECT_FALSE(clean_pending_collection());
  EXPECT_TRUE(root.log_contains("delete agent_level_pending_log done: 0"));
  EXPECT_TRUE(root.log_contains("delete agent_level_pending_log failed"));
  EXPECT_EQ(count_docs("agent_level_pending_log"), 1);
}

}  // namespace
