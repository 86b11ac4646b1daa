// The agent summary record: one agent's counters, read from its stored document, combined
// with an accumulated change (risk level derived, negative counts cleared), and written out
// as the fields of an "agent_level" document.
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
#include "db/dbconn.h"
#include "db/owners.h"
#include "platform/log.h"
#include "agent_level/agent_record.h"

std::unordered_map<std::string, agent_risk_info> g_agent_risk_map;
// Starts true: until it is cleared, get_agent_risk_doc reads no stored document and combines each
// change with the zero record.
bool g_first_insert = true;

namespace {

// Pairs a pointer to one counter with that counter's name as text, so a single loop can add, clamp
// or log any counter.
struct counter_field {
  int32_t agent_risk_info::*member;
  const char* name;
};

// The stringized member name becomes the name that add_counter and the clamp loop print in their
// log lines.
#define KORVEL_COUNTER(field)       \
  counter_field {                   \
    &agent_risk_info::field, #field \
  }

// Every counter a change record adds to a summary (all but the derived risk_level).
constexpr counter_field kSummedCounters[] = {
    KORVEL_COUNTER(high_risk_c),    KORVEL_COUNTER(mid_risk_c),      KORVEL_COUNTER(low_risk_c),
    KORVEL_COUNTER(high_virus_c),   KORVEL_COUNTER(mid_virus_c),     KORVEL_COUNTER(low_virus_c),
    KORVEL_COUNTER(high_leak_c),    KORVEL_COUNTER(mid_leak_c),      KORVEL_COUNTER(low_leak_c),
    KORVEL_COUNTER(webshell_c),     KORVEL_COUNTER(nofile_attack_c), KORVEL_COUNTER(botnet_c),
    KORVEL_COUNTER(antibfa_c),      KORVEL_COUNTER(worm_c),          KORVEL_COUNTER(ransom_c),
    KORVEL_COUNTER(trojan_c),       KORVEL_COUNTER(miner_c),         KORVEL_COUNTER(backdoor_c),
    KORVEL_COUNTER(macro_c),        KORVEL_COUNTER(hacktool_c),      KORVEL_COUNTER(adware_c),
    KORVEL_COUNTER(cad_c),          KORVEL_COUNTER(exploit_c),       KORVEL_COUNTER(rootkit_c),
    KORVEL_COUNTER(activatetool_c), KORVEL_COUNTER(infection_c),     KORVEL_COUNTER(undefine_c),
    KORVEL_COUNTER(adv_threat_c),   KORVEL_COUNTER(total_events),
};

// The order in which negative counts are reported and cleared.
constexpr counter_field kClampOrder[] = {
    KORVEL_COUNTER(high_risk_c),  KORVEL_COUNTER(mid_risk_c),      KORVEL_COUNTER(low_risk_c),
    KORVEL_COUNTER(high_virus_c), KORVEL_COUNTER(mid_virus_c),     KORVEL_COUNTER(low_virus_c),
    KORVEL_COUNTER(high_leak_c),  KORVEL_COUNTER(mid_leak_c),      KORVEL_COUNTER(low_leak_c),
    KORVEL_COUNTER(total_events), KORVEL_COUNTER(webshell_c),      KORVEL_COUNTER(botnet_c),
    KORVEL_COUNTER(antibfa_c),    KORVEL_COUNTER(worm_c),          KORVEL_COUNTER(ransom_c),
    KORVEL_COUNTER(trojan_c),     KORVEL_COUNTER(miner_c),         KORVEL_COUNTER(infection_c),
    KORVEL_COUNTER(undefine_c),   KORVEL_COUNTER(nofile_attack_c), KORVEL_COUNTER(adv_threat_c),
    KORVEL_COUNTER(backdoor_c),   KORVEL_COUNTER(macro_c),         KORVEL_COUNTER(hacktool_c),
    KORVEL_COUNTER(adware_c),     KORVEL_COUNTER(cad_c),           KORVEL_COUNTER(exploit_c),
    KORVEL_COUNTER(rootkit_c),    KORVEL_COUNTER(activatetool_c),
};

// Maps a document key to the member it fills; keys and member names differ (for example
// "risk_high" fills high_risk_c).
struct document_field {
  const char* key;
  int32_t agent_risk_info::*member;
};

// Top-level counters of a stored document, in the order they are read.
constexpr document_field kTopLevelFields[] = {
    {"risk_high", &agent_risk_info::high_risk_c},    {"risk_medium", &agent_risk_info::mid_risk_c},
    {"risk_low", &agent_risk_info::low_risk_c},      {"virus_high", &agent_risk_info::high_virus_c},
    {"virus_medium", &agent_risk_info::mid_virus_c}, {"virus_low", &agent_risk_info::low_virus_c},
    {"leak_high", &agent_risk_info::high_leak_c},    {"leak_medium", &agent_risk_info::mid_leak_c},
    {"leak_low", &agent_risk_info::low_leak_c},      {"risk_level", &agent_risk_info::risk_level},
};

// The fields of "event_counts", in the order they are written.
constexpr document_field kEventCountFields[] = {
    {"webshell", &agent_risk_info::webshell_c},
    {"anti_bfa", &agent_risk_info::antibfa_c},
    {"botnet", &agent_risk_info::botnet_c},
    {"worm", &agent_risk_info::worm_c},
    {"nofile_attack", &agent_risk_info::nofile_attack_c},
    {"ransom", &agent_risk_info::ransom_c},
    {"trojan", &agent_risk_info::trojan_c},
    {"miner", &agent_risk_info::miner_c},
    {"backdoor", &agent_risk_info::backdoor_c},
    {"macro", &agent_risk_info::macro_c},
    {"hacktool", &agent_risk_info::hacktool_c},
    {"adware", &agent_risk_info::adware_c},
    {"cad", &agent_risk_info::cad_c},
    {"exploit", &agent_risk_info::exploit_c},
    {"rootkit", &agent_risk_info::rootkit_c},
    {"activatetool", &agent_risk_info::activatetool_c},
    {"infection", &agent_risk_info::infection_c},
    {"other", &agent_risk_info::undefine_c},
    {"adv_threat", &agent_risk_info::adv_threat_c},
};

// Numbers wanted from one document, taken in one walk over it: each from the first field
// of its name, as a look-up by name finds it. Looking each one up from the document's
// start would walk its fields again for every number read.
template <size_t N>
struct wanted_numbers {
  // Filled by wanted_fields; a name's position is the index of its value and its seen flag.
  std::array<std::string_view, N> names;
  std::array<int64_t, N> values{};
  std::array<bool, N> seen{};
  // Counts down as names are taken, so a walk can stop as soon as it reaches 0.
  size_t missing = N;

