// The incremental comparison pass. Each event table is read in (time, id) order after its
// progress key, one bounded batch per update cycle; every document is classified, its
// agent checked, and the event applied to the agent's change record. The key then moves to
// the last document consumed, so the next cycle resumes right after it.
#include "compare/cmp_pass.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>
#include <ctime>

#include "agent/agent_info.h"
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
#include "platform/tick.h"

namespace {

mongoc_db s_mongoc_db;

constexpr uint32_t kLogIntervalMs = 5000;

// Tick time of the last "query agent info failed" line of the passes.
uint32_t s_last_agent_failure_log_ms = 0;

// Documents a pass walks between two looks at the stop flag.
constexpr int64_t kStopCheckDocuments = 1000;

// Documents applied together: one read of the pending collection per chunk when it is in use.
constexpr size_t kApplyChunk = 10000;

// The commit-grace memory of each table's passes, by table type.
grace_window s_windows[16];

// Reads the progress key of a document: the id (a string, or an ObjectId held as its hex
// text) with its BSON type, and the time. The outputs may be partly written on false. Both
// fields are found in one walk over the document; what dbconn's readers would report (an
// unreadable document, an id of another type) is left to them, so the message is theirs,
// unless `quiet`.
bool read_progress_key(const pass_table& table, const bson_t* document, std::string& id,
                       bson_type_t& id_type, int64_t& time, bool quiet = false) {
  bson_iter_t iter;
  if (bson_iter_init(&iter, document)) {
    const size_t id_length = std::strlen(table.id_field);
    const size_t time_length = std::strlen(table.time_field);
    bson_iter_t id_iter;
    bson_iter_t time_iter;
    bool id_found = false;
    bool time_found = false;
    while ((!id_found || !time_found) && bson_iter_next(&iter)) {
      const char* key = bson_iter_key(&iter);
      const size_t length = bson_iter_key_len(&iter);
      // The first field of a name counts, as for the readers.
      if (!id_found && length == id_length && std::memcmp(key, table.id_field, length) == 0) {
        id_iter = iter;
        id_found = true;
      } else if (!time_found && length == time_length &&
                 std::memcmp(key, table.time_field, length) == 0) {
        time_iter = iter;
        time_found = true;
      }
    }
    if (!id_found) return false;
    if (BSON_ITER_HOLDS_UTF8(&id_iter)) {
      uint32_t text_length = 0;
      const char* text = bson_iter_utf8(&id_iter, &text_length);
      id.assign(text, text_length);
      id_type = BSON_TYPE_UTF8;
    } else if (BSON_ITER_HOLDS_OID(&id_iter)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&id_iter), hex);
      id.assign(hex, 24);
      id_type = BSON_TYPE_OID;
    } else {
      id_found = false;
    }
    if (id_found) {
      if (!time_found) return false;
      time = bson_iter_as_int64(&time_iter);
      return true;
    }
  }
  if (quiet) return false;
  id_type = BSON_TYPE_UTF8;
  return dbconn::get_string(document, table.id_field, id) &&
         dbconn::get_int64(document, table.time_field, &time);
}

// Passes one classified event to its agent. False only when deal_with_event failed in a
// way that a later try may mend; every other outcome consumes the document (skipped,
// counted, or stepped over because the server refuses what it needs stored).
bool apply_event(int32_t table_type, const char* name, const event_info& event) {
  agent_host_info* info = nullptr;
  // Without a registry every look-up counts as failed: the events are skipped, not held up.
  const bool looked_up =
      g_agent_info_cache != nullptr && g_agent_info_cache->get_agent_info(event.agent_id, &info);
  if (!looked_up) {
    if (s_log_level >= 2) {
      const uint32_t now = timer_ticks2ms(timer_get_ticks());
      if (static_cast<uint32_t>(now - s_last_agent_failure_log_ms) > kLogIntervalMs) {
        s_last_agent_failure_log_ms = now;
        KLOG(2, "agent: %s query agent info failed", event.agent_id.c_str());
      }
    }
    return true;
  }
  if (info == nullptr) {
    KLOG(4, "agent: %s not exist", event.agent_id.c_str());
    return true;
  }
  if (table_type == TABLE_INCIDENT_MSG && !incidents_counted(*info)) {
    KLOG(4, "agent: %s no need cal adv, skip, host_plat: %d, host_type: %d", event.agent_id.c_str(),
         info->host_plat, info->host_type);
    return true;
  }
  if (!check_event_info(event)) return true;
  event_failure failure;
  if (!deal_with_event(table_type, event, &failure)) {
    // A refused event has been logged at level 1; the rest of the table goes on.
    if (failure.kind == db_failure::rejected) return true;
    KLOG(2, "deal_with_event failed table is %s ,id is %s", name, event.log_id.c_str());
    return false;
  }
  KLOG(4, "calc id %s state %lu risk_level %d", event.log_id.c_str(),
       static_cast<unsigned long>(event.state), static_cast<int>(event.risk_level));
  return true;
}

}  // namespace

