// The metrics file. The figures are gathered from the modules' own state at the end of a
// cycle, kept in a prometheus-cpp registry (the names, types and help texts of the
// exposition format are the library's business), and written to one file that is replaced
// whole, so that the collector never reads half of it.
#include "daemon/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "agent_level/agent_risk.h"
#include "agent_level/refresh.h"
#include "audit/audit.h"
#include "bfa/bfa_merge.h"
#include "compare/cmp_pass.h"
#include "compare/pending.h"
#include "compare/table_catalogue.h"
#include "config/progress.h"
#include "config/timing.h"
#include "platform/log.h"
#include "platform/tick.h"

namespace {

// Minimum gap between two logged write failures, in tick milliseconds. metrics_cycle_end compares
// it with a wrapped unsigned difference, so a file that keeps failing is logged at most once a
// minute.
constexpr uint32_t kWriteFailureLogMs = 60000;

// The event tables in the order the cycle compares them.
constexpr int32_t kTables[] = {TABLE_VIRUS_FILE_LOG, TABLE_ANTI_BFA_LOG,      TABLE_WEBSHELL_LOG,
                               TABLE_DOMAIN_LOG,     TABLE_NOFILE_ATTACK_LOG, TABLE_LEAK_INFO_LOG,
                               TABLE_INCIDENT_MSG};
// Element count of kTables, which is seven. It sizes the per-table pointer arrays and bounds the
// loops in the constructor and in gather, so index i always means kTables[i].
constexpr size_t kTableCount = sizeof(kTables) / sizeof(kTables[0]);

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Counter;
using prometheus::Gauge;

// The registry and every series, made once; the library keeps the references valid.
struct series {
  // Declared before every family because members are initialised in declaration order. Each family
  // initializer below dereferences registry, so moving this line further down would dereference an
  // empty shared_ptr.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // The families labelled by "table" get their children in the constructor body, one per kTables
  // entry. The pointer arrays further down keep those children's addresses for gather.
  prometheus::Family<Gauge>& progress =
      BuildGauge()
          .Name("korveld_table_progress_timestamp_seconds")
          .Help("Time of the last document the table's passes consumed (their progress key).")
          .Register(*registry);
  prometheus::Family<Gauge>& lag =
      BuildGauge()
          .Name("korveld_table_lag_seconds")
          .Help("How far behind now the table has been read completely.")
          .Register(*registry);
  prometheus::Family<Gauge>& last_documents =
      BuildGauge()
          .Name("korveld_table_last_cycle_documents")
          .Help(
              "Documents the table's pass read in the last cycle (not counting those read again).")
          .Register(*registry);
  prometheus::Family<Counter>& documents =
      BuildCounter()
          .Name("korveld_table_documents_read_total")
          .Help("Documents the table's passes read since start-up (not counting those read again).")
          .Register(*registry);
  // Filled only in the constructor body, after every member initializer has run, and indexed like
  // kTables.
  Gauge* table_progress[kTableCount];
  Gauge* table_lag[kTableCount];
  Gauge* table_last_documents[kTableCount];
  prometheus::Family<Gauge>& reread =
      BuildGauge()
          .Name("korveld_table_last_cycle_reread_documents")
          .Help(
              "Documents the table's last pass read again within the commit grace and had "
              "taken in before.")
          .Register(*registry);
  prometheus::Family<Gauge>& remembered =
      BuildGauge()
          .Name("korveld_grace_remembered_documents")
          .Help(
              "Documents taken in within the commit grace, remembered so that a re-read "
              "takes them in once.")
          .Register(*registry);
  Counter* table_documents[kTableCount];
  Gauge* table_reread[kTableCount];
  Gauge* table_remembered[kTableCount];
  // The child of the remembered family labelled with the brute-force origin table, set by the
  // constructor. The merge's remembered count shares one family with the passes' counts, told
  // apart only by the label.
  Gauge* merge_remembered = nullptr;