  // Only a name not yet seen matches, so when a key repeats, its first field gives the value and
  // later ones are ignored, as a look-up by name would find them.
  void take(std::string_view key, const bson_iter_t* iter) {
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && names[i] == key) {
        values[i] = bson_iter_as_int64(iter);
        seen[i] = true;
        --missing;
        return;
      }
    }
  }
};

// The table's N keys come first and the Extra names after them, so index N + i holds extra[i];
// read_stored_fields relies on this to find last_risk_time and total_events.
template <size_t N, size_t Extra = 0>
constexpr wanted_numbers<N + Extra> wanted_fields(const document_field (&fields)[N],
                                                  std::array<std::string_view, Extra> extra = {}) {
  wanted_numbers<N + Extra> wanted;
  for (size_t i = 0; i < N; ++i) wanted.names[i] = fields[i].key;
  for (size_t i = 0; i < Extra; ++i) wanted.names[N + i] = extra[i];
  return wanted;
}

// Uses the stored key length rather than scanning for a terminator; the view lives only as long as
// the document.
std::string_view key_of(const bson_iter_t* iter) {
  return std::string_view(bson_iter_key(iter), bson_iter_key_len(iter));
}

// One agent's stored summary on its own (the single-agent interface); every problem is
// logged.
origin_read read_agent_origin(const std::string& agent_id, agent_risk_info& info) {
  bson_t filter;
  bson_init(&filter);
  // The filter selects the one document whose _id is the agent id.
  bson_append_utf8(&filter, "_id", 3, agent_id.data(), static_cast<int>(agent_id.size()));
  mongoc_cursor_t* cursor = nullptr;
  // Starts as failed, so a query that cannot be sent, or a cursor error, returns failed.
  origin_read result = origin_read::failed;
  if (db_conn.query(get_table_name(TABLE_AGENT_LEVEL), &filter, nullptr, &cursor)) {
    const bson_t* document = nullptr;
    bson_error_t error;
    // Only the first document is read; the _id filter can match at most one.
    if (mongoc_cursor_next(cursor, &document)) {
      unreadable why = unreadable::none;
      result = read_stored_fields(document, info, why);
      log_unreadable(why, agent_id);
    } else if (mongoc_cursor_error(cursor, &error)) {
      // An unanswered query is never taken as "no document".
      KLOG(2, "query %s error:%s", get_table_name(TABLE_AGENT_LEVEL), error.message);
    } else {
      // A query that answered with no document gives the zero record, which counts as a usable
      // origin.
      info = agent_risk_info{};
      result = origin_read::absent;
    }
  }
  // The query can fail before a cursor exists, so a null cursor is not destroyed.
  if (cursor != nullptr) mongoc_cursor_destroy(cursor);
  bson_destroy(&filter);
  return result;
}

}  // namespace

