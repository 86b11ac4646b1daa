// The indexes korveld's queries assume, and how a database's listing is compared with them.
// Nothing here runs by itself: the daemon checks at start-up and on reload, and only the
// operator's korvel-indexes --create ever creates one.
#include "db/indexes.h"

#include <cstring>

#include "db/owners.h"

namespace {

// MongoDB's code for a namespace that does not exist.
constexpr uint32_t kNamespaceNotFound = 26;

// Builds an all-ascending key list: {"time", "_id"} becomes {time: 1, _id: 1}, the only form the
// wanted list uses.
index_keys keys_of(std::initializer_list<const char*> fields) {
  index_keys keys;
  for (const char* field : fields) keys.push_back({field, 1});
  return keys;
}

// Owns a collection handle of a client.
class handle_owner {
 public:
  // Takes the handle and destroys it when the owner goes out of scope. Copying is deleted so that
  // one handle is never destroyed twice.
  explicit handle_owner(mongoc_collection_t* handle) : handle_(handle) {}
  ~handle_owner() { mongoc_collection_destroy(handle_); }
  handle_owner(const handle_owner&) = delete;
  handle_owner& operator=(const handle_owner&) = delete;
  mongoc_collection_t* get() const { return handle_; }

 private:
  mongoc_collection_t* handle_;
};

// Reads a numeric key value by its sign: 1 or 1.0 gives 1, -1 gives -1, and 0 gives 0. A
// non-number such as "hashed" or "text" also gives 0, which index_serves refuses.
int direction_of(const bson_iter_t* value) {
  if (!BSON_ITER_HOLDS_NUMBER(value)) return 0;
  const double number = bson_iter_as_double(value);
  return number > 0 ? 1 : number < 0 ? -1 : 0;
}

}  // namespace

// A function-local static, built on the first call. Every later call returns the same vector.
const std::vector<const char*>& checked_collections() {
  static const std::vector<const char*> names = {
      "virus_file_log",    "webshell_log",     "domain_log",   "anti_bfa_log",
      "nofile_attack_log", "leak_info_log",    "incident_msg", "anti_bfa_origin_log",
      "behavior_log",      "interception_log", "agent_level",  "agent_level_pending_log",
      "cache_data"};
  return names;
}

const std::vector<wanted_index>& wanted_indexes() {
  // A collection may appear more than once here: virus_file_log has both a pass index and an
  // agent_id index. agent_level, agent_level_pending_log and cache_data are checked but want none.
  static const std::vector<wanted_index> indexes = {
      {"virus_file_log", keys_of({"time", "_id"}), index_use::pass},
      {"webshell_log", keys_of({"time", "_id"}), index_use::pass},
      {"domain_log", keys_of({"domain_update_time", "_id"}), index_use::pass},
      {"anti_bfa_log", keys_of({"time", "_id"}), index_use::pass},
      {"nofile_attack_log", keys_of({"time", "_id"}), index_use::pass},
      {"leak_info_log", keys_of({"update_time", "_id"}), index_use::pass},
      {"incident_msg", keys_of({"merged", "update_time", "incident_id"}), index_use::pass},
      {"anti_bfa_origin_log", keys_of({"time", "_id"}), index_use::merge},
      {"virus_file_log", keys_of({"agent_id"}), index_use::event_total},
      {"anti_bfa_log", keys_of({"agent_id"}), index_use::event_total},
      {"webshell_log", keys_of({"agent_id"}), index_use::event_total},
      {"nofile_attack_log", keys_of({"agent_id"}), index_use::event_total},
      {"incident_msg", keys_of({"agent_id"}), index_use::event_total},
      {"domain_log", keys_of({"agent_id"}), index_use::event_total},
      {"leak_info_log", keys_of({"agent_id"}), index_use::audit},
      {"behavior_log", keys_of({"time"}), index_use::statistics},
      {"interception_log", keys_of({"last_time"}), index_use::statistics},
  };
  return indexes;
}

// A linear strcmp scan of the wanted list. "behavior_log" gives true; "cache_data" gives false.
bool wants_indexes(const char* collection) {
  for (const wanted_index& index : wanted_indexes()) {
    if (std::strcmp(index.collection, collection) == 0) return true;
  }
  return false;
}

// {time,1},{_id,1} becomes "{time: 1, _id: 1}". An empty list gives "{}".
std::string index_keys_text(const index_keys& keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += keys[i].field + ": " + std::to_string(keys[i].direction);
  }
  return text + "}";
}

std::string index_cost_text(const wanted_index& index) {
  const std::string name = index.collection;
  // event_total, audit and statistics are worded without the collection name. The return after the
  // switch covers a value outside the five named uses.
  switch (index.use) {
    case index_use::pass:
      return "every pass over " + name + " scans the collection";
    case index_use::merge:
      return "every brute-force merge run over " + name + " scans the collection";
    case index_use::event_total:
      return "every write pass counts by scanning the collection";
    case index_use::audit:
      return "every audit step scans the collection";
    case index_use::statistics:
      return "every statistics cache refresh scans the collection";
  }
  return "queries scan the collection";
}

// Joins field_direction pairs with "_". {time:1,_id:1} gives "time_1" + "_" + "_id_1" =
// "time_1__id_1"; the double underscore comes from _id's own leading underscore.
std::string index_default_name(const index_keys& keys) {
  std::string name;
  for (const index_key& key : keys) {
    if (!name.empty()) name += "_";
    name += key.field + "_" + std::to_string(key.direction);
  }
  return name;
}