  prometheus::Family<Gauge>& phases =
      BuildGauge()
          .Name("korveld_last_cycle_phase_duration_seconds")
          .Help("How long each phase of the last update cycle took.")
          .Register(*registry);
  // Each phase is a fixed child of one family, told apart by the "phase" label. gather sets each
  // from the cycle_timing field of the same name.
  Gauge& merge_phase = phases.Add({{"phase", "merge"}});
  Gauge& passes_phase = phases.Add({{"phase", "passes"}});
  Gauge& write_phase = phases.Add({{"phase", "write_pass"}});
  Gauge& audit_phase = phases.Add({{"phase", "audit"}});
  // Families without labels take their single child at once through Add({}). The member is
  // therefore a reference to that child, not to the family.
  Gauge& cycle_duration = BuildGauge()
                              .Name("korveld_last_cycle_duration_seconds")
                              .Help("How long the last update cycle took.")
                              .Register(*registry)
                              .Add({});
  Counter& cycles = BuildCounter()
                        .Name("korveld_cycles_total")
                        .Help("Update cycles run since start-up.")
                        .Register(*registry)
                        .Add({});
  Counter& failed_cycles =
      BuildCounter()
          .Name("korveld_cycles_failed_total")
          .Help("Update cycles in which the merge, a pass or the write pass failed.")
          .Register(*registry)
          .Add({});

  Gauge& written_agents = BuildGauge()
                              .Name("korveld_write_pass_agents")
                              .Help("Agents whose agent_level document the last write pass wrote.")
                              .Register(*registry)
                              .Add({});
  // The three event-count families get their children lazily in gather. There is one child per
  // table name that get_event_count_figures reports, which need not match kTables.
  prometheus::Family<Gauge>& count_chunk =
      BuildGauge()
          .Name("korveld_event_count_chunk_agents")
          .Help(
              "Agents in one $in at most when the write pass counts the table's event totals "
              "(the chunk size measured cheapest).")
          .Register(*registry);
  prometheus::Family<Gauge>& count_group_from =
      BuildGauge()
          .Name("korveld_event_count_group_from_agents")
          .Help(
              "Batches of this many agents or more are counted by one $group over the whole "
              "table (0: none).")
          .Register(*registry);
  prometheus::Family<Gauge>& count_seconds =
      BuildGauge()
          .Name("korveld_event_count_last_seconds")
          .Help("What the last write pass spent counting the table's event totals.")
          .Register(*registry);
  Gauge& waiting_changes =
      BuildGauge()
          .Name("korveld_agent_changes_waiting")
          .Help("Agents whose accumulated change waits in memory for the write pass.")
          .Register(*registry)
          .Add({});

  Gauge& pending_entries = BuildGauge()
                               .Name("korveld_pending_buffer_entries")
                               .Help("Pending events held in memory.")
                               .Register(*registry)
                               .Add({});
  Gauge& pending_in_db = BuildGauge()
                             .Name("korveld_pending_collection_in_use")
                             .Help("1 when agent_level_pending_log may hold pending events.")
                             .Register(*registry)
                             .Add({});
  Gauge& pending_cached_ids =
      BuildGauge()
          .Name("korveld_pending_cached_ids")
          .Help("Ids of agent_level_pending_log documents cached in memory.")
          .Register(*registry)
          .Add({});

  Gauge& merge_progress =
      BuildGauge()
          .Name("korveld_merge_progress_timestamp_seconds")
          .Help("Time of the last raw brute-force report merged (the merge's progress).")
          .Register(*registry)
          .Add({});
  Gauge& merge_lag =
      BuildGauge()
          .Name("korveld_merge_lag_seconds")
          .Help("How far behind now the raw brute-force reports have been merged completely.")
          .Register(*registry)
          .Add({});
  Gauge& merge_reports = BuildGauge()
                             .Name("korveld_merge_last_run_reports")
                             .Help("Raw brute-force reports the last merge run took in.")
                             .Register(*registry)
                             .Add({});
  Gauge& merge_reread =
      BuildGauge()
          .Name("korveld_merge_last_run_reread_reports")
          .Help(
              "Raw brute-force reports the last merge run read again within the commit "
              "grace and had taken in before.")
          .Register(*registry)
          .Add({});
  Counter& merge_total = BuildCounter()
                             .Name("korveld_merge_reports_total")
                             .Help("Raw brute-force reports merged since start-up.")
                             .Register(*registry)
                             .Add({});

