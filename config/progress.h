// Progress store: where each incremental reader stopped, by table type. Only entry 5
// (the brute-force origin log) survives restarts, through the progress file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <bson/bson.h>

struct last_key {
  std::string last_update_id;    // empty when unset; an ObjectId as its 24 hex characters
  int64_t last_update_time = 0;  // seconds; milliseconds for table 10
  // The BSON type of the id, so that a pass compares it as the server stores it: a string
  // or an ObjectId. Entry 5 (the merge's, saved in the progress file) is always text.
  bson_type_t last_update_id_type = BSON_TYPE_UTF8;
};

extern std::map<int32_t, last_key> g_last_keys;

// Finds or creates the entry of `type` and sets its fields (level-4 trace line).
void save_last_key(int32_t type, const std::string& id, int64_t time,
                   bson_type_t id_type = BSON_TYPE_UTF8);

// Copies the entry of `type` into the outputs (`id_type` when given) when it exists;
// never creates one.
void get_last_key(int32_t type, int64_t& time, std::string& id, bson_type_t* id_type = nullptr);

// Finds or creates entry 5 and fills it from the progress file.
void load_last_keys();
