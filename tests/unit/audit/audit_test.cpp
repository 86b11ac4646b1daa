// The audit against the live test server: stored summaries that the real passes, rebuild
// and write pass produced agree with what it recomputes; an altered document is named once
// per change; agents whose events are not all taken in are left alone; a step costs the
// same few commands whatever its size; and the pace.
#include "audit/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_info.h"
#include "agent_level/agent_risk.h"
#include "agent_level/refresh.h"
#include "compare/cmp_pass.h"
#include "compare/pending.h"
#include "config/config.h"
#include "config/progress.h"
#include "db/dbconn.h"
#include "tests/unit/agent/registry_file.h"
#include "tests/unit/support/test_support.h"

namespace {

using testing_support::insert_json;

const int64_t kNow = time(nullptr);
const int64_t kBase = kNow - 10000;

std::string t(int64_t offset) {
  return std::to_string(kBase + offset);
}

std::string virus(const std::string& id, const std::string& agent, int64_t at, int state,
                  int risk = 2, int category = 1) {
  return R"({"_id":")" + id + R"(","agent_id":)" + agent + R"(,"time":)" + t(at) +
         R"(,"found_time":)" + t(at) + R"(,"state":)" + std::to_string(state) +
         R"(,"risk_level":)" + std::to_string(risk) + R"(,"virus_type":)" +
         std::to_string(category) + "}";
}

std::string leak(const std::string& id, const std::string& agent, const std::string& kb, int64_t at,
                 int state) {
  return R"({"_id":")" + id + R"(","agent_id":")" + agent + R"(","kb":")" + kb +
         R"(","update_time":)" + t(at) + R"(,"found_time":)" + t(at) + R"(,"state":)" +
         std::to_string(state) + R"(,"risk_level":4})";
}

std::string incident(const std::string& id, const std::string& agent, int64_t at, bool merged) {
  const std::string ms = std::to_string((kBase + at) * 1000);
  return R"({"_id":"x)" + id + R"(","incident_id":")" + id + R"(","agent_id":")" + agent +
         R"(","update_time":)" + ms + R"(,"trigger_time":)" + ms +
         R"(,"dispose":0,"incident_level":5,"merged":)" + (merged ? "true" : "false") + "}";
}

// The daemon's cycles are a second apart at least: a write pass after the rebuild stamps a
// later second than the rebuild's.
void next_second() {
  const time_t start = time(nullptr);
  while (time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Agents 1 and 3 on ordinary hosts, 2 on platform 7 (its incidents do not count), 9 not
// registered.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::connect_test_db();
    registry_file::manual_ticks();
    registry_file::write(root, {{1, 1, 0}, {2, 7, 0}, {3, 1, 1}});
    ASSERT_EQ(0, rdb_attach(&g_rdb_handle));
    g_agent_info_cache = new agent_info_cache(g_rdb_handle);
    g_update_settings = update_settings{};
    g_first_insert = true;
    g_max_calc_count = 0;
    g_rebuild_time = 0;
    g_agent_risk_map.clear();
    g_last_keys.clear();
    forget_pass_windows();
    g_pending_events.clear();
    g_pending_db_ids.clear();
    g_pending_in_db = 0;
    audit_reset();
    // The brute-force merge has read everything up to now.
    save_last_key(5, "", kNow);
  }
  void TearDown() override {
    delete g_agent_info_cache;
    g_agent_info_cache = nullptr;
    rdb_detach(&g_rdb_handle);
  }

  // One update cycle's passes and write pass (the rebuild in the first).
  static void cycle() {
    for (int32_t type : {1, 4, 2, 3, 8, 9, 10}) ASSERT_TRUE(cmp_and_update_agent_inc(type));
    update_agent_level();
  }

  // A history with a bit of everything the summary depends on.
  static void history() {
    insert_json("virus_file_log", virus("v1", "\"1\"", 1, 0));
    insert_json("virus_file_log", virus("v2", "\"1\"", 2, 1));  // handled
    insert_json("virus_file_log", virus("v3", "\"3\"", 3, 2, 1, 6));
    insert_json("virus_file_log", virus("v4", R"(["3","1"])", 4, 0));  // no single agent
    insert_json("virus_file_log", virus("v5", "\"2\"", 5, 5, 0, 3));
    insert_json("webshell_log", R"({"_id":"w1","agent_id":"1","time":)" + t(6) +
                                    R"(,"found_time":)" + t(6) +
                                    R"(,"state":0,"safety_state":"invaded"})");
    insert_json("domain_log", R"({"_id":"d1","agent_id":"1","domain_update_time":)" + t(7) +
                                  R"(,"found_time":)" + t(7) +
                                  R"(,"unhandle_file_count":2,"event_risk_level":1,)"
                                  R"("found_source":"dns"})");
    insert_json("domain_log", R"({"_id":"d2","agent_id":"1","domain_update_time":)" + t(8) +
                                  R"(,"found_time":)" + t(8) +
                                  R"(,"unhandle_file_count":2,"event_risk_level":2})");
    insert_json("anti_bfa_log", R"({"_id":"b1","agent_id":"3","time":)" + t(9) +
                                    R"(,"found_time":)" + t(9) + R"(,"state":0})");
    insert_json("nofile_attack_log", R"({"_id":"n1","agent_id":"1","time":)" + t(10) +
                                         R"(,"found_time":)" + t(10) +
                                         R"(,"state":7,"risk_level":1})");
    // One leak reported twice: handled by the later report.
    insert_json("leak_info_log", leak("l1", "1", "KB1", 11, 1));
    insert_json("leak_info_log", leak("l2", "1", "KB1", 12, 0));
    insert_json("leak_info_log", leak("l3", "3", "KB2", 13, 4));
    insert_json("incident_msg", incident("i1", "1", 14, false));
    insert_json("incident_msg", incident("i2", "1", 15, true));   // merged: total only
    insert_json("incident_msg", incident("i3", "2", 16, false));  // host not counted
  }

  // Sets fields of an agent's stored document behind korveld's back.
  static void alter(const std::string& agent, const std::string& set) {
    bson_error_t error;
    mongoc_collection_t* coll = mongoc_client_get_collection(testing_support::test_client(),
                                                             kKorvelDatabase, "agent_level");
    auto selector = testing_support::json(R"({"_id":")" + agent + R"("})");
    auto update = testing_support::json(R"({"$set":)" + set + "}");
    EXPECT_TRUE(
        mongoc_collection_update_one(coll, selector.get(), update.get(), nullptr, nullptr, &error))
        << error.message;
    mongoc_collection_destroy(coll);
  }

  testing_support::test_root root;
};

