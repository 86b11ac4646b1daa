// korvel-indexes: names the indexes korveld's queries assume that the database of this
// installation lacks, and with --create creates them: creating indexes on the manager's
// collections is the operator's decision, never the daemon's. It reads the MongoDB URL
// from the installation's protected values, as korveld does, and never prints it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/client.h"
#include "db/dbbase.h"
#include "db/dbconn.h"
#include "db/indexes.h"
#include "platform/log.h"
#include "platform/secret.h"

static mongoc_db s_mongoc_db;

namespace {

constexpr int kNoneMissing = 0;
constexpr int kSomeMissing = 1;
constexpr int kFailed = 2;

int usage() {
  std::fprintf(stderr,
               "usage: korvel-indexes            list the missing indexes (status 1 when any)\n"
               "       korvel-indexes --create   create them\n");
  return kFailed;
}

// A driver message as it may be shown: the URL's credentials are hidden from it.
std::string shown(const bson_error_t& error) {
  return log_scrub(error.message, std::strlen(error.message));
}

mongoc_client_t* open_client() {
  char url[129] = {0};
  const int ret = get_business_value("mongo", "default_mongodb_url", 0, 1, url, 128);
  hide_url_credentials(url);
  if (ret < 0) {
    std::fprintf(stderr,
                 "korvel-indexes: cannot read the MongoDB URL (mongo/default_mongodb_url): %d\n",
                 ret);
    return nullptr;
  }
  mongoc_client_t* client = new_mongo_client(url);
  explicit_bzero(url, sizeof(url));
  if (client == nullptr) {
    std::fprintf(stderr, "korvel-indexes: the MongoDB URL is refused\n");
    return nullptr;
  }
  // From here on every failure is told by this tool's own lines; the driver's warnings
  // (such as FerretDB's refusal of "endSessions" at the end) would only be noise.
  s_log_level = 1;
  return client;
}

// Lists every collection; each missing index is printed or, with `create`, created.
int check(mongoc_client_t* client, bool create) {
  bool failed = false;
  bool missing_any = false;
  const std::vector<const char*>& collections = checked_collections();
  for (const char* name : collections) {
    const index_listing listing = list_indexes(client, kKorvelDatabase, name);
    if (listing.state == index_listing::failed) {
      std::fprintf(stderr, "korvel-indexes: cannot list the indexes of %s: %s\n", name,
                   shown(listing.error).c_str());
      if (server_out_of_reach(listing.error)) return kFailed;
      failed = true;
      continue;
    }
    if (listing.state == index_listing::absent) {
      if (wants_indexes(name)) {
        std::printf("collection %s does not exist yet: its indexes are not checked\n", name);
      }
      continue;
    }
    for (const wanted_index* index : missing_indexes(name, listing.usable)) {
      const std::string keys = index_keys_text(index->keys);
      if (!create) {
        std::printf("missing index %s on %s: %s\n", keys.c_str(), name,
                    index_cost_text(*index).c_str());
        missing_any = true;
        continue;
      }
      bson_error_t error;
      if (create_index(client, kKorvelDatabase, *index, &error)) {
        std::printf("created index %s on %s (%s)\n", keys.c_str(), name,
                    index_default_name(index->keys).c_str());
      } else {
        std::fprintf(stderr, "korvel-indexes: cannot create index %s on %s: %s\n", keys.c_str(),
                     name, shown(error).c_str());
        failed = true;
      }
    }
  }
  if (std::fflush(stdout) != 0) failed = true;
  if (failed) return kFailed;
  return missing_any ? kSomeMissing : kNoneMissing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return usage();
  const bool create = argc == 2;
  if (create && std::strcmp(argv[1], "--create") != 0) return usage();
  mongoc_client_t* client = open_client();
  if (client == nullptr) return kFailed;
  const int status = check(client, create);
  mongoc_client_destroy(client);
  return status;
}
