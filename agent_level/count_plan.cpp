// The choice of the event-total count commands. The commands' costs are kept by size class;
// together the classes make a cost curve of one $in by its size, which says what a batch
// costs in chunks of any size. The chosen chunk size is the one cheapest per agent (or
// about as cheap, and larger: fewer commands); the whole-table group, whose cost does not
// depend on the batch, is chosen for the batches that the chunks would count more slowly.
#include "agent_level/count_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Weight of a new measurement: the estimate of a form in use follows a table that grows
// within a few batches. One measurement moves an estimate by at most a factor of two, so
// that one slow command does not make a form look bad for long, unless it is a probe and
// finds the form off its estimate by more than that: the table has changed while the form
// was not in use.
constexpr double kSmoothing = 0.3;
constexpr double kOutlier = 2.0;
// A measured form other than the chosen one is tried again after this many batches, or,
// when it is estimated several times slower than the chosen one, after many more.
constexpr uint64_t kProbeEvery = 16;
constexpr uint64_t kRareProbeEvery = 256;
constexpr double kImplausible = 3.0;
// Of the chunk sizes about as cheap per agent as the cheapest, the largest is chosen (the
// fewest commands); the chosen one stays until it is clearly dearer than the cheapest. The
// group is taken up only where it is clearly faster than the chunks. So two forms that
// cost the same do not take turns.
constexpr double kNearlyAsCheap = 1.1;
constexpr double kClearlyDearer = 1.3;
constexpr double kGroupGain = 0.95;
// A probe is given up once it has taken twice what the chosen form is estimated to take for
// the same agents (at least this long): one probe never costs a cycle much.
constexpr double kProbeLimitFactor = 2.0;
constexpr double kProbeLimitFloorMs = 100.0;
// A command is never taken as cheaper than this.
constexpr double kLeastMs = 0.01;

constexpr size_t kLargest = count_plan::kLadder[count_plan::kRungs - 1];

// `agents` agents from `first` on in chunks of at most `chunk`, as even as they come, so
// that every chunk of a batch larger than `chunk` holds more than half of it.
void append_chunks(std::vector<count_command>& commands, size_t first, size_t agents,
                   size_t chunk) {
  if (agents == 0) return;
  const size_t count = (agents + chunk - 1) / chunk;
  const size_t base = agents / count;
  const size_t larger = agents % count;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = base + (i < larger ? 1 : 0);
    commands.push_back(count_command{first, size, false, false, 0});
    first += size;
  }
}

int64_t probe_limit(double chosen_ms) {
  return static_cast<int64_t>(
      std::ceil(std::max(kProbeLimitFloorMs, kProbeLimitFactor * chosen_ms)));
}

}  // namespace

size_t count_plan::class_of(size_t agents) {
  for (size_t i = 0; i < kClasses; ++i) {
    if (agents <= kSizes[i]) return i;
  }
  return kClasses - 1;
}

size_t count_plan::chunk_agents() const {
  if (pinned_) return pin_;
  return chunk_ == kNone ? kLargest : kLadder[chunk_];
}

bool count_plan::estimated(size_t size_class) const {
  const form_cost& cost = classes_[size_class];
  if (!cost.measured) return false;
  if (!cost.given_up) return true;
  // A probe given up tells only that its size takes longer than that; such a size counts
  // only while no other has been measured in full.
  for (const form_cost& other : classes_) {
    if (other.measured && !other.given_up) return false;
  }
  return true;
}

double count_plan::in_cost(double agents) const {
  const form_cost* below = nullptr;
  for (size_t i = 0; i < kClasses; ++i) {
    if (!estimated(i)) continue;
    const form_cost& cost = classes_[i];
    if (agents <= cost.agents) {
      if (below == nullptr) return cost.ms;  // a smaller $in is not taken as cheaper
      const double share = (agents - below->agents) / (cost.agents - below->agents);
      return below->ms + share * (cost.ms - below->ms);
    }
    below = &cost;
  }
  // Beyond the largest measured size: its cost per agent.
  return below == nullptr ? 0 : below->ms * agents / below->agents;
}

double count_plan::chunked_cost(size_t agents) const {
  const size_t chunk = chunk_agents();
  const size_t count = (agents + chunk - 1) / chunk;
  return static_cast<double>(count) *
         in_cost(static_cast<double>(agents) / static_cast<double>(count));
}

