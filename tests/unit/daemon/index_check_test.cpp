// The daemon's index check: one listIndexes per collection and nothing else, and a server
// that does not answer leaves the counts of the last check as they were.
#include <gtest/gtest.h>

#include <string>

#include "daemon/korveld.h"
#include "daemon/metrics.h"
#include "db/dbconn.h"
#include "db/indexes.h"
#include "tests/unit/support/test_support.h"

namespace {

// Prepending "\n" lets the first line of the text match like any other, and the trailing "\n"
// makes the line end there, so a gauge ending in " 2" does not also match " 20"; the matched line
// must end with a newline.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(IndexCheck, ListsEachCollectionOnceAndKeepsTheCountsWhenTheServerIsGone) {
  testing_support::test_root root(4);
  testing_support::connect_test_db();
  testing_support::insert_json("virus_file_log", R"({"_id": "a", "time": 1, "agent_id": "1"})");
  {
    testing_support::command_counter commands;
    check_indexes();
    // Exactly one listIndexes goes to each collection in checked_collections(). No data command
    // and no createIndexes is sent, so the check only reads index lists and never builds an index.
    EXPECT_EQ(commands.count("listIndexes"), static_cast<int>(checked_collections().size()));
    EXPECT_EQ(commands.data_commands(), 0) << commands.summary();
    EXPECT_EQ(commands.count("createIndexes"), 0);
  }
  const std::string gauge = "korveld_missing_indexes{collection=\"virus_file_log\"} ";
  EXPECT_TRUE(has_line(metrics_text(), gauge + "2")) << metrics_text();
  EXPECT_EQ(root.log_count("missing index "), 2);
  EXPECT_TRUE(root.log_contains(
      "missing index {agent_id: 1} on virus_file_log: every write pass counts by scanning the "
      "collection"));

  root.log_mark();
  testing_support::connect_dead_server();
  // Against the dead server the first listing fails, the check stops there and reports the
  // remaining size-1 collections as unchecked. The gauge still reads 2 from the previous check.
  check_indexes();
  EXPECT_TRUE(has_line(metrics_text(), gauge + "2")) << metrics_text();
  EXPECT_EQ(root.log_count("list indexes of "), 1) << root.log_text();
  EXPECT_TRUE(root.log_contains("list indexes of virus_file_log failed: "));
  EXPECT_TRUE(
      root.log_contains("index check stopped: " + std::to_string(checked_collections().size() - 1) +
                        " collections not checked"));
  db_conn.close();
}

}  // namespace