  Gauge& rebuild_done =
      BuildGauge()
          .Name("korveld_rebuild_done")
          .Help("1 once the start-up rebuild of agent_level has written its documents.")
          .Register(*registry)
          .Add({});
  Gauge& rebuild_wait =
      BuildGauge()
          .Name("korveld_rebuild_wait_cycles")
          .Help("Update cycles the start-up rebuild still waits before it writes.")
          .Register(*registry)
          .Add({});

  Counter& audit_checked =
      BuildCounter()
          .Name("korveld_audit_agents_checked_total")
          .Help("Agents whose stored summary the audit compared with their events.")
          .Register(*registry)
          .Add({});
  Counter& audit_differing =
      BuildCounter()
          .Name("korveld_audit_agents_differing_total")
          .Help("Audited agents whose stored summary differed from what their events give.")
          .Register(*registry)
          .Add({});
  Gauge& audit_last_difference =
      BuildGauge()
          .Name("korveld_audit_last_difference_timestamp_seconds")
          .Help("When the audit last found a difference, seconds since the epoch (0: never).")
          .Register(*registry)
          .Add({});

  prometheus::Family<Gauge>& missing_indexes =
      BuildGauge()
          .Name("korveld_missing_indexes")
          .Help("Indexes korveld's queries assume that the collection lacks (last check).")
          .Register(*registry);
  // Maps a collection name to its child in missing_indexes. metrics_forget_missing_indexes needs
  // the child's address to call Remove, and the family is otherwise reached only by labels.
  std::map<std::string, Gauge*> missing_by_collection;

  Gauge& resident_memory = BuildGauge()
                               .Name("korveld_resident_memory_bytes")
                               .Help("Resident memory of the korveld process.")
                               .Register(*registry)
                               .Add({});
  Gauge& start_time = BuildGauge()
                          .Name("korveld_start_time_seconds")
                          .Help("When korveld started, seconds since the epoch.")
                          .Register(*registry)
                          .Add({});

