// The agent_level write pass: every accumulated change in g_agent_risk_map is added to the
// agent's stored summary and written. After the rebuild the pass works in batches of
// agents: one read of their stored summaries, the counts of each event-total table in the
// form measured cheapest on this server, then one ordered run of updates and inserts, so
// that its cost grows with the batches and not with the agents. During the rebuild every changed
// agent is inserted in bulk.
#include "agent_level/agent_risk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "compare/table_catalogue.h"
#include "config/timing.h"
#include "db/bulk.h"
#include "db/dbconn.h"
#include "db/owners.h"
#include "platform/log.h"
#include "agent_level/agent_record.h"
#include "agent_level/count_plan.h"

namespace {

constexpr size_t kInsertBatch = 10000;
// One batch of the steady pass: at most this many agents, and this many bytes of their ids,
// so that every command listing them stays far below the server's 16 MiB limit.
constexpr size_t kBatchAgents = 10000;
constexpr size_t kBatchIdBytes = 2 * 1024 * 1024;

// The tables whose documents make up an agent's event total, in query order.
constexpr int32_t kEventTotalTables[] = {TABLE_VIRUS_FILE_LOG, TABLE_ANTI_BFA_LOG,
                                         TABLE_WEBSHELL_LOG,   TABLE_NOFILE_ATTACK_LOG,
                                         TABLE_INCIDENT_MSG,   TABLE_DOMAIN_LOG};
constexpr size_t kEventTables = std::size(kEventTotalTables);
// The server's code for a command stopped at its maxTimeMS.
constexpr uint32_t kMaxTimeExpired = 50;
// Groups in one reply to a whole-table count: some servers set room aside for as many as
// they are asked for.
constexpr int32_t kGroupReplyBatch = 100000;

// A write whose outcome is unknown (its reply was lost, or the server's report of the
// failed command does not tell): the summary it meant to store, as a pass reads it back,
// and the change it carried. The next read of the agent's document settles it.
struct unconfirmed_write {
  agent_risk_info written;
  agent_risk_info change;
};
std::unordered_map<std::string, unconfirmed_write> s_unconfirmed;

// What the running pass did, for the metrics file: agents written, and whether it stopped on
// a failure (a stop request is none).
int64_t s_pass_written = 0;
bool s_pass_failed = false;

// Agents whose broken stored document has been named, with a digest of that document: it
// is named again only once it has changed.
std::unordered_map<std::string, std::string> s_named_broken;

using batch_entries = std::map<std::string, agent_risk_info>;

// The documents of one rebuild bulk insert: exactly 10000 slots, each with the batch-map
// entry of its agent and the summary it stores, kept for the process's life (one thread,
// and the pass never runs inside itself).
struct insert_batch {
  bson_t* slots[kInsertBatch];
  batch_entries::iterator entries[kInsertBatch];
  agent_risk_info written[kInsertBatch];
  int32_t codes[kInsertBatch];
  size_t used = 0;

