// The commit-grace memory of an incremental reader (see grace.h).
#include "config/grace.h"

#include "config/config.h"

namespace {

// The id as one text: a letter for its type, then the id.
std::string entry_of(const doc_key& key) {
  std::string entry;
  entry.reserve(key.id.size() + 1);
  entry.push_back(key.id_type == BSON_TYPE_OID ? 'o' : 's');
  entry.append(key.id);
  return entry;
}

// Strings sort before ObjectIds on the server.
int type_rank(const doc_key& key) {
  if (key.id.empty()) return 0;
  return key.id_type == BSON_TYPE_OID ? 2 : 1;
}

}  // namespace

bool doc_key_less(const doc_key& a, const doc_key& b) {
  if (a.time != b.time) return a.time < b.time;
  const int ra = type_rank(a);
  const int rb = type_rank(b);
  if (ra != rb) return ra < rb;
  return a.id < b.id;  // byte order, as the server compares strings and ObjectIds
}

bool grace_window::contains(const doc_key& key) const {
  auto second = by_time_.find(key.time);
  return second != by_time_.end() && second->second.count(entry_of(key)) != 0;
}

void grace_window::remember(const doc_key& key) {
  if (by_time_[key.time].insert(entry_of(key)).second) ++size_;
}

void grace_window::advance(int64_t next_floor) {
  has_floor_ = true;
  floor_ = next_floor;
  while (!by_time_.empty() && by_time_.begin()->first < next_floor) {
    size_ -= by_time_.begin()->second.size();
    by_time_.erase(by_time_.begin());
  }
}

void grace_window::clear() {
  has_floor_ = false;
  floor_ = 0;
  by_time_.clear();
  size_ = 0;
}

int64_t commit_grace_in(int64_t unit_per_second) {
  return g_update_settings.commit_grace * unit_per_second;
}