  // Runs once, inside all(). Add keeps its own copy of the labels, so the map built in each
  // iteration may go out of scope.
  series() {
    merge_remembered = &remembered.Add({{"table", get_table_name(TABLE_ANTI_BFA_ORIGIN_LOG)}});
    for (size_t i = 0; i < kTableCount; ++i) {
      const std::map<std::string, std::string> labels = {{"table", get_table_name(kTables[i])}};
      table_progress[i] = &progress.Add(labels);
      table_lag[i] = &lag.Add(labels);
      table_last_documents[i] = &last_documents.Add(labels);
      table_documents[i] = &documents.Add(labels);
      table_reread[i] = &reread.Add(labels);
      table_remembered[i] = &remembered.Add(labels);
    }
  }
};

// A function-local static is built on the first call, with thread-safe initialisation as C++11
// requires. Every public function reaches the registry only through this.
series& all() {
  static series s;
  return s;
}

// Loop tick time of the last logged write failure, kept between calls to metrics_cycle_end.
uint32_t g_last_failure_log_ms = 0;
// False until the first failure is logged, so that failure is logged at once, whatever the tick
// count is.
bool g_failure_logged = false;

// Turns a progress key into seconds comparable with time(nullptr). For example, an incident key of
// 5000 becomes 5.0, while other tables' keys pass through unchanged.
double seconds_of(int32_t table, int64_t time) {
  // Incidents page by milliseconds.
  return table == TABLE_INCIDENT_MSG ? static_cast<double>(time) / 1000.0
                                     : static_cast<double>(time);
}

// Clamped at zero, so a key ahead of the wall clock gives no negative lag. With read_to 105 and
// now 100 this returns 0, not -5.
double lag_behind(double now, double read_to) {
  return now > read_to ? now - read_to : 0.0;
}

// A counter follows a module's own running total.
void raise_to(Counter& counter, int64_t total) {
  // Counters only rise, so the module's running total is mirrored by adding the difference. A
  // counter at 40 with a total of 55 gets Increment(15). A total below the counter leaves it
  // unchanged.
  const double counted = counter.Value();
  if (static_cast<double>(total) > counted) counter.Increment(static_cast<double>(total) - counted);
}

int64_t resident_bytes() {
  // statm gives sizes in pages, and its second field is the resident set. The "e" mode flag opens
  // the file close-on-exec in glibc.
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long size = 0;
  long resident = 0;
  const bool ok = std::fscanf(f, "%ld %ld", &size, &resident) == 2;
  std::fclose(f);
  // Pages are multiplied by the page size: 2500 resident pages of 4096 bytes give 10240000. A file
  // that cannot be opened or parsed reports 0 rather than an error.
  return ok ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

int64_t progress_time(int32_t table) {
  // find, not operator[], so a table without a stored key adds no entry to g_last_keys and reads
  // as 0.
  auto it = g_last_keys.find(table);
  return it == g_last_keys.end() ? 0 : it->second.last_update_time;
}

// Copies the modules' figures into the series once per cycle, before the file is written. Gauges
// are overwritten each time, while counters follow running totals through raise_to.
void gather(const cycle_timing& timing) {
  series& s = all();
  const double now = static_cast<double>(time(nullptr));

  // The merge first: the brute-force table is read up to where the merge has come.
  const double merge_key = static_cast<double>(progress_time(TABLE_ANTI_BFA_ORIGIN_LOG));
  // A merge_caught_up_to of 0 means the merge reported no catch-up point, so lag is measured from
  // the stored key instead. With key 900, caught-up point 1000 and now 1030, progress shows 900
  // and lag shows 30.
  const double merged_to = g_cycle_figures.merge_caught_up_to > 0
                               ? static_cast<double>(g_cycle_figures.merge_caught_up_to)
                               : merge_key;
  s.merge_progress.Set(merge_key);
  s.merge_lag.Set(lag_behind(now, merged_to));
  s.merge_reports.Set(static_cast<double>(g_cycle_figures.merge_last_reports));
  raise_to(s.merge_total, g_cycle_figures.merge_total_reports);
  s.merge_reread.Set(static_cast<double>(g_cycle_figures.merge_last_reread));
  s.merge_remembered->Set(static_cast<double>(merge_grace_window().size()));

  for (size_t i = 0; i < kTableCount; ++i) {
    const int32_t table = kTables[i];
    const pass_figures& pass = g_cycle_figures.passes[table];
    const double key = seconds_of(table, progress_time(table));
    double read_to = key;
    // The progress gauge always shows the stored key. Lag uses the pass's caught_up_to only when
    // that is positive, and for the brute-force table it uses merged_to instead.
    if (pass.caught_up_to > 0) {
      read_to = seconds_of(table, pass.caught_up_to);
      // Read up to the merge's progress, which itself read everything there was.
      if (table == TABLE_ANTI_BFA_LOG) read_to = merged_to;
    }
    s.table_progress[i]->Set(key);
    s.table_lag[i]->Set(lag_behind(now, read_to));
    s.table_last_documents[i]->Set(static_cast<double>(pass.last_documents));
    raise_to(*s.table_documents[i], pass.total_documents);
    s.table_reread[i]->Set(static_cast<double>(pass.last_reread));
    s.table_remembered[i]->Set(static_cast<double>(pass_grace_window(table).size()));
  }

  s.merge_phase.Set(timing.merge_seconds);
  s.passes_phase.Set(timing.passes_seconds);
  s.write_phase.Set(timing.write_seconds);
  s.audit_phase.Set(timing.audit_seconds);
  s.cycle_duration.Set(timing.total_seconds);
  // cycles rises on every call, while failed_cycles rises only when a phase set timing.failed.
  // Their difference is the number of clean cycles.
  s.cycles.Increment();
  if (timing.failed) s.failed_cycles.Increment();

  s.written_agents.Set(static_cast<double>(g_cycle_figures.write_pass_agents));
  // A series per table, made at its first use (Add returns the one already there).
  for (const event_count_figures& counts : get_event_count_figures()) {
    const std::map<std::string, std::string> labels = {{"table", counts.table}};
    s.count_chunk.Add(labels).Set(static_cast<double>(counts.chunk_agents));
    s.count_group_from.Add(labels).Set(static_cast<double>(counts.group_from_agents));
    s.count_seconds.Add(labels).Set(counts.last_seconds);
  }
  s.waiting_changes.Set(static_cast<double>(g_agent_risk_map.size()));
  s.pending_entries.Set(static_cast<double>(g_pending_events.size()));
  s.pending_in_db.Set(g_pending_in_db ? 1 : 0);
  s.pending_cached_ids.Set(static_cast<double>(g_pending_db_ids.size()));
  // While g_first_insert is set, the rebuild has not written yet: done shows 0 and wait shows
  // g_max_calc_count. Afterwards they show 1 and 0.
  s.rebuild_done.Set(g_first_insert ? 0 : 1);
  s.rebuild_wait.Set(static_cast<double>(g_first_insert ? g_max_calc_count : 0));
  raise_to(s.audit_checked, g_audit_figures.checked);
  raise_to(s.audit_differing, g_audit_figures.differing);
  s.audit_last_difference.Set(static_cast<double>(g_audit_figures.last_difference_time));
  s.resident_memory.Set(static_cast<double>(resident_bytes()));
}

// Writes `text` to `path` through a temporary file beside it; false with errno set.
bool replace_file(const std::string& path, const std::string& text) {
  // The collector reads only files ending in ".prom": the temporary one is never read.
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the six X's in temp with unique characters and creates the file exclusively.
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A tree installed before the state folder existed: make it.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (!error) fd = mkostemp(temp.data(), O_CLOEXEC);
    // When the folder could not be made, errno carries that error code. Otherwise it keeps
    // whatever the second mkostemp left, which the check below reports.
    errno = error ? error.value() : errno;
  }
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, so its mode is widened before any data goes in.
  bool ok = fchmod(fd, 0644) == 0;  // the collector runs as another user
  // write may take fewer bytes than asked, so the loop resumes at done. EINTR is retried, and a
  // zero return counts as failure so the loop cannot spin.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Keeps the errno of a failed fchmod or write before close can overwrite it.
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  // rename within one folder replaces path in one step, so a reader sees either the old file or
  // the new one, whole.
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  // After a successful close the failure came from rename, so its errno is kept. Otherwise the
  // errno saved before close is reported.
  const int failure = ok ? errno : saved;
  // The temporary file is removed on every failure after it was created, so failed cycles leave no
  // files beside path.
  unlink(temp.c_str());
  errno = failure;
  return false;
}

}  // namespace