// Each message names the libbson step that failed; only no_field names the agent.
void log_unreadable(unreadable why, const std::string& agent_id) {
  switch (why) {
    case unreadable::no_iterator:
      KLOG(2, "bson_iter_init failed");
      break;
    case unreadable::no_event_counts:
      KLOG(2, "bson_iter_find failed");
      break;
    case unreadable::not_a_document:
      KLOG(2, "bson_iter_document failed");
      break;
    case unreadable::no_copy:
      KLOG(2, "bson_new_from_data failed");
      break;
    case unreadable::no_field:
      KLOG(2, "get risk info failed,agent_id %s ", agent_id.c_str());
      break;
    case unreadable::none:
      break;
  }
}

bool stored_agent_id(const bson_t* document, std::string_view& agent_id) {
  bson_iter_t id;
  // A missing _id or one that is not UTF-8 gives false and leaves agent_id unchanged.
  if (!bson_iter_init_find(&id, document, "_id") || !BSON_ITER_HOLDS_UTF8(&id)) return false;
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&id, &length);
  // The view points into the document's buffer and is valid only while the document lives.
  agent_id = std::string_view(text, length);
  return true;
}

origin_read read_stored_fields(const bson_t* document, agent_risk_info& info, unreadable& why) {
  // Reset first, so a complete document reports none.
  why = unreadable::none;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) {
    why = unreadable::no_iterator;
    return origin_read::incomplete;
  }
  // Positions of the two extra names, placed after the ten table keys by wanted_fields.
  constexpr size_t kLastRiskTime = std::size(kTopLevelFields);
  constexpr size_t kTotalEvents = kLastRiskTime + 1;
  auto top = wanted_fields(kTopLevelFields,
                           std::array<std::string_view, 2>{"last_risk_time", "total_events"});
  bool have_counts = false;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  // The walk ends once event_counts is found and all twelve top-level numbers are taken, so fields
  // after them are not visited.
  while ((!have_counts || top.missing > 0) && bson_iter_next(&iter)) {
    const std::string_view key = key_of(&iter);
    // Only the first event_counts is used; a later field of that name goes to top.take, which
    // matches no name.
    if (!have_counts && key == "event_counts") {
      have_counts = true;
      // A non-document event_counts leaves data null, which is reported as not_a_document.
      if (BSON_ITER_HOLDS_DOCUMENT(&iter)) bson_iter_document(&iter, &length, &data);
    } else {
      top.take(key, &iter);
    }
  }
  if (!have_counts) {
    why = unreadable::no_event_counts;
  } else if (data == nullptr || length < 2) {
    why = unreadable::not_a_document;
  }
  // A view of the embedded document: no copy is needed to read it.
  bson_t counts;
  // Reads the embedded bytes in place, without allocating.
  if (why == unreadable::none && !bson_init_static(&counts, data, length)) {
    why = unreadable::no_copy;
  }
  if (why != unreadable::none) return origin_read::incomplete;

  auto nested = wanted_fields(kEventCountFields);
  // If the iterator cannot start, nested.missing stays at 19 and the document is reported as
  // no_field.
  if (bson_iter_init(&iter, &counts)) {
    while (nested.missing > 0 && bson_iter_next(&iter)) nested.take(key_of(&iter), &iter);
  }
  // Any of the 12 top-level or 19 nested numbers missing makes the record incomplete, and `info`
  // is left untouched.
  if (top.missing > 0 || nested.missing > 0) {
    why = unreadable::no_field;
    return origin_read::incomplete;
  }
  // The counters keep the low 32 bits of what is stored.
  agent_risk_info read{};
  for (size_t i = 0; i < std::size(kTopLevelFields); ++i) {
    // risk_level is read as stored here; combine derives it again.
    read.*kTopLevelFields[i].member = static_cast<int32_t>(top.values[i]);
  }
  read.last_risk_time = static_cast<uint64_t>(top.values[kLastRiskTime]);
  read.total_events = static_cast<int32_t>(top.values[kTotalEvents]);
  for (size_t i = 0; i < std::size(kEventCountFields); ++i) {
    read.*kEventCountFields[i].member = static_cast<int32_t>(nested.values[i]);
  }
  // `info` is written only here, once every field is known.
  info = read;
  return origin_read::found;
}

