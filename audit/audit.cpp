// The continuous audit of agent_level. Each step reads the next few stored summaries, then
// every event document of those agents (one find per event table, for all of them), makes
// each summary again as the start-up rebuild would (the passes' classification, the
// counting of a first sighting, the combination with the zero record) and compares. An
// agent whose events the passes have not all taken in yet waits for the next round.
#include "audit/audit.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent_info.h"
#include "agent_level/agent_record.h"
#include "agent_level/agent_risk.h"
#include "agent_level/refresh.h"
#include "compare/cmp_pass.h"
#include "compare/event.h"
#include "compare/pass_query.h"
#include "compare/pending.h"
#include "compare/table_catalogue.h"
#include "config/config.h"
#include "config/grace.h"
#include "config/progress.h"
#include "config/timing.h"
#include "db/dbconn.h"
#include "db/owners.h"
#include "platform/log.h"

audit_figures g_audit_figures;

namespace {

// After a step that took T, this many times T pass before the next one: the audit's share
// of the daemon's time stays at a tenth or less.
constexpr double kWaitFactor = 9.0;
// Agents whose difference has been named, each with the document it was named for.
constexpr size_t kNamedAgents = 100000;
// Event documents per reply: a few agents' histories come in one or a few round trips.
constexpr int32_t kReplyDocuments = 10000;

// The event tables, in the order the passes read them.
constexpr int32_t kEventTables[] = {
    TABLE_VIRUS_FILE_LOG,    TABLE_ANTI_BFA_LOG,  TABLE_WEBSHELL_LOG, TABLE_DOMAIN_LOG,
    TABLE_NOFILE_ATTACK_LOG, TABLE_LEAK_INFO_LOG, TABLE_INCIDENT_MSG};

// The tables whose documents a write pass counts into the event total: all but leaks.
bool in_event_total(int32_t table) {
  return table != TABLE_LEAK_INFO_LOG;
}

// Tables whose event id is not the document's own id, so that two documents can be one
// event: a leak's kb on its agent, an incident's id.
bool ids_repeat(int32_t table) {
  return table == TABLE_LEAK_INFO_LOG || table == TABLE_INCIDENT_MSG;
}

std::string s_last_id;  // the walk's position: the last _id read; empty: from the start
audit_pace s_pace;
bool s_called = false;
std::chrono::steady_clock::time_point s_last_call;
// Agent id -> digest of the stored document whose difference was named.
std::unordered_map<std::string, std::string> s_named;

// One agent of a step.
struct audited {
  std::string id;
  agent_risk_info stored;
  int64_t written_at = 0;  // col_update_time of the stored document
  std::string digest;      // of the stored document
  agent_host_info host;
  bool skipped = false;    // not compared this round
  agent_risk_info record;  // the change record its events give, as in the rebuild
  int64_t documents = 0;   // its documents in the event-total tables
};

using agent_index = std::unordered_map<std::string_view, audited*>;

// A document of a table whose ids repeat, counted once the table is read, in the passes'
// order: what a later document of the same event does depends on the earlier ones.
struct sighting {
  doc_key key;
  event_info event;
  audited* agent;
};

// While documents are classified again only levels 0 and 1 pass: the passes have named
// what is wrong with them, and classification's lines would come back with every audit.
class quiet_log {
 public:
  quiet_log() : saved_(s_log_level) {
    if (s_log_level > 1) s_log_level = 1;
  }
  ~quiet_log() { s_log_level = saved_; }
  quiet_log(const quiet_log&) = delete;
  quiet_log& operator=(const quiet_log&) = delete;