int64_t pass_upper_bound(int32_t table_type, int64_t now) {
  if (table_type == TABLE_INCIDENT_MSG) return now * 1000;
  if (table_type == TABLE_ANTI_BFA_LOG) {
    // Merged records are compared only up to where the merge has read its raw reports.
    auto it = g_last_keys.find(TABLE_ANTI_BFA_ORIGIN_LOG);
    return it == g_last_keys.end() ? 0 : it->second.last_update_time;
  }
  return now;
}

bool save_last_update_time(int32_t table_type, const bson_t* document) {
  if (document == nullptr) {
    KLOG(2, "invalid doc and ignore this event");
    return false;
  }
  const pass_table* table = find_pass_table(table_type);
  if (table == nullptr) return false;
  std::string id;
  bson_type_t id_type = BSON_TYPE_UTF8;
  int64_t time = 0;
  if (!read_progress_key(*table, document, id, id_type, time)) return false;
  save_last_key(table_type, id, time, id_type);
  return true;
}

bool incidents_counted(const agent_host_info& host) {
  return host.host_plat != 7 && host.host_plat != 8 && (host.host_type == 0 || host.host_type == 1);
}

bool pass_document_key(int32_t table_type, const bson_t* document, doc_key& key) {
  const pass_table* table = find_pass_table(table_type);
  return table != nullptr &&
         read_progress_key(*table, document, key.id, key.id_type, key.time, true);
}

const grace_window& pass_grace_window(int32_t table_type) {
  return s_windows[static_cast<size_t>(table_type) < std::size(s_windows) ? table_type : 0];
}

void forget_pass_windows() {
  for (grace_window& window : s_windows) window.clear();
}

