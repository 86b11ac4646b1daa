// How the write pass counts one event-total table for a batch of agents. What a count
// command costs depends on the server: where every command scans the table, the fewer the
// better; where an $in is served by an index, it costs what it matches; on some servers a
// long $in costs far more per agent than a short one, and one $group over the whole table
// beats them all once a batch holds most of the table's agents. A count_plan measures the
// forms on the server at hand and counts each batch in the one it estimates cheapest, and
// keeps measuring: a form never tried, or not lately, is tried on one command now and then.
// It touches no database: the write pass runs the commands and reports what each cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

// One command of a batch's counts. It counts the batch's agents [first, first + agents):
// by an $in of exactly those, or by one $group over the whole table of which it keeps them.
struct count_command {
  size_t first = 0;
  size_t agents = 0;
  bool whole_table = false;
  bool probe = false;    // tries a form other than the chosen one
  int64_t limit_ms = 0;  // a probe is given up after this long; 0: no limit
};

// One instance per event-total table, kept for the process's life.
class count_plan {
 public:
  // The $in chunk sizes that are chosen from. The largest is the write pass's largest
  // batch: before anything is measured a batch is counted by one $in of all of it.
  static constexpr size_t kLadder[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000};
  static constexpr size_t kRungs = std::size(kLadder);

  // A new update cycle: the plan may try one other form again (one command at most).
  void new_cycle() { probed_ = false; }
  // The commands that count a batch of `agents` (at least 1) agents, a probe first if any.
  std::vector<count_command> plan(size_t agents);
  // The commands that count such a batch in the chosen form, without a probe: for a batch
  // whose probe was given up.
  std::vector<count_command> chosen(size_t agents) const;
  // Takes in what a command of this plan cost; `given_up` when it ran into its limit.
  void learn(const count_command& command, double ms, bool given_up);

  // The chosen form: $in chunks of at most chunk_agents() agents, and one $group over the
  // table for batches of group_from_agents() agents or more (0: for none).
  size_t chunk_agents() const;
  size_t group_from_agents() const { return pinned_ ? (pin_ == 0 ? 1 : 0) : group_from_; }
  // Once per change of the chosen form: "counted in ... from now on; was ..." with the
  // estimates behind it. False when nothing changed since the last call.
  bool take_change(std::string& line);

  // Counts every batch in one form from now on, and tries no other: $in chunks of
  // `chunk_agents` agents or, with 0, one $group over the table (for tests).
  void pin(size_t chunk_agents) {
    pinned_ = true;
    pin_ = chunk_agents;
  }
  // Forgets every measurement and a pinned form.
  void reset() { *this = count_plan(); }

 private:
  // The size classes of $in commands whose costs are kept: the ladder's sizes and one
  // between each two, so that the commands averaged in one class differ little in size.
  static constexpr size_t kSizes[] = {25,  50,   75,   100,  150,  200,  350,  500,
                                      750, 1000, 1500, 2000, 3500, 5000, 7500, 10000};
  static constexpr size_t kClasses = std::size(kSizes);
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kGroup = kNone - 1;  // the whole-table group, as a probed form

  // What the commands of one size class (or the group) cost, averaged over those measured.
  struct form_cost {
    double agents = 0;  // agents a command counted (1 for the group)
    double ms = 0;      // milliseconds a command took
    bool measured = false;
    bool given_up = false;  // its last probe ran into its limit: it takes longer still
    uint64_t at = 0;        // the batch of its last measurement
  };

  // The size class of a command of `agents` agents, and that of a ladder size.
  static size_t class_of(size_t agents);
  static size_t class_of_rung(size_t rung) { return 2 * rung + 1; }
  // Whether a size class's measurements go into the estimates.
  bool estimated(size_t size_class) const;
  // Estimated milliseconds of one $in of `agents` agents, from the measured sizes.
  double in_cost(double agents) const;
  // Estimated milliseconds per agent of a full chunk of a ladder size.
  double per_agent(size_t rung) const {
    const double size = static_cast<double>(kLadder[rung]);
    return in_cost(size) / size;
  }
  // Estimated milliseconds of a batch counted in chunks of the chosen size.
  double chunked_cost(size_t agents) const;
  // The size of the $in to try on this batch (or kGroup); kNone for none.
  size_t probe_for(size_t agents, const std::vector<count_command>& chosen) const;
  void choose();
  std::string describe(size_t chunk, size_t group_from) const;

  form_cost classes_[kClasses];
  form_cost group_;
  size_t chunk_ = kNone;   // the chosen ladder size; kNone before any measurement
  size_t group_from_ = 0;  // batches this large or larger: one $group over the table
  uint64_t batches_ = 0;
  bool probed_ = false;  // in this cycle
  bool pinned_ = false;
  size_t pin_ = 0;
  // The form last named by take_change.
  size_t noted_chunk_ = kNone;
  size_t noted_group_from_ = 0;
};