  bool full() const { return used == kInsertBatch; }
  bool empty() const { return used == 0; }
  void add(bson_t* document, batch_entries::iterator entry, const agent_risk_info& stored) {
    slots[used] = document;
    written[used] = stored;
    entries[used++] = entry;
  }
  // One unordered insert. After a partial failure the entries whose documents were
  // written leave `map`, so that only the rejected ones go back to g_agent_risk_map:
  // returning a written agent's change would add it a second time. When the reply names
  // no document, any of them may have been written: the next read settles each.
  bool insert(const char* name, batch_entries& map) {
    bson_t reply;
    const bool ok = db_conn.insert_many(name, const_cast<const bson_t**>(slots), used, &reply);
    if (ok) s_pass_written += static_cast<int64_t>(used);
    if (!ok) {
      s_pass_failed = true;
      if (dbbase::write_error_codes(&reply, codes, used) > 0) {
        for (size_t i = 0; i < used; ++i) {
          if (codes[i] != 0) continue;
          map.erase(entries[i]);
          ++s_pass_written;
        }
      } else {
        for (size_t i = 0; i < used; ++i) {
          s_unconfirmed[entries[i]->first] = unconfirmed_write{written[i], entries[i]->second};
        }
      }
    }
    bson_destroy(&reply);
    return ok;
  }
  void clear() {
    for (size_t i = 0; i < used; ++i) bson_destroy(slots[i]);
    used = 0;
  }
};

insert_batch s_batch;

// The first full rebuild: no stored document is read, every changed agent is inserted in
// unordered bulk inserts of 10000 and its total is the accumulated one.
void flush_rebuild() {
  const char* name = get_table_name(TABLE_AGENT_LEVEL);
  insert_batch& batch = s_batch;
  batch_entries batch_map;
  bool stopped = false;
  bool sent = false;  // a stop request is served between two inserts

  for (auto it = g_agent_risk_map.begin(); it != g_agent_risk_map.end();) {
    agent_risk_info summary;
    bool changed = false;
    combine(agent_risk_info{}, it->second, summary, changed);
    if (!changed) {
      it = g_agent_risk_map.erase(it);
      continue;
    }
    if (batch.full()) {
      if (sent && cycle_stop_requested()) {
        stopped = true;
        break;
      }
      sent = true;
      if (!batch.insert(name, batch_map)) {
        KLOG(2, "inserts %s failed", name);
        stopped = true;
        break;
      }
      batch.clear();
      batch_map.clear();
    }
    const int64_t total = summary.total_events;
    bson_t* document = dbbase::new_document();
    build_agent_level_insert(document, it->first, summary, total,
                             static_cast<int64_t>(time(nullptr)));
    auto node = g_agent_risk_map.extract(it++);
    batch.add(document, batch_map.emplace(std::move(node.key()), node.mapped()).first,
              as_stored(summary, total));
  }

  bool written = batch.empty();
  if (!stopped && !batch.empty() && !(sent && cycle_stop_requested())) {
    written = batch.insert(name, batch_map);
    if (!written) KLOG(2, "inserts %s failed", name);
  }
  if (!written) restore_agent_risk_batch(batch_map);
  batch.clear();
  batch_map.clear();
}

using risk_map = std::unordered_map<std::string, agent_risk_info>;

// One agent of a steady batch, from the read of its stored document to its write.
struct batch_agent {
  explicit batch_agent(risk_map::iterator it) : entry(it) {}

  risk_map::iterator entry;
  origin_read read = origin_read::absent;
  unreadable why = unreadable::none;
  agent_risk_info stored{};
  std::string digest;  // of a broken stored document
  agent_risk_info summary{};
  bool update = false;  // a stored document is updated; otherwise one is inserted
  bool consumed = false;
  std::array<int64_t, kEventTables> counts{};
  std::array<bool, kEventTables> count_failed{};  // that table's command failed
  int64_t total = 0;

  const std::string& id() const { return entry->first; }
};

using agent_list = std::vector<batch_agent*>;

// Appends {key: [ids of `agents`]}.
void append_ids(bson_t* parent, const char* key, const agent_list& agents) {
  bson_t array;
  bson_append_array_begin(parent, key, static_cast<int>(std::strlen(key)), &array);
  char buffer[16];
  for (size_t i = 0; i < agents.size(); ++i) {
    const char* index = nullptr;
    const size_t length =
        bson_uint32_to_string(static_cast<uint32_t>(i), &index, buffer, sizeof(buffer));
    const std::string& id = agents[i]->id();
    bson_append_utf8(&array, index, static_cast<int>(length), id.data(),
                     static_cast<int>(id.size()));
  }
  bson_append_array_end(parent, &array);
}

// A cursor batch that holds every answer about `agents` and one more, so that the server
// sees the end of the results in its first reply and no getMore follows.
int32_t reply_batch(const agent_list& agents) {
  return static_cast<int32_t>(agents.size() + 1);
}

std::unordered_map<std::string_view, batch_agent*> index_by_id(const agent_list& agents) {
  std::unordered_map<std::string_view, batch_agent*> index;
  index.reserve(agents.size());
  for (batch_agent* agent : agents) index.emplace(agent->id(), agent);
  return index;
}

// Reads the stored documents of `agents` in one find (one or two round trips). An agent
// whose document is not returned has none. False when the database did not answer.
bool read_stored_batch(const agent_list& agents) {
  const char* name = get_table_name(TABLE_AGENT_LEVEL);
  auto index = index_by_id(agents);
  for (batch_agent* agent : agents) {
    agent->read = origin_read::absent;
    agent->why = unreadable::none;
    agent->stored = agent_risk_info{};
    agent->digest.clear();
  }
  bson_owner filter(dbbase::new_document());
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &in);
  append_ids(&in, "$in", agents);
  bson_append_document_end(filter.get(), &in);
  bson_owner opts(dbbase::new_document());
  BSON_APPEND_INT32(opts.get(), "batchSize", reply_batch(agents));