std::vector<count_command> count_plan::chosen(size_t agents) const {
  std::vector<count_command> commands;
  if (pinned_ ? pin_ == 0 : group_from_ > 0 && agents >= group_from_) {
    commands.push_back(count_command{0, agents, true, false, 0});
  } else {
    append_chunks(commands, 0, agents, std::min(chunk_agents(), agents));
  }
  return commands;
}

size_t count_plan::probe_for(size_t agents, const std::vector<count_command>& chosen) const {
  // Forms this batch measures anyway are not tried.
  bool measures[kClasses] = {};
  bool measures_group = false;
  for (const count_command& command : chosen) {
    if (command.whole_table) {
      measures_group = true;
    } else {
      measures[class_of(command.agents)] = true;
    }
  }
  const auto open = [&](size_t size) { return !measures[class_of(size)]; };
  // The group can only pay where the chunks take more than one command.
  const bool group_open = !measures_group && agents > chunk_agents();

  // Never measured: first the whole batch in one $in, then the ladder's sizes nearest the
  // chosen one, then the group.
  if (open(agents) && !classes_[class_of(agents)].measured) return agents;
  size_t nearest = kNone;
  const auto distance = [this](size_t rung) {
    return rung > chunk_ ? rung - chunk_ : chunk_ - rung;
  };
  for (size_t i = 0; i < kRungs && kLadder[i] < agents; ++i) {
    if (!open(kLadder[i]) || classes_[class_of_rung(i)].measured) continue;
    if (nearest == kNone || distance(i) < distance(nearest)) nearest = i;
  }
  if (nearest != kNone) return kLadder[nearest];
  if (group_open && !group_.measured) return kGroup;

  // Measured, but not lately: the one measured longest ago. A form that ran into a probe's
  // limit, or is estimated several times slower than the chosen one, only rarely.
  const double chosen_per_agent = per_agent(chunk_);
  size_t stale = kNone;
  uint64_t oldest = 0;
  const auto consider = [&](size_t form, const form_cost& cost, bool likely) {
    const uint64_t age = batches_ - cost.at;
    if (age < (likely ? kProbeEvery : kRareProbeEvery) || age <= oldest) return;
    stale = form;
    oldest = age;
  };
  const auto consider_size = [&](size_t size) {
    const form_cost& cost = classes_[class_of(size)];
    if (!open(size) || !cost.measured) return;
    consider(size, cost,
             !cost.given_up && cost.ms / cost.agents <= kImplausible * chosen_per_agent);
  };
  for (size_t i = 0; i < kRungs && kLadder[i] < agents; ++i) consider_size(kLadder[i]);
  consider_size(agents);
  if (group_open && group_.measured) {
    consider(kGroup, group_, !group_.given_up && group_.ms <= kImplausible * chunked_cost(agents));
  }
  return stale;
}

std::vector<count_command> count_plan::plan(size_t agents) {
  ++batches_;
  std::vector<count_command> commands = chosen(agents);
  // Before anything is measured the batch goes in one $in, which is no probe.
  if (pinned_ || chunk_ == kNone || probed_) return commands;
  const size_t probe = probe_for(agents, commands);
  if (probe == kNone) return commands;
  probed_ = true;
  if (probe == kGroup) {
    return {count_command{0, agents, true, true, probe_limit(chunked_cost(agents))}};
  }
  // One chunk of the batch in the probed size; the rest as chosen. A batch that the group
  // counts keeps it for the rest: it costs the same for fewer agents.
  const bool grouped = commands.front().whole_table;
  std::vector<count_command> probing = {
      count_command{0, probe, false, true, probe_limit(grouped ? group_.ms : chunked_cost(probe))}};
  if (probe == agents) return probing;
  if (grouped) {
    probing.push_back(count_command{probe, agents - probe, true, false, 0});
    return probing;
  }
  for (count_command command : chosen(agents - probe)) {
    command.first += probe;
    probing.push_back(command);
  }
  return probing;
}

