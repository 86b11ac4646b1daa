// The index check of start-up and reload: korveld names each index its queries assume that
// a collection lacks, and what that costs, and keeps the count in the metrics file. It never
// creates one (korvel-indexes --create does, at the operator's word).
#include <string>
#include <vector>

#include "daemon/korveld.h"
#include "daemon/metrics.h"
#include "db/dbconn.h"
#include "db/indexes.h"
#include "platform/log.h"

void check_indexes() {
  mongoc_client_t* client = db_conn.get_client();
  if (client == nullptr) return;
  const std::vector<const char*>& collections = checked_collections();
  std::string absent;
  int missing_total = 0;
  for (size_t i = 0; i < collections.size(); ++i) {
    const char* name = collections[i];
    const index_listing listing = list_indexes(client, db_conn.get_db_name(), name);
    if (listing.state == index_listing::failed) {
      KLOG(2, "list indexes of %s failed: %s", name, listing.error.message);
      if (server_out_of_reach(listing.error)) {
        KLOG(2, "index check stopped: %zu collections not checked", collections.size() - i - 1);
        return;
      }
      continue;
    }
    if (listing.state == index_listing::absent && wants_indexes(name)) {
      // Not there yet: nothing scans it now, and whoever creates it may add the indexes.
      absent += absent.empty() ? name : std::string(", ") + name;
      metrics_forget_missing_indexes(name);
      continue;
    }
    const std::vector<const wanted_index*> missing = missing_indexes(name, listing.usable);
    for (const wanted_index* index : missing) {
      KLOG(2, "missing index %s on %s: %s", index_keys_text(index->keys).c_str(), name,
           index_cost_text(*index).c_str());
    }
    metrics_missing_indexes(name, static_cast<int>(missing.size()));
    missing_total += static_cast<int>(missing.size());
  }
  if (!absent.empty()) {
    KLOG(3, "index check: collections not created yet, their indexes not checked: %s",
         absent.c_str());
  }
  KLOG(3, "index check: %d indexes missing", missing_total);
}