  cursor_owner cursor;
  if (!db_conn.query(name, filter.get(), opts.get(), cursor.address())) return false;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    std::string_view id;
    if (!stored_agent_id(document, id)) continue;
    auto found = index.find(id);
    if (found == index.end()) continue;
    batch_agent& agent = *found->second;
    agent.read = read_stored_fields(document, agent.stored, agent.why);
    if (agent.read == origin_read::incomplete) {
      agent.digest = dbconn::sha1_hex(
          std::string(reinterpret_cast<const char*>(bson_get_data(document)), document->len));
    }
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    KLOG(2, "query %s error:%s", name, error.message);
    return false;
  }
  return true;
}

// A broken stored document is named once: again only when it has changed (or after a
// restart). Its agent is stepped over and its change waits.
void name_broken(const batch_agent& agent) {
  auto [named, fresh] = s_named_broken.try_emplace(agent.id(), agent.digest);
  if (!fresh && named->second == agent.digest) return;
  named->second = agent.digest;
  log_unreadable(agent.why, agent.id());
  KLOG(2, "get_agent_origin_info failed agent_id is %s ", agent.id().c_str());
  KLOG(2, "get agent last risk info  failed");
  KLOG(2, "get_agent_risk_doc failed,agent_id is %s", agent.id().c_str());
}

// Settles an earlier write of unknown outcome against the document just read: when it
// holds exactly what that write meant to store, the write happened and its change leaves
// the entry; otherwise it did not and the entry is written as it is.
void settle_unconfirmed(batch_agent& agent) {
  if (s_unconfirmed.empty()) return;
  auto earlier = s_unconfirmed.find(agent.id());
  if (earlier == s_unconfirmed.end()) return;
  if (agent.read == origin_read::found && agent.stored == earlier->second.written) {
    take_out(agent.entry->second, earlier->second.change);
  }
  s_unconfirmed.erase(earlier);
}

// How each event-total table is counted, measured on this server, and what the running
// pass has spent counting it.
count_plan s_count_plans[kEventTables];
double s_count_ms[kEventTables] = {};

enum class count_outcome { counted, failed, given_up };