void count_plan::learn(const count_command& command, double ms, bool given_up) {
  ms = std::max(ms, kLeastMs);
  form_cost& cost = command.whole_table ? group_ : classes_[class_of(command.agents)];
  // A group's cost does not depend on the agents it keeps.
  const double agents = command.whole_table ? 1.0 : static_cast<double>(command.agents);
  const double sample = ms / agents;
  const double estimate = cost.measured ? cost.ms / cost.agents : 0;
  if (!cost.measured || (given_up && sample > estimate) ||
      (command.probe && !given_up &&
       (sample > kOutlier * estimate || kOutlier * sample < estimate))) {
    // First measured, known to take longer, or changed while not in use.
    cost.agents = agents;
    cost.ms = ms;
  } else if (!given_up) {
    cost.agents += kSmoothing * (agents - cost.agents);
    const double bounded = std::clamp(ms, cost.ms / kOutlier, cost.ms * kOutlier);
    cost.ms += kSmoothing * (bounded - cost.ms);
  }
  cost.measured = true;
  cost.given_up = given_up;
  cost.at = batches_;
  choose();
}

void count_plan::choose() {
  if (pinned_) return;
  size_t best = kNone;
  for (size_t i = 0; i < kRungs; ++i) {
    if (!estimated(class_of_rung(i))) continue;
    if (best == kNone || per_agent(i) < per_agent(best)) best = i;
  }
  if (best == kNone) {
    // Only sizes between the ladder's are measured yet: the ladder size that holds them.
    for (size_t i = 0; i < kClasses && best == kNone; ++i) {
      if (estimated(i)) best = i / 2;
    }
    if (best == kNone) return;
  }
  size_t target = best;
  for (size_t i = kRungs - 1; i > best; --i) {
    if (estimated(class_of_rung(i)) && per_agent(i) <= kNearlyAsCheap * per_agent(best)) {
      target = i;
      break;
    }
  }
  const bool keep = chunk_ != kNone && chunk_ > target && estimated(class_of_rung(chunk_)) &&
                    per_agent(chunk_) <= kClearlyDearer * per_agent(best);
  if (!keep) chunk_ = target;

  // The smallest batch that one $group counts faster than the chunks. It can only be one
  // that the chunks count in more than one command: a group reads the whole table, one $in
  // no more than that. A threshold stays while the two still cost about the same there.
  // The chunks' cost grows with the batch, so a binary search finds it.
  const size_t fewest = chunk_agents() + 1;
  if (!group_.measured || group_.given_up || fewest > kLargest) {
    group_from_ = 0;
    return;
  }
  if (group_from_ >= fewest) {
    const double ratio = group_.ms / chunked_cost(group_from_);
    if (ratio >= kGroupGain && ratio <= 1.0 / kGroupGain) return;
  }
  const double gain = group_from_ > 0 ? 1.0 : kGroupGain;
  const auto group_pays = [&](size_t agents) { return group_.ms < gain * chunked_cost(agents); };
  if (!group_pays(kLargest)) {
    group_from_ = 0;
    return;
  }
  size_t low = fewest;
  size_t high = kLargest;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (group_pays(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  group_from_ = low;
}

std::string count_plan::describe(size_t chunk, size_t group_from) const {
  char text[256];
  int used = 0;
  if (chunk == kNone) {
    used = std::snprintf(text, sizeof(text), "one $in of the whole batch");
  } else {
    used = std::snprintf(text, sizeof(text), "$in chunks of up to %zu agents (%.3f ms per agent)",
                         kLadder[chunk], per_agent(chunk));
  }
  if (group_from > 0 && used >= 0 && static_cast<size_t>(used) < sizeof(text)) {
    char batches[64];
    if (group_from == 1) {
      std::snprintf(batches, sizeof(batches), "every batch");
    } else {
      std::snprintf(batches, sizeof(batches), "batches of %zu agents or more", group_from);
    }
    std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used),
                  ", one $group over the table for %s (%.0f ms)", batches, group_.ms);
  }
  return text;
}

bool count_plan::take_change(std::string& line) {
  if (pinned_) return false;
  const bool grouped = group_from_ > 0;
  bool changed = chunk_ != noted_chunk_ || grouped != (noted_group_from_ > 0);
  // The group's threshold moves with every measurement: named again when it has halved or
  // doubled.
  if (!changed && grouped) {
    const double ratio = static_cast<double>(group_from_) / static_cast<double>(noted_group_from_);
    changed = ratio > 2.0 || ratio < 0.5;
  }
  if (!changed) return false;
  line = "counted in " + describe(chunk_, group_from_) + " from now on; was " +
         describe(noted_chunk_, noted_group_from_);
  noted_chunk_ = chunk_;
  noted_group_from_ = group_from_;
  return true;
}