// Trace with want {time:1,_id:1}. A have of {time:-1,_id:-1,x:1} keeps reversed true and serves. A
// have of {time:1,_id:-1} clears both flags and fails. A want of {} or a shorter have fails at
// once.
bool index_serves(const index_keys& have, const index_keys& want) {
  if (want.empty() || have.size() < want.size()) return false;
  bool same = true;
  bool reversed = true;
  for (size_t i = 0; i < want.size(); ++i) {
    // A direction of 0 anywhere in the compared prefix (hashed, text) rejects the index whatever
    // its field names.
    if (have[i].field != want[i].field || have[i].direction == 0) return false;
    same = same && have[i].direction == want[i].direction;
    reversed = reversed && have[i].direction == -want[i].direction;
  }
  return same || reversed;
}

bool usable_index_keys(const bson_t* description, index_keys* keys) {
  bson_iter_t iter;
  // Stops on the first disqualifying field, wherever it stands relative to "key". *keys is written
  // only when true is returned.
  if (!bson_iter_init(&iter, description)) return false;
  bool have_key = false;
  index_keys found;
  while (bson_iter_next(&iter)) {
    const char* name = bson_iter_key(&iter);
    if (std::strcmp(name, "partialFilterExpression") == 0 || std::strcmp(name, "collation") == 0) {
      return false;
    }
    if (std::strcmp(name, "hidden") == 0 && bson_iter_as_bool(&iter)) return false;
    // A "key" that is not a document is skipped. The description is then rejected at the end
    // unless a usable key document was read.
    if (std::strcmp(name, "key") != 0 || !BSON_ITER_HOLDS_DOCUMENT(&iter)) continue;
    bson_iter_t field;
    if (!bson_iter_recurse(&iter, &field)) return false;
    while (bson_iter_next(&field)) found.push_back({bson_iter_key(&field), direction_of(&field)});
    have_key = true;
  }
  // Rejects a description with no key, or with an empty key document.
  if (!have_key || found.empty()) return false;
  *keys = std::move(found);
  return true;
}

// Each wanted entry of the collection is checked on its own against every listed index. The
// returned pointers point into the static wanted list, so they stay valid.
std::vector<const wanted_index*> missing_indexes(const char* collection,
                                                 const std::vector<index_keys>& have) {
  std::vector<const wanted_index*> missing;
  for (const wanted_index& index : wanted_indexes()) {
    if (std::strcmp(index.collection, collection) != 0) continue;
    bool served = false;
    for (const index_keys& keys : have) served = served || index_serves(keys, index.keys);
    if (!served) missing.push_back(&index);
  }
  return missing;
}

index_listing list_indexes(mongoc_client_t* client, const char* db_name, const char* collection) {
  index_listing listing;
  handle_owner handle(mongoc_client_get_collection(client, db_name, collection));
  cursor_owner cursor;
  *cursor.address() = mongoc_collection_find_indexes_with_opts(handle.get(), nullptr);
  // Counts every description, usable or not. A collection whose only indexes are unusable is
  // therefore still listed, not absent.
  size_t described = 0;
  const bson_t* description = nullptr;
  while (mongoc_cursor_next(cursor.get(), &description)) {
    ++described;
    index_keys keys;
    if (usable_index_keys(description, &keys)) listing.usable.push_back(std::move(keys));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    // When the driver does report the collection as missing, that is absent rather than failed.
    if (error.code == kNamespaceNotFound) {
      listing.state = index_listing::absent;
      return listing;
    }
    listing.error = error;
    listing.state = index_listing::failed;
    return listing;
  }
  // The driver answers a missing collection with no indexes; an existing one has `_id`'s.
  listing.state = described == 0 ? index_listing::absent : index_listing::listed;
  return listing;
}

bool server_out_of_reach(const bson_error_t& error) {
  // Server selection and stream errors are reported whatever the collection was. Other domains,
  // such as a server error, end up as failed.
  return error.domain == MONGOC_ERROR_SERVER_SELECTION || error.domain == MONGOC_ERROR_STREAM;
}

bool create_index(mongoc_client_t* client, const char* db_name, const wanted_index& index,
                  bson_error_t* error) {
  // Builds {createIndexes: <collection>, indexes: [{key: {...}, name: <default name>}]}. Each
  // child document must be ended before its parent (key, entry, then list) for the command to be
  // complete.
  bson_owner command(bson_new());
  BSON_APPEND_UTF8(command.get(), "createIndexes", index.collection);
  bson_t list, entry, key;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &list);
  BSON_APPEND_DOCUMENT_BEGIN(&list, "0", &entry);
  BSON_APPEND_DOCUMENT_BEGIN(&entry, "key", &key);
  for (const index_key& field : index.keys) {
    BSON_APPEND_INT32(&key, field.field.c_str(), field.direction);
  }
  bson_append_document_end(&entry, &key);
  BSON_APPEND_UTF8(&entry, "name", index_default_name(index.keys).c_str());
  bson_append_document_end(&list, &entry);
  bson_append_array_end(command.get(), &list);

  // The database handle and the reply are released on both outcomes. Only the boolean and *error
  // reach the caller.
  mongoc_database_t* database = mongoc_client_get_database(client, db_name);
  bson_t reply;
  const bool ok =
      mongoc_database_write_command_with_opts(database, command.get(), nullptr, &reply, error);
  bson_destroy(&reply);
  mongoc_database_destroy(database);
  return ok;
}