// Counts the documents of one event-total table for `agents`, the agents one command
// counts, into their counts[slot]: by an $in of exactly these agents, or by one $group over
// the whole table of which only their groups are kept. A document whose agent_id is an array
// counts once for every one of these agents it holds, as a count by agent_id would; an agent
// of the array that this command does not count is counted by its own command. After a
// failure (or a probe given up at its limit) the agents' counts are 0.
count_outcome run_count(size_t slot, const agent_list& agents, const count_command& command) {
  const int32_t table = kEventTotalTables[slot];
  const char* name = get_table_name(table);
  for (batch_agent* agent : agents) agent->counts[slot] = 0;
  mongoc_collection_t* handle = db_conn.get_collection(name);
  if (handle == nullptr) return count_outcome::failed;
  const auto index = index_by_id(agents);

  bson_owner pipeline(dbbase::new_document());
  bson_t stages, stage, match, in, group, sum;
  BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
  const bool matched = !command.whole_table || table == TABLE_DOMAIN_LOG;
  if (matched) {
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
    if (!command.whole_table) {
      BSON_APPEND_DOCUMENT_BEGIN(&match, "agent_id", &in);
      append_ids(&in, "$in", agents);
      bson_append_document_end(&match, &in);
    }
    if (table == TABLE_DOMAIN_LOG) {
      bson_t exists;
      BSON_APPEND_DOCUMENT_BEGIN(&match, "found_source", &exists);
      BSON_APPEND_BOOL(&exists, "$exists", true);
      bson_append_document_end(&match, &exists);
    }
    bson_append_document_end(&stage, &match);
    bson_append_document_end(&stages, &stage);
  }
  BSON_APPEND_DOCUMENT_BEGIN(&stages, matched ? "1" : "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
  BSON_APPEND_UTF8(&group, "_id", "$agent_id");
  BSON_APPEND_DOCUMENT_BEGIN(&group, "n", &sum);
  BSON_APPEND_INT32(&sum, "$sum", 1);
  bson_append_document_end(&group, &sum);
  bson_append_document_end(&stage, &group);
  bson_append_document_end(&stages, &stage);
  bson_append_array_end(pipeline.get(), &stages);
  bson_owner opts(dbbase::new_document());
  // A group over the table answers for every agent it holds, a few dozen bytes each.
  BSON_APPEND_INT32(opts.get(), "batchSize",
                    command.whole_table ? kGroupReplyBatch : reply_batch(agents));
  if (command.limit_ms > 0) BSON_APPEND_INT64(opts.get(), "maxTimeMS", command.limit_ms);

  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(handle, MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr);
  const bson_t* group_document = nullptr;
  std::vector<batch_agent*> seen;
  while (mongoc_cursor_next(cursor, &group_document)) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, group_document, "n")) continue;
    const int64_t n = bson_iter_as_int64(&iter);
    if (!bson_iter_init_find(&iter, group_document, "_id")) continue;
    if (BSON_ITER_HOLDS_UTF8(&iter)) {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      auto found = index.find(std::string_view(text, length));
      if (found != index.end()) found->second->counts[slot] += n;
      continue;
    }
    // An array of ids: once for each of these agents it holds.
    bson_iter_t element;
    if (!BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &element)) continue;
    seen.clear();
    while (bson_iter_next(&element)) {
      if (!BSON_ITER_HOLDS_UTF8(&element)) continue;
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&element, &length);
      auto found = index.find(std::string_view(text, length));
      if (found == index.end() ||
          std::find(seen.begin(), seen.end(), found->second) != seen.end()) {
        continue;
      }
      seen.push_back(found->second);
      found->second->counts[slot] += n;
    }
  }
  bson_error_t error;
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  if (!failed) return count_outcome::counted;
  for (batch_agent* agent : agents) agent->counts[slot] = 0;
  if (command.limit_ms > 0 && error.code == kMaxTimeExpired) {
    KLOG(4, "event totals of %s: a trial count of %zu agents given up after %ld ms", name,
         agents.size(), static_cast<long>(command.limit_ms));
    return count_outcome::given_up;
  }
  KLOG(2, "Fail to count, error: %s, nret = %ld", error.message, -1L);
  return count_outcome::failed;
}

// The counts of one event-total table for `agents`, in the commands its plan gives. A
// failed command counts 0 for its agents and the others go on; a probe given up is made
// good by counting the whole batch in the chosen form. False when a stop request came
// before a command.
bool count_table(size_t slot, const agent_list& agents) {
  count_plan& plan = s_count_plans[slot];
  std::vector<count_command> commands = plan.plan(agents.size());
  size_t next = 0;
  while (next < commands.size()) {
    if (cycle_stop_requested()) return false;
    const count_command command = commands[next];
    const agent_list counted(
        agents.begin() + static_cast<ptrdiff_t>(command.first),
        agents.begin() + static_cast<ptrdiff_t>(command.first + command.agents));
    const auto started = std::chrono::steady_clock::now();
    const count_outcome outcome = run_count(slot, counted, command);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    s_count_ms[slot] += ms;
    if (outcome == count_outcome::failed) {
      for (batch_agent* agent : counted) agent->count_failed[slot] = true;
    } else {
      plan.learn(command, ms, outcome == count_outcome::given_up);
    }
    if (outcome == count_outcome::given_up) {
      // Only a probe has a limit, and it comes first: nothing else was counted yet.
      commands = plan.chosen(agents.size());
      next = 0;
      continue;
    }
    ++next;
  }
  std::string change;
  if (plan.take_change(change)) {
    KLOG(3, "event totals of %s %s", get_table_name(kEventTotalTables[slot]), change.c_str());
  }
  return true;
}