 private:
  int saved_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// False, logged, when the cursor ended on an error.
bool cursor_ok(mongoc_cursor_t* cursor, const char* name) {
  bson_error_t error;
  if (!mongoc_cursor_error(cursor, &error)) return true;
  KLOG(2, "audit: query %s error:%s", name, error.message);
  return false;
}

// Reads the next `wanted` agent_level documents after the walk's position, in _id order,
// into `agents` (those that can be read); `returned` and `last_id` say how far it got.
bool read_stored(int64_t wanted, std::vector<audited>& agents, int64_t& returned,
                 std::string& last_id) {
  const char* name = get_table_name(TABLE_AGENT_LEVEL);
  bson_owner filter(dbbase::new_document());
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  // Agent ids are strings: from the start, every string.
  if (s_last_id.empty()) {
    BSON_APPEND_UTF8(&range, "$gte", "");
  } else {
    bson_append_utf8(&range, "$gt", 3, s_last_id.data(), static_cast<int>(s_last_id.size()));
  }
  bson_append_document_end(filter.get(), &range);
  bson_owner opts(dbbase::new_document());
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", wanted);
  // One reply that shows the end of the results: no getMore follows.
  BSON_APPEND_INT32(opts.get(), "batchSize", static_cast<int32_t>(wanted + 1));

  cursor_owner cursor;
  if (!db_conn.query(name, filter.get(), opts.get(), cursor.address())) return false;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    std::string_view id;
    if (!stored_agent_id(document, id)) continue;
    ++returned;
    last_id.assign(id);
    // A document that cannot be read is the write pass's to name.
    audited agent;
    unreadable why = unreadable::none;
    if (read_stored_fields(document, agent.stored, why) != origin_read::found) continue;
    agent.id = last_id;
    dbconn::get_int64(document, "col_update_time", &agent.written_at);
    agent.digest = dbconn::sha1_hex(
        std::string(reinterpret_cast<const char*>(bson_get_data(document)), document->len));
    agents.push_back(std::move(agent));
  }
  return cursor_ok(cursor.get(), name);
}

// Not compared this round: an agent with a change waiting in memory (its stored document
// is behind until the write pass writes it), or whose registry look-up failed, or that the
// registry does not know (the passes count nothing of it).
void skip_unready(std::vector<audited>& agents) {
  for (audited& agent : agents) {
    agent_host_info* info = nullptr;
    if (g_agent_risk_map.count(agent.id) != 0 || g_agent_info_cache == nullptr ||
        !g_agent_info_cache->get_agent_info(agent.id, &info) || info == nullptr) {
      agent.skipped = true;
      continue;
    }
    agent.host = *info;
  }
}

// Appends {field: {"$in": [ids of `agents`]}}.
void append_agent_ids(bson_t* parent, const char* field, const std::vector<audited*>& agents) {
  bson_t in, ids;
  BSON_APPEND_DOCUMENT_BEGIN(parent, field, &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
  char buffer[16];
  for (size_t i = 0; i < agents.size(); ++i) {
    const char* key = nullptr;
    const size_t length =
        bson_uint32_to_string(static_cast<uint32_t>(i), &key, buffer, sizeof(buffer));
    bson_append_utf8(&ids, key, static_cast<int>(length), agents[i]->id.data(),
                     static_cast<int>(agents[i]->id.size()));
  }
  bson_append_array_end(&in, &ids);
  bson_append_document_end(parent, &in);
}

// Whether the incidents pass reads the document: "merged" is false (or an array holding
// false, which the server's equality matches too).
bool merged_false(const bson_t* document) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, "merged")) return false;
  if (BSON_ITER_HOLDS_BOOL(&iter)) return !bson_iter_bool(&iter);
  bson_iter_t element;
  if (!BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &element)) return false;
  while (bson_iter_next(&element)) {
    if (BSON_ITER_HOLDS_BOOL(&element) && !bson_iter_bool(&element)) return true;
  }
  return false;
}

// The audited agents a document names: its agent_id, or each agent of an array once.
void named_agents(const bson_t* document, const agent_index& index, std::vector<audited*>& named) {
  named.clear();
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, "agent_id")) return;
  auto name = [&](const bson_iter_t* value) {
    if (!BSON_ITER_HOLDS_UTF8(value)) return;
    uint32_t length = 0;
    const char* text = bson_iter_utf8(value, &length);
    auto found = index.find(std::string_view(text, length));
    if (found != index.end() &&
        std::find(named.begin(), named.end(), found->second) == named.end()) {
      named.push_back(found->second);
    }
  };
  bson_iter_t element;
  if (BSON_ITER_HOLDS_ARRAY(&iter) && bson_iter_recurse(&iter, &element)) {
    while (bson_iter_next(&element)) name(&element);
  } else {
    name(&iter);
  }
}

// What the passes over one table read and have taken in: its progress key and the floor
// from which its next pass reads again.
struct taken_in {
  const pass_table* table;
  doc_key key;
  const grace_window* window;

