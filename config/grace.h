// What an incremental reader has taken in lately. Writers stamp a document with the second
// it arrived and may commit it a little later, so every read starts again a few seconds
// back (the commit grace) and takes in only what it has not taken in before: the memory
// holds the documents of those few seconds, nothing older.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include <bson/bson.h>

// A document's place in the (time, id) order of a read: the id as text with its BSON type
// (a string, or an ObjectId as its 24 hex characters).
struct doc_key {
  int64_t time = 0;
  std::string id;  // empty: before every id of `time`
  bson_type_t id_type = BSON_TYPE_UTF8;
};

// True when `a` comes before `b` in the server's order: by time, then by id, every string
// before every ObjectId (an empty id before both).
bool doc_key_less(const doc_key& a, const doc_key& b);

// The recent documents one reader has taken in, and where its next read starts again.
class grace_window {
 public:
  // Whether a read has set where the next one starts again (none before the first).
  bool has_floor() const { return has_floor_; }
  // The time (the reader's unit) from which the next read reads everything again.
  int64_t floor() const { return floor_; }

  // Whether the document was taken in by an earlier read.
  bool contains(const doc_key& key) const;
  // Notes a document taken in.
  void remember(const doc_key& key);
  // After a read that covered everything from where it started: the next starts at
  // `next_floor`; what lies below it is forgotten (it is never read again).
  void advance(int64_t next_floor);
  // The documents remembered.
  size_t size() const { return size_; }
  void clear();

 private:
  bool has_floor_ = false;
  int64_t floor_ = 0;
  std::map<int64_t, std::unordered_set<std::string>> by_time_;  // type letter + id
  size_t size_ = 0;
};

// The commit grace of a reader whose times are in `unit_per_second` units per second
// (1000 for milliseconds): the setting in force, in that unit.
int64_t commit_grace_in(int64_t unit_per_second);