// The event totals of `agents`: each event-total table counted in its own plan's commands.
// False when a stop request came before one.
bool count_batch_events(const agent_list& agents) {
  for (batch_agent* agent : agents) {
    agent->counts.fill(0);
    agent->count_failed.fill(false);
  }
  for (size_t slot = 0; slot < kEventTables; ++slot) {
    if (!count_table(slot, agents)) return false;
  }
  // Reported per agent, in table order, as the totals are summed.
  for (batch_agent* agent : agents) {
    agent->total = 0;
    for (size_t slot = 0; slot < kEventTables; ++slot) {
      const char* name = get_table_name(kEventTotalTables[slot]);
      if (agent->count_failed[slot]) {
        KLOG(2, "query %s about agent %s count failed, set count 0 ", name, agent->id().c_str());
      }
      KLOG(4, "query %s about agent %s count is %ld", name, agent->id().c_str(),
           static_cast<long>(agent->counts[slot]));
      agent->total += agent->counts[slot];
    }
  }
  return true;
}

void consume(batch_agent& agent) {
  g_agent_risk_map.erase(agent.entry);
  agent.consumed = true;
}

// After a command that the server answered with a failure, the writes it left unknown are
// read back at once: the server has finished with them, so what is stored tells which
// happened. Those stay settled; the others are written again by the next pass.
void confirm_now(const agent_list& unknown) {
  if (!read_stored_batch(unknown)) return;  // the next pass settles them
  for (batch_agent* agent : unknown) {
    auto earlier = s_unconfirmed.find(agent->id());
    if (earlier == s_unconfirmed.end() || agent->read == origin_read::incomplete) continue;
    const bool happened =
        agent->read == origin_read::found && agent->stored == earlier->second.written;
    s_unconfirmed.erase(earlier);
    if (happened) {
      consume(*agent);
      ++s_pass_written;
    }
  }
}

// Update commands are sized to take about 2 s at most, so that a stop request, served
// between two commands, never waits much longer: on a server where every update scans its
// collection a command of 50 can take far longer than that. The estimate of one update's
// cost carries over from command to command; the process's first command is a probe.
constexpr int64_t kUpdateCommandTargetMs = 2000;
size_t s_updates_per_command = 10;

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void learn_update_cost(size_t statements, int64_t elapsed_ms) {
  const int64_t fitting =
      kUpdateCommandTargetMs * static_cast<int64_t>(statements) / std::max<int64_t>(elapsed_ms, 1);
  s_updates_per_command = static_cast<size_t>(
      std::clamp<int64_t>(fitting, 1, static_cast<int64_t>(ordered_writes::updates_per_command())));
}

// Agents whose write the server refused for good: when, and why. Their change waits and
// is tried again once a minute, so that one refused document never holds up the others.
struct refusal {
  std::chrono::steady_clock::time_point at;
  std::string reason;
};
std::unordered_map<std::string, refusal> s_refused;
constexpr auto kRefusedRetry = std::chrono::seconds(60);

bool refused_recently(const std::string& agent_id) {
  if (s_refused.empty()) return false;
  auto it = s_refused.find(agent_id);
  return it != s_refused.end() && std::chrono::steady_clock::now() - it->second.at < kRefusedRetry;
}

// Notes a refused write; named at level 1 when it is new or the reason has changed.
void note_refused(const std::string& agent_id, const std::string& reason) {
  auto [it, fresh] = s_refused.try_emplace(agent_id);
  it->second.at = std::chrono::steady_clock::now();
  if (!fresh && it->second.reason == reason) return;
  it->second.reason = reason;
  KLOG(1, "agent_level document of agent %.200s refused by the server (%s): its change waits",
       agent_id.c_str(), reason.c_str());
}