  explicit taken_in(int32_t type) : table(find_pass_table(type)), window(&pass_grace_window(type)) {
    get_last_key(type, key.time, key.id, &key.id_type);
  }
  // The passes ask for a range of times: a document without a time that is a number at or
  // above 0 is never read.
  bool reads(const bson_t* document) const {
    bson_iter_t time;
    return bson_iter_init_find(&time, document, table->time_field) &&
           BSON_ITER_HOLDS_NUMBER(&time) && bson_iter_as_int64(&time) >= 0;
  }
  // A document after the key, or at or after the floor, may still be taken in.
  bool maybe_not(const doc_key& document) const {
    return doc_key_less(key, document) || (window->has_floor() && document.time >= window->floor());
  }
};

void count_sighting(int32_t table, const event_info& event, agent_risk_info& record) {
  if (record.last_risk_time < event.event_time) record.last_risk_time = event.event_time;
  count_new_event(table, event, event_unhandled(table, event.state), record);
}

// Counts the documents of one event id in the passes' order, as the pending queue would:
// the first sighting counts, a later one moves or takes back what the event counted with.
void count_in_order(int32_t table, std::vector<sighting>& sightings) {
  std::stable_sort(sightings.begin(), sightings.end(),
                   [](const sighting& a, const sighting& b) { return doc_key_less(a.key, b.key); });
  std::unordered_map<std::string, pending_info> pending;
  for (const sighting& seen : sightings) {
    const event_info& event = seen.event;
    agent_risk_info& record = seen.agent->record;
    const bool unhandled = event_unhandled(table, event.state);
    auto it = pending.find(event.log_id);
    if (it == pending.end()) {
      count_sighting(table, event, record);
      if (unhandled)
        pending.emplace(event.log_id, pending_info{event.virus_type, event.risk_level});
      continue;
    }
    if (record.last_risk_time < event.event_time) record.last_risk_time = event.event_time;
    recount_pending_event(table, event, unhandled, it->second, record);
    if (unhandled) {
      it->second = pending_info{event.virus_type, event.risk_level};
    } else {
      pending.erase(it);
    }
  }
}

// Reads the documents of one event table that name any of `agents` (one find) and counts
// each as the passes would. False when the find failed.
bool read_events(int32_t table, const std::vector<audited*>& agents, const agent_index& index) {
  const char* name = get_table_name(table);
  bson_owner filter(dbbase::new_document());
  append_agent_ids(filter.get(), "agent_id", agents);
  // Neither the passes nor the event total take a domain document without found_source.
  if (table == TABLE_DOMAIN_LOG) {
    bson_t exists;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "found_source", &exists);
    BSON_APPEND_BOOL(&exists, "$exists", true);
    bson_append_document_end(filter.get(), &exists);
  }
  bson_owner opts(dbbase::new_document());
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  append_classified_fields(&projection);
  // Merged incidents count in the event total, but the passes never read them.
  if (table == TABLE_INCIDENT_MSG) BSON_APPEND_INT64(&projection, "merged", 1);
  bson_append_document_end(opts.get(), &projection);
  BSON_APPEND_INT32(opts.get(), "batchSize", kReplyDocuments);

  cursor_owner cursor;
  if (!db_conn.query(name, filter.get(), opts.get(), cursor.address())) return false;
  const taken_in passes(table);
  std::vector<audited*> named;
  std::vector<sighting> sightings;
  event_info event;
  {
    quiet_log quiet;
    const bson_t* document = nullptr;
    while (mongoc_cursor_next(cursor.get(), &document)) {
      named_agents(document, index, named);
      if (named.empty()) continue;
      if (in_event_total(table)) {
        for (audited* agent : named) ++agent->documents;
      }
      if (table == TABLE_INCIDENT_MSG && !merged_false(document)) continue;
      if (!passes.reads(document)) continue;
      doc_key key;
      if (pass_document_key(table, document, key) && passes.maybe_not(key)) {
        for (audited* agent : named) agent->skipped = true;
        continue;
      }
      if (!get_event_info(table, document, event)) continue;
      auto found = index.find(event.agent_id);
      if (found == index.end() || found->second->skipped) continue;
      audited& agent = *found->second;
      if (table == TABLE_INCIDENT_MSG && !incidents_counted(agent.host)) continue;
      if (!check_event_info(event)) continue;
      if (ids_repeat(table)) {
        sightings.push_back(sighting{key, event, &agent});
      } else {
        count_sighting(table, event, agent.record);
      }
    }
    count_in_order(table, sightings);
  }
  return cursor_ok(cursor.get(), name);
}

