// Fixture shared by the database layer tests: a temporary installation tree for the log,
// db_conn connected to the live test server with an empty "tavrund_qmx", real tick clock;
// and a reader of the chunked delete's log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/dbconn.h"
#include "platform/tick.h"
#include "tests/unit/support/test_support.h"

class db_test : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_set_manual(false, 0);
    testing_support::connect_test_db();
    root.log_mark();
  }
  void TearDown() override {
    db_conn.close();
    timer_set_manual(false, 0);
  }

  testing_support::test_root root{4};
};

// Numbers of the "delete <name> succ: N" lines, in order, and the "done" total.
struct truncate_log {
  std::vector<int> chunks;
  int done = -1;
};

inline truncate_log parse_truncate_log(const std::string& text, const std::string& name) {
  truncate_log out;
  const std::string succ = "delete " + name + " succ: ";
  for (size_t pos = text.find(succ); pos != std::string::npos; pos = text.find(succ, pos + 1)) {
    out.chunks.push_back(std::atoi(text.c_str() + pos + succ.size()));
  }
  const std::string done = "delete " + name + " done: ";
  size_t pos = text.find(done);
  if (pos != std::string::npos) out.done = std::atoi(text.c_str() + pos + done.size());
  return out;
}