void combine(const agent_risk_info& stored, const agent_risk_info& change, agent_risk_info& summary,
             bool& changed) {
  // Works on a copy and assigns `summary` last, so `summary` may be the same object as `stored` or
  // `change`.
  agent_risk_info updated = stored;
  for (const counter_field& counter : kSummedCounters) {
    // Each addition saturates at the int32 limits instead of wrapping.
    add_counter(updated.*counter.member, change.*counter.member, counter.name);
  }
  // Decided before clamping, so a negative count counts as none.
  updated.risk_level = updated.high_risk_c > 0  ? 2
                       : updated.mid_risk_c > 0 ? 1
                       : updated.low_risk_c > 0 ? 0
                                                : 3;
  // The latest time wins, so a change carrying an older time never moves last_risk_time back.
  updated.last_risk_time = std::max(stored.last_risk_time, change.last_risk_time);
  // Covers the same 29 counters as kSummedCounters; only the order of the log lines differs.
  for (const counter_field& counter : kClampOrder) {
    if (updated.*counter.member < 0) {
      KLOG(2, "%s is less than zero", counter.name);
      updated.*counter.member = 0;
    }
  }
  // Compares every field, including risk_level and last_risk_time, so a change of time alone makes
  // the summary changed.
  changed = agent_risk_changed(stored, updated);
  summary = updated;
}

std::string summary_differences(const agent_risk_info& stored, const agent_risk_info& recomputed) {
  std::string text;
  // Equal values add nothing; every difference after the first is joined with "; ".
  auto note = [&](const char* prefix, const char* name, int64_t a, int64_t b) {
    if (a == b) return;
    if (!text.empty()) text += "; ";
    text += prefix;
    text += name;
    text += " stored " + std::to_string(a) + ", recomputed " + std::to_string(b);
  };
  auto counter = [&](const document_field& field) {
    note("", field.key, stored.*field.member, recomputed.*field.member);
  };
  // The order of a written document: the three risk counts, the risk level, the latest
  // time, the virus and leak counts, the categories, the total.
  static_assert(std::string_view(kTopLevelFields[3].key) == "virus_high" &&
                std::string_view(kTopLevelFields[9].key) == "risk_level");
  // Indices 0-2 are the risk counts, 9 is risk_level and 3-8 are the virus and leak counts; the
  // static_assert above checks the two positions this ordering relies on.
  for (size_t i = 0; i < 3; ++i) counter(kTopLevelFields[i]);
  counter(kTopLevelFields[9]);
  note("", "last_risk_time", static_cast<int64_t>(stored.last_risk_time),
       static_cast<int64_t>(recomputed.last_risk_time));
  for (size_t i = 3; i < 9; ++i) counter(kTopLevelFields[i]);
  for (const document_field& field : kEventCountFields) {
    note("event_counts.", field.key, stored.*field.member, recomputed.*field.member);
  }
  // Both totals are int32 and widen to int64 for printing.
  note("", "total_events", stored.total_events, recomputed.total_events);
  return text;
}

void append_agent_id(bson_t* document, const std::string& agent_id) {
  bson_append_utf8(document, "_id", 3, agent_id.data(), static_cast<int>(agent_id.size()));
}

agent_risk_info as_stored(const agent_risk_info& summary, int64_t total_events) {
  agent_risk_info stored = summary;
  // A written total of 4294967301 (2^32 + 5) reads back as 5.
  stored.total_events = static_cast<int32_t>(total_events);  // read back as its low 32 bits
  return stored;
}

// Subtracts each counter of the written change, so counts that reached the entry after the change
// was taken remain. For example, an entry of high 5 after a write of high 3 keeps 2. risk_level
// and last_risk_time are not touched.
void take_out(agent_risk_info& entry, const agent_risk_info& change) {
  for (const counter_field& counter : kSummedCounters) {
    add_counter(entry.*counter.member, -static_cast<int64_t>(change.*counter.member), counter.name);
  }
}