// What one command of writes came to.
enum class sent { all, stop, refused };

// Sends the writes order[begin, end) (updates or inserts, not both) as one command. The
// written agents' entries are consumed; an entry whose write did not happen stays as it
// is; one whose outcome is unknown stays and is settled by the next read. On `refused`,
// `resume` is where the writes go on: after the write the server refused for good.
sent send_writes(const agent_list& order, size_t begin, size_t end, int64_t now, size_t& resume) {
  const char* name = get_table_name(TABLE_AGENT_LEVEL);
  const bool updates = order[begin]->update;
  ordered_writes queue(name);
  for (size_t i = begin; i < end; ++i) {
    const batch_agent& agent = *order[i];
    if (updates) {
      bson_t selector;
      bson_init(&selector);
      append_agent_id(&selector, agent.id());
      bson_t update;
      bson_init(&update);
      build_agent_level_update(&update, agent.summary, agent.total, now);
      queue.update_one_unchecked(&selector, &update);
      bson_destroy(&update);
      bson_destroy(&selector);
    } else {
      bson_t* document = dbbase::new_document();
      build_agent_level_insert(document, agent.id(), agent.summary, agent.total, now);
      queue.insert_adopt(document);
    }
  }

  const int64_t started = monotonic_ms();
  const write_outcome outcome = queue.execute(cycle_stop_requested);
  if (updates && outcome.ok) learn_update_cost(end - begin, monotonic_ms() - started);
  const size_t applied = begin + outcome.applied;
  for (size_t i = begin; i < applied; ++i) {
    if (!s_refused.empty()) s_refused.erase(order[i]->id());  // before consume() ends the id
    consume(*order[i]);
  }
  s_pass_written += static_cast<int64_t>(outcome.applied);
  agent_list unknown(order.begin() + static_cast<ptrdiff_t>(applied),
                     order.begin() + static_cast<ptrdiff_t>(applied + outcome.unknown));
  for (batch_agent* agent : unknown) {
    s_unconfirmed[agent->id()] =
        unconfirmed_write{as_stored(agent->summary, agent->total), agent->entry->second};
  }
  if (outcome.ok) return sent::all;
  if (outcome.stopped) return sent::stop;
  s_pass_failed = true;

  if (!unknown.empty() && outcome.failure == db_failure::rejected) confirm_now(unknown);
  // The failing write: the first one left unwritten.
  size_t failed = applied < end ? applied : end;
  for (size_t i = applied; i < applied + unknown.size(); ++i) {
    if (!order[i]->consumed) {
      failed = i;
      break;
    }
  }
  const batch_agent* failing = failed < end ? order[failed] : nullptr;
  if (updates) {
    KLOG(2, "update %s %s failed ", name, failing != nullptr ? failing->id().c_str() : "");
  } else {
    KLOG(2, "inserts %s failed", name);
  }
  if (outcome.failure != db_failure::rejected || failing == nullptr) return sent::stop;
  // Refused for good: that agent waits, the writes after it go on in this pass.
  note_refused(failing->id(), outcome.message);
  resume = failed + 1;
  return sent::refused;
}

