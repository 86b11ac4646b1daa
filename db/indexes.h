// The indexes korveld's queries assume on the collections it reads or writes, and the check
// of a database against them. This is the one list of them: the README's "Indexes" table,
// the daemon's start-up check and korvel-indexes all follow it.
#pragma once

#include <string>
#include <vector>

#include <mongoc/mongoc.h>

// One field of an index key: 1 ascending, -1 descending, 0 another kind ("hashed", "text").
struct index_key {
  std::string field;
  int direction = 1;
};
using index_keys = std::vector<index_key>;

// What korveld does with an index, which is what its absence costs.
enum class index_use {
  pass,         // the incremental pass over an event table
  merge,        // the brute-force merge over the raw reports
  event_total,  // the event total counted for each agent the write pass writes
  audit,        // the audit's reading of a few agents' events
  statistics,   // the statistics cache's newest record and seven-day window
};

struct wanted_index {
  const char* collection;
  index_keys keys;
  index_use use;
};

// Every collection korveld reads or writes, each once, in a fixed order.
const std::vector<const char*>& checked_collections();

// The indexes korveld's queries assume, beyond each collection's `_id` index.
const std::vector<wanted_index>& wanted_indexes();

// True when `collection` has an index in the list above.
bool wants_indexes(const char* collection);

// The keys as the README writes them: "{time: 1, _id: 1}".
std::string index_keys_text(const index_keys& keys);

// What the index's absence costs: "every pass over virus_file_log scans the collection".
std::string index_cost_text(const wanted_index& index);

// The name MongoDB would give the index by default: "time_1__id_1".
std::string index_default_name(const index_keys& keys);

// True when an index with keys `have` serves the queries that want `want`: `want` is a
// prefix of `have` (extra trailing fields do not hurt), every direction the same or every
// direction reversed (the server walks an index either way).
bool index_serves(const index_keys& have, const index_keys& want);

// The keys of one listIndexes description into *keys; false for an index that serves only
// some queries (partial, hidden, or with a collation of its own) or that cannot be read.
bool usable_index_keys(const bson_t* description, index_keys* keys);

// The wanted indexes of `collection` that no index of `have` serves.
std::vector<const wanted_index*> missing_indexes(const char* collection,
                                                 const std::vector<index_keys>& have);

// The indexes of one collection, as one listIndexes command found them.
struct index_listing {
  enum { listed, absent, failed } state = failed;
  std::vector<index_keys> usable;  // listed: the indexes that serve every query
  bson_error_t error{};            // failed: why
};

// Lists the indexes of `collection` of database `db_name` (one listIndexes command, more
// only for a reply of many batches). A collection that does not exist is `absent`.
index_listing list_indexes(mongoc_client_t* client, const char* db_name, const char* collection);

// True when a failed listing's error says the server is out of reach: a listing of
// another collection would fail the same way.
bool server_out_of_reach(const bson_error_t& error);

// Creates `index` under its default name (one createIndexes command); false with *error set.
bool create_index(mongoc_client_t* client, const char* db_name, const wanted_index& index,
                  bson_error_t* error);