// Compares an agent's stored summary with the one its events give; true when they differ.
// The difference is named once per stored document.
bool compare(audited& agent, int64_t now) {
  agent_risk_info summary;
  {
    quiet_log quiet;
    bool changed = false;
    combine(agent_risk_info{}, agent.record, summary, changed);
  }
  // The rebuild stores the total it counted; every later write pass the documents of the
  // six event-total tables, and stamps a later second.
  const int64_t total = agent.written_at > g_rebuild_time ? agent.documents : summary.total_events;
  const agent_risk_info expected = as_stored(summary, total);
  ++g_audit_figures.checked;
  if (expected == agent.stored) {
    if (!s_named.empty()) s_named.erase(agent.id);
    return false;
  }
  ++g_audit_figures.differing;
  g_audit_figures.last_difference_time = now;
  auto named = s_named.find(agent.id);
  if (named != s_named.end()) {
    if (named->second == agent.digest) return true;
    named->second = agent.digest;
  } else if (s_named.size() < kNamedAgents) {
    s_named.emplace(agent.id, agent.digest);
  }
  KLOG(2, "audit: agent_level of agent %.200s differs from its events: %s", agent.id.c_str(),
       summary_differences(agent.stored, expected).c_str());
  return true;
}

}  // namespace

void audit_pace::advance(int64_t agents_per_hour, double elapsed_seconds) {
  if (agents_per_hour <= 0) {
    budget_ = 0;
    wait_ = 0;
    return;
  }
  budget_ = std::min(budget_ + static_cast<double>(agents_per_hour) * elapsed_seconds / 3600.0,
                     static_cast<double>(kAuditStepAgents));
  wait_ = std::max(0.0, wait_ - elapsed_seconds);
}

int64_t audit_pace::take() {
  if (wait_ > 0) return 0;
  const int64_t agents = static_cast<int64_t>(budget_);
  budget_ -= static_cast<double>(agents);
  return agents;
}

void audit_pace::stepped(double seconds) {
  wait_ = kWaitFactor * seconds;
}

void audit_cycle() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = s_called ? std::chrono::duration<double>(now - s_last_call).count() : 0.0;
  s_called = true;
  s_last_call = now;
  s_pace.advance(g_update_settings.audit_agents_per_hour, elapsed);
  const int64_t agents = s_pace.take();
  if (agents == 0) return;
  audit_step(agents);
  s_pace.stepped(seconds_since(now));
}

bool audit_step(int64_t wanted) {
  if (wanted <= 0) return true;
  std::vector<audited> agents;
  int64_t returned = 0;
  std::string last_id;
  if (!read_stored(wanted, agents, returned, last_id)) return false;
  skip_unready(agents);

  std::vector<audited*> candidates;
  agent_index index;
  for (audited& agent : agents) {
    if (agent.skipped) continue;
    candidates.push_back(&agent);
    index.emplace(agent.id, &agent);
  }
  if (!candidates.empty()) {
    for (int32_t table : kEventTables) {
      if (cycle_stop_requested()) return false;
      if (!read_events(table, candidates, index)) return false;
    }
  }

  const int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t checked = 0;
  int64_t differing = 0;
  for (audited* agent : candidates) {
    if (agent->skipped) continue;
    ++checked;
    if (compare(*agent, now)) ++differing;
  }
  // The walk goes on after the last document read, and from the start after the last one.
  if (returned < wanted) {
    s_last_id.clear();
  } else {
    s_last_id = last_id;
  }
  KLOG(4, "audit: %ld agent_level documents read, %ld agents checked, %ld differ",
       static_cast<long>(returned), static_cast<long>(checked), static_cast<long>(differing));
  return true;
}

void audit_reset() {
  s_last_id.clear();
  s_pace = audit_pace{};
  s_called = false;
  s_named.clear();
  g_audit_figures = audit_figures{};
}