// Sets the start-time gauge once; nothing else writes it afterwards.
void metrics_start() {
  all().start_time.Set(static_cast<double>(time(nullptr)));
}

void metrics_cycle_end(const cycle_timing& timing, const std::string& path) {
  gather(timing);
  // An empty path still gathers, so the counters and metrics_text stay current without any file.
  if (path.empty()) return;
  if (replace_file(path, metrics_text())) return;
  const int failure = errno;
  const uint32_t now = timer_ticks2ms(timer_get_ticks());
  // The unsigned subtraction survives tick wrap-around. With a last value of 4294960000 and now
  // 5000, the difference is 12296, which is below 60000, so nothing is logged.
  if (!g_failure_logged ||
      static_cast<uint32_t>(now - g_last_failure_log_ms) > kWriteFailureLogMs) {
    g_failure_logged = true;
    g_last_failure_log_ms = now;
    KLOG(2, "metrics file %s not written: %s", path.c_str(), std::strerror(failure));
  }
}

void metrics_missing_indexes(const char* collection, int missing) {
  series& s = all();
  // operator[] inserts a null pointer for a new collection. Binding a reference lets the next line
  // store the new child's address in the map entry itself.
  Gauge*& gauge = s.missing_by_collection[collection];
  if (gauge == nullptr) gauge = &s.missing_indexes.Add({{"collection", collection}});
  gauge->Set(static_cast<double>(missing));
}

void metrics_forget_missing_indexes(const char* collection) {
  series& s = all();
  auto it = s.missing_by_collection.find(collection);
  if (it == s.missing_by_collection.end()) return;
  // Remove drops the child from later Collect output. The stored pointer must not be used
  // afterwards, so its map entry is erased in the same call.
  s.missing_indexes.Remove(it->second);
  s.missing_by_collection.erase(it);
}

// Collect snapshots every family in the registry, including children added lazily, and the
// serializer turns that snapshot into exposition text.
std::string metrics_text() {
  prometheus::TextSerializer serializer;
  return serializer.Serialize(all().registry->Collect());
}