TEST_F(AuditTest, WhatTheRebuildAndTheWritePassStoredIsWhatTheEventsGive) {
  history();
  cycle();
  ASSERT_FALSE(g_first_insert);
  ASSERT_EQ(testing_support::count_docs("agent_level"), 3);
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(g_audit_figures.checked, 3);
  EXPECT_EQ(g_audit_figures.differing, 0) << root.log_text();

  // A later write pass stores the six counts as the total (the array's and the merged
  // incident's documents included): a second later, as the daemon's cycles are.
  next_second();
  insert_json("virus_file_log", virus("v6", "\"1\"", 100, 0, 0, 4));
  insert_json("virus_file_log", virus("v7", "\"3\"", 101, 1));
  cycle();
  ASSERT_TRUE(g_agent_risk_map.empty());
  EXPECT_EQ(testing_support::count_docs("agent_level", R"({"_id":"1","total_events":9})"), 1)
      << testing_support::find_json("agent_level");
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(g_audit_figures.checked, 6);
  EXPECT_EQ(g_audit_figures.differing, 0) << root.log_text();
  EXPECT_FALSE(root.log_contains("differs from its events"));
}

TEST_F(AuditTest, AnAlteredDocumentIsNamedWithBothValuesOncePerChange) {
  history();
  cycle();
  alter("1", R"({"risk_high":{"$numberLong":"7"},"total_events":{"$numberLong":"40"}})");
  const char* line =
      "audit: agent_level of agent 1 differs from its events: risk_high stored 7, recomputed 3; "
      "total_events stored 40, recomputed 6";
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(root.log_count(line), 1) << root.log_text();
  EXPECT_EQ(root.log_count("differs from its events"), 1);
  EXPECT_EQ(g_audit_figures.differing, 1);
  EXPECT_GE(g_audit_figures.last_difference_time, kNow);

  // Unchanged: counted again, not named again.
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(root.log_count("differs from its events"), 1);
  EXPECT_EQ(g_audit_figures.differing, 2);
  EXPECT_EQ(g_audit_figures.checked, 6);

  // Changed again: named again, with what it holds now.
  alter("1", R"({"risk_high":{"$numberLong":"8"}})");
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(root.log_count("risk_high stored 8, recomputed 3; total_events stored 40"), 1);
  EXPECT_EQ(root.log_count("differs from its events"), 2);

  // Put right: no difference; a later drift is named even if it holds the old values.
  alter("1", R"({"risk_high":{"$numberLong":"3"},"total_events":{"$numberLong":"6"}})");
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(g_audit_figures.differing, 3);
  alter("1", R"({"risk_high":{"$numberLong":"8"},"total_events":{"$numberLong":"40"}})");
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(root.log_count("differs from its events"), 3);
}