bool cmp_and_update_agent_inc(int32_t table_type) {
  const pass_table* table = find_pass_table(table_type);
  if (table == nullptr) {
    KLOG(2, "cmp table %d is not an event table", static_cast<int>(table_type));
    return false;
  }
  const char* name = get_table_name(table_type);

  doc_key key;
  get_last_key(table_type, key.time, key.id, &key.id_type);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t upper = pass_upper_bound(table_type, now);
  const int64_t limit = g_update_settings.update_agent_level_query_count;

  // A writer may commit a document up to the commit grace after its stamped second, so a
  // pass reads again from the grace before the previous pass's upper bound (when that lies
  // at or below the key) and takes in only what no pass has taken in yet.
  grace_window& window = s_windows[table_type];
  const int64_t grace = commit_grace_in(table_type == TABLE_INCIDENT_MSG ? 1000 : 1);
  const int64_t next_floor = upper - grace;
  // What this pass takes in is remembered from where the next pass starts again, or from
  // where this one started, should it fail and the next start there once more.
  const int64_t remember_from =
      window.has_floor() ? std::min(window.floor(), next_floor) : next_floor;
  const bool from_floor = grace > 0 && window.has_floor() && window.floor() <= key.time;
  doc_key from = key;
  if (from_floor) from = doc_key{window.floor(), std::string(), BSON_TYPE_UTF8};

  // What the pass did, for the metrics file, noted on every way out: the documents read
  // (and of them those taken in before), and the upper bound when the batch ended before
  // its limit (the table is read up to it).
  int64_t read = 0;
  int64_t reread = 0;
  struct figures_note {
    pass_figures& figures;
    const int64_t& read;
    const int64_t& reread;
    int64_t caught_up_to = 0;
    ~figures_note() {
      // Documents read again within the grace and taken in before are counted apart.
      figures.last_documents = read - reread;
      figures.total_documents += read - reread;
      figures.last_reread = reread;
      figures.caught_up_to = caught_up_to;
    }
  } note{g_cycle_figures.passes[table_type], read, reread};

  // The key moves to the furthest document consumed, on every way out; documents read
  // again from the floor lie before the key and never move it back. Until a document is
  // consumed the key stays, so that a late commit after it is still read. Merged
  // brute-force records are the exception: their key moves to the merge's time, which
  // every record below it has reached.
  struct key_note {
    int32_t type;
    const doc_key& key;
    doc_key best;
    bool unreadable = false;
    ~key_note() {
      if (doc_key_less(key, best)) save_last_key(type, best.id, best.time, best.id_type);
      if (unreadable) KLOG(2, "save_last_update_time failed: %s", get_table_name(type));
    }
  } progress{table_type, key, key};

  bool consumed = false;
  // One chunk of classified documents, with their keys.
  struct chunk_item {
    event_info event;
    doc_key key;
    bool readable = false;
  };
  std::vector<chunk_item> chunk;
  std::vector<const std::string*> log_ids;
  for (;;) {
    bson_owner filter(dbbase::new_document());
    bson_owner opts(dbbase::new_document());
    if (!build_pass_query(table_type, from.id, from.id_type, from.time, upper, limit, filter.get(),
                          opts.get())) {
      KLOG(2, "cmp table %s: unusable progress key %s", name, from.id.c_str());
      return false;
    }
    cursor_owner cursor;
    // A failed query leaves the key where it was: the range is read again next cycle.
    if (!db_conn.query(name, filter.get(), opts.get(), cursor.address())) return false;

    int64_t page = 0;
    bool page_consumed = false;
    doc_key last_read;  // the last document of the page whose key could be read
    bool last_read_set = false;
    // The page is applied in chunks: what the pending collection holds of a chunk's events
    // is read in one command before they are applied.
    bool more = true;
    while (more) {
      chunk.clear();
      const bson_t* document = nullptr;
      while (chunk.size() < kApplyChunk && (more = mongoc_cursor_next(cursor.get(), &document))) {
        ++page;
        // A stop request ends the pass as a failure would: the key at the furthest document
        // consumed, the rest read again after the restart.
        if (++read % kStopCheckDocuments == 0 && cycle_stop_requested()) return false;
        chunk_item item;
        item.readable =
            read_progress_key(*table, document, item.key.id, item.key.id_type, item.key.time, true);
        if (item.readable) {
          last_read = item.key;
          last_read_set = true;
          if (window.contains(item.key)) {
            ++reread;
            continue;
          }
        }
        // A document that cannot be classified is not progress: it is read again next
        // cycle unless the key passes it.
        if (!get_event_info(table_type, document, item.event)) continue;
        // Its key cannot be read (the readers say why): the key cannot move to it.
        if (!item.readable) {
          std::string id;
          bson_type_t id_type = BSON_TYPE_UTF8;
          int64_t time = 0;
          read_progress_key(*table, document, id, id_type, time);
        }
        chunk.push_back(std::move(item));
      }
      if (chunk.empty()) continue;
      log_ids.clear();
      for (const chunk_item& item : chunk) log_ids.push_back(&item.event.log_id);
      // After a failed read each event looks itself up, and the first that cannot stops the
      // pass there, as without the read. The chunk's deletes and updates of pending
      // documents go out when it closes, on every way out (while the cycle holds them, after
      // its last pass); should the server not take them, they wait and go out before the
      // collection is used again.
      struct chunk_guard {
        bool open = true;
        bool close() {
          open = false;
          return end_pending_chunk();
        }
        ~chunk_guard() {
          if (open) end_pending_chunk();
        }
      } pending_chunk;
      begin_pending_chunk(log_ids);
      size_t applied = 0;
      for (const chunk_item& item : chunk) {
        if (++applied % kStopCheckDocuments == 0 && cycle_stop_requested()) return false;
        // On false deal_with_event undid its changes: the document is read again next cycle.
        if (!apply_event(table_type, name, item.event)) return false;
        consumed = page_consumed = true;
        if (!item.readable) {
          progress.unreadable = true;
          continue;
        }
        if (doc_key_less(progress.best, item.key)) progress.best = item.key;
        if (item.key.time >= remember_from) window.remember(item.key);
      }
      // The chunk's events are taken in whatever the outcome: the writes that were not
      // taken wait; the pass stops here as after any failed command.
      if (!pending_chunk.close()) return false;
    }

    // The server's errors surface while iterating; an error before a document is
    // consumed is a failed query and must not move the key past documents never read.
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) {
      KLOG(2, "query %s error:%s", name, error.message);
      return false;
    }
    if (page < limit) {
      note.caught_up_to = upper;
      break;
    }
    // A full page that ended at or before the key held only what is read again: the
    // batch goes on after it, so that a grace window larger than a batch never stalls.
    if (last_read_set && !doc_key_less(key, last_read)) {
      from = last_read;
      continue;
    }
    // A full batch of documents none of which was taken in is stepped over, or it would
    // be read again for ever.
    if (!page_consumed && table_type != TABLE_ANTI_BFA_LOG) {
      if (!last_read_set) {
        progress.unreadable = true;
      } else if (doc_key_less(progress.best, last_read)) {
        KLOG(2, "cmp %s: none of %ld documents classified, key moved past them", name,
             static_cast<long>(page));
        progress.best = last_read;
      }
    }
    break;
  }
  if (!consumed && table_type == TABLE_ANTI_BFA_LOG) {
    const doc_key merged_to{upper, std::string(), BSON_TYPE_UTF8};
    if (doc_key_less(progress.best, merged_to)) progress.best = merged_to;
  }
  window.advance(next_floor);
  return true;
}