// Sends the batch's updates and then its inserts, in order. A write the server refuses for
// good is stepped over; the pass stops at the first one that fails for a reason that may
// pass. Updates go first: on some servers an update costs a scan of the collection, which
// the inserts would grow. False when the pass is to stop.
bool write_batch(const agent_list& writes) {
  agent_list order;
  order.reserve(writes.size());
  for (batch_agent* agent : writes) {
    if (agent->update) order.push_back(agent);
  }
  const size_t updates = order.size();
  for (batch_agent* agent : writes) {
    if (!agent->update) order.push_back(agent);
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  size_t begin = 0;
  while (begin < order.size()) {
    // Writes settled by a read-back after a refusal are not sent again.
    if (order[begin]->consumed) {
      ++begin;
      continue;
    }
    if (cycle_stop_requested()) return false;
    // The inserts of a batch fit one command.
    size_t end = begin < updates ? std::min(updates, begin + s_updates_per_command) : order.size();
    size_t first_unsent = begin;
    while (first_unsent < end && !order[first_unsent]->consumed) ++first_unsent;
    end = first_unsent;
    size_t resume = end;
    switch (send_writes(order, begin, end, now, resume)) {
      case sent::all:
        begin = end;
        break;
      case sent::refused:
        begin = resume;
        break;
      case sent::stop:
        return false;
    }
  }
  return true;
}

// One batch of the steady pass. False when the pass is to stop.
bool flush_batch(std::vector<batch_agent>& batch) {
  agent_list agents;
  agents.reserve(batch.size());
  for (batch_agent& agent : batch) agents.push_back(&agent);
  if (!read_stored_batch(agents)) {
    s_pass_failed = true;
    const std::string& first = batch.front().id();
    KLOG(2, "get_agent_origin_info failed agent_id is %s ", first.c_str());
    KLOG(2, "get agent last risk info  failed");
    KLOG(2, "get_agent_risk_doc failed,agent_id is %s", first.c_str());
    return false;
  }

  agent_list writes;
  for (batch_agent* agent : agents) {
    if (agent->read == origin_read::incomplete) {
      // One broken document must not hold up every agent after it; its change waits.
      name_broken(*agent);
      continue;
    }
    if (!s_named_broken.empty()) s_named_broken.erase(agent->id());
    settle_unconfirmed(*agent);
    bool changed = false;
    combine(agent->stored, agent->entry->second, agent->summary, changed);
    if (!changed) {
      consume(*agent);
      continue;
    }
    agent->update = agent->read == origin_read::found;
    writes.push_back(agent);
  }
  if (writes.empty()) return true;
  if (!count_batch_events(writes)) return false;
  return write_batch(writes);
}

// The steady pass: the map's entries in batches, in the map's order.
void flush_steady() {
  std::vector<batch_agent> batch;
  auto next = g_agent_risk_map.begin();
  while (next != g_agent_risk_map.end()) {
    if (cycle_stop_requested()) return;
    batch.clear();
    size_t bytes = 0;
    while (next != g_agent_risk_map.end() && batch.size() < kBatchAgents) {
      // A change the server refused waits a minute before it is tried again.
      if (refused_recently(next->first)) {
        ++next;
        continue;
      }
      const size_t size = next->first.size();
      if (!batch.empty() && bytes + size > kBatchIdBytes) break;
      bytes += size;
      batch.emplace_back(next);
      ++next;
    }
    if (batch.empty()) return;  // only changes that wait after a refusal
    if (!flush_batch(batch)) return;
  }
}

}  // namespace

void flush_agent_level() {
  s_pass_written = 0;
  s_pass_failed = false;
  for (size_t slot = 0; slot < kEventTables; ++slot) {
    s_count_plans[slot].new_cycle();
    s_count_ms[slot] = 0;
  }
  if (g_first_insert) {
    flush_rebuild();
  } else {
    flush_steady();
  }
  g_cycle_figures.write_pass_agents = s_pass_written;
  g_cycle_figures.write_pass_failed = s_pass_failed;
}

std::vector<event_count_figures> get_event_count_figures() {
  std::vector<event_count_figures> figures;
  for (size_t slot = 0; slot < kEventTables; ++slot) {
    const count_plan& plan = s_count_plans[slot];
    figures.push_back(event_count_figures{get_table_name(kEventTotalTables[slot]),
                                          plan.chunk_agents(), plan.group_from_agents(),
                                          s_count_ms[slot] / 1000.0});
  }
  return figures;
}

count_plan* event_count_plan(int32_t table) {
  for (size_t slot = 0; slot < kEventTables; ++slot) {
    if (kEventTotalTables[slot] == table) return &s_count_plans[slot];
  }
  return nullptr;
}

void forget_refused_agents() {
  s_refused.clear();
}