TEST_F(AuditTest, AgentsWhoseEventsAreNotAllTakenInAreLeftForTheNextRound) {
  history();
  cycle();
  // Every stored summary off, so that any agent compared is named.
  for (const char* agent : {"1", "2", "3"}) {
    alter(agent, R"({"risk_low":{"$numberLong":"99"}})");
  }
  agent_risk_info stored;
  stored.low_risk_c = 99;
  bson_t* unknown = dbbase::new_document();
  build_agent_level_insert(unknown, "9", stored, 1, kNow);
  ASSERT_TRUE(db_conn.insert_many("agent_level", const_cast<const bson_t**>(&unknown), 1));
  bson_destroy(unknown);
  insert_json("agent_level", R"({"_id":"8","risk_high":1})");
  // 1: a change waits in memory. 2: a document after its table's key (not read yet).
  // 3: a document the passes took in within the commit grace (a late commit may still
  // come). 9: unknown to the registry. 8: a stored document that cannot be read.
  g_agent_risk_map["1"].high_risk_c = 1;
  insert_json("virus_file_log", virus("v10", "\"2\"", 500, 0));
  insert_json("webshell_log", R"({"_id":"w9","agent_id":"3","time":)" + std::to_string(kNow - 1) +
                                  R"(,"found_time":1,"state":1,"safety_state":""})");
  ASSERT_TRUE(cmp_and_update_agent_inc(2));
  g_agent_risk_map.erase("3");

  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(g_audit_figures.checked, 0) << root.log_text();
  EXPECT_FALSE(root.log_contains("differs from its events"));
  EXPECT_TRUE(root.log_contains("audit: 5 agent_level documents read, 0 agents checked, 0 differ"));

  // Once the change is written and the pass has read the document, they are compared.
  g_agent_risk_map.clear();
  ASSERT_TRUE(cmp_and_update_agent_inc(1));
  g_agent_risk_map.clear();
  EXPECT_TRUE(audit_step(10));
  EXPECT_EQ(g_audit_figures.checked, 2);
  EXPECT_TRUE(root.log_contains("audit: agent_level of agent 1 differs"));
  EXPECT_TRUE(root.log_contains("audit: agent_level of agent 2 differs"));
}

TEST_F(AuditTest, AStepCostsOneFindOfAgentLevelAndOnePerEventTableWhateverItsSize) {
  testing_support::insert_generated("virus_file_log", 120, [](int i) {
    return virus("g" + std::to_string(i), "\"1" + std::to_string(1000 + i) + "\"", i, 0);
  });
  std::string sql;
  for (int i = 0; i < 120; ++i) {
    sql += "INSERT INTO agent VALUES(1" + std::to_string(1000 + i) + ",1,0);";
  }
  registry_file::exec(root, sql);
  cycle();
  ASSERT_EQ(testing_support::count_docs("agent_level"), 120);

  // The walk: 50, 50, the last 20 (the end), then from the start again.
  for (int64_t agents : {1, 50, 49, 100}) {
    SCOPED_TRACE(agents);
    testing_support::command_counter commands;
    ASSERT_TRUE(audit_step(agents));
    EXPECT_EQ(commands.count("find"), 8) << commands.summary();
    EXPECT_EQ(commands.data_commands(), 8) << commands.summary();
  }
  EXPECT_EQ(g_audit_figures.checked, 1 + 50 + 49 + 20);
  EXPECT_TRUE(audit_step(1));
  EXPECT_TRUE(root.log_contains("audit: 1 agent_level documents read, 1 agents checked"));
  EXPECT_EQ(g_audit_figures.differing, 0);

  // A server out of reach: nothing counted, the walk stays.
  testing_support::connect_dead_server();
  const int64_t checked = g_audit_figures.checked;
  EXPECT_FALSE(audit_step(5));
  EXPECT_EQ(g_audit_figures.checked, checked);
}

TEST(AuditPace, AgentsAccrueAtTheSettingAndStepsKeepToATenthOfTheTime) {
  struct row {
    const char* name;
    int64_t per_hour;
    double elapsed;    // seconds before the take
    double last_step;  // seconds the step before took (0: none)
    int64_t expected;  // agents of the step now
  };
  const row rows[] = {
      {"600 an hour: one in 6 s", 600, 6, 0, 1},
      {"not yet one", 600, 5, 0, 0},
      {"a long pause brings no more than one step", 3600000, 3600, 0, kAuditStepAgents},
      {"off", 0, 3600, 0, 0},
      {"within nine times the last step", 36000, 8, 1, 0},
      {"nine times the last step later", 36000, 9, 1, 90},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    audit_pace pace;
    if (r.last_step > 0) pace.stepped(r.last_step);
    pace.advance(r.per_hour, r.elapsed);
    EXPECT_EQ(pace.take(), r.expected);
  }

  // The fraction carries: half an agent a cycle makes a step of one every other cycle.
  audit_pace pace;
  std::vector<int64_t> taken;
  for (int i = 0; i < 4; ++i) {
    pace.advance(900, 2);
    taken.push_back(pace.take());
  }
  EXPECT_EQ(taken, (std::vector<int64_t>{0, 1, 0, 1}));
}

}  // namespace