// Adds in 64 bits so the sum itself cannot overflow. For example, a counter of 2147483646 plus 5
// gives 2147483651, which is stored as 2147483647 and logged.
void add_counter(int32_t& counter, int64_t delta, const char* name) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t sum = static_cast<int64_t>(counter) + delta;
  if (sum > kMax || sum < kMin) {
    sum = sum > kMax ? kMax : kMin;
    KLOG(2, "%s overflows, saturated at %ld", name, static_cast<long>(sum));
  }
  counter = static_cast<int32_t>(sum);
}

// Written in the same order that summary_differences reports; col_update_time is written but
// read_stored_fields never reads it back.
void append_agent_level_fields(bson_t* document, const agent_risk_info& summary,
                               int64_t total_events, int64_t update_time) {
  BSON_APPEND_INT64(document, "risk_high", summary.high_risk_c);
  BSON_APPEND_INT64(document, "risk_medium", summary.mid_risk_c);
  BSON_APPEND_INT64(document, "risk_low", summary.low_risk_c);
  BSON_APPEND_INT64(document, "risk_level", summary.risk_level);
  BSON_APPEND_INT64(document, "last_risk_time", static_cast<int64_t>(summary.last_risk_time));
  // The update time comes from the caller, not from the summary.
  BSON_APPEND_INT64(document, "col_update_time", update_time);
  BSON_APPEND_INT64(document, "virus_high", summary.high_virus_c);
  BSON_APPEND_INT64(document, "virus_medium", summary.mid_virus_c);
  BSON_APPEND_INT64(document, "virus_low", summary.low_virus_c);
  BSON_APPEND_INT64(document, "leak_high", summary.high_leak_c);
  BSON_APPEND_INT64(document, "leak_medium", summary.mid_leak_c);
  BSON_APPEND_INT64(document, "leak_low", summary.low_leak_c);
  bson_t counts;
  // The nineteen category counts go into a nested document in the order of kEventCountFields.
  BSON_APPEND_DOCUMENT_BEGIN(document, "event_counts", &counts);
  for (const document_field& field : kEventCountFields) {
    BSON_APPEND_INT64(&counts, field.key, summary.*field.member);
  }
  bson_append_document_end(document, &counts);
  // The total written is the argument, which may differ from summary.total_events.
  BSON_APPEND_INT64(document, "total_events", total_events);
}

void build_agent_level_insert(bson_t* document, const std::string& agent_id,
                              const agent_risk_info& summary, int64_t total_events,
                              int64_t update_time) {
  append_agent_level_fields(document, summary, total_events, update_time);
  // _id is appended after the 14 fields, so it is the last field of an inserted document.
  append_agent_id(document, agent_id);
}

void build_agent_level_update(bson_t* document, const agent_risk_info& summary,
                              int64_t total_events, int64_t update_time) {
  bson_t fields;
  // Under $set, any field the update does not name, _id included, keeps its stored value.
  BSON_APPEND_DOCUMENT_BEGIN(document, "$set", &fields);
  append_agent_level_fields(&fields, summary, total_events, update_time);
  bson_append_document_end(document, &fields);
}

bool get_agent_origin_info(const std::string& agent_id, agent_risk_info& info) {
  origin_read read = read_agent_origin(agent_id, info);
  // A missing document counts as success with the zero record; an incomplete document or an
  // unanswered query gives false.
  return read == origin_read::found || read == origin_read::absent;
}

bool get_agent_risk_doc(const std::string& agent_id, const agent_risk_info& change,
                        agent_risk_info& summary, bool& changed) {
  // Zeroed, so while g_first_insert holds the change is combined with an empty summary.
  agent_risk_info stored{};
  if (!g_first_insert && !get_agent_origin_info(agent_id, stored)) {
    KLOG(2, "get_agent_origin_info failed agent_id is %s ", agent_id.c_str());
    return false;
  }
  combine(stored, change, summary, changed);
  return true;
}

bool agent_risk_changed(const agent_risk_info& stored, const agent_risk_info& updated) {
  // Every field takes part: a change confined to one category must reach the document.
  return !(stored == updated);
}

void restore_agent_risk_batch(std::map<std::string, agent_risk_info>& batch) {
  while (!batch.empty()) {
    // Extracting each node removes it from the batch, so the loop ends with the batch empty;
    // try_emplace drops the batch's entry when the agent already has one in the map.
    auto node = batch.extract(batch.begin());
    g_agent_risk_map.try_emplace(std::move(node.key()), node.mapped());
  }
}
