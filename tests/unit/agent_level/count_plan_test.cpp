// The choice of the event-total count commands, without a server: a count_plan is fed
// the costs that three kinds of server give each command, over enough cycles to learn
// them, and must settle on their cheapest form, try at most one other command a cycle,
// and move when the costs move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent_level/count_plan.h"

namespace {

// What the commands of one table cost on a server, in milliseconds, before noise.
struct server {
  const char* name;
  std::function<double(size_t)> in_ms;  // one $in of this many agents, then $group
  double group_ms;                      // one $group over the whole table
};

// Every command scans the table, whatever its filter.
server embedded() {
  return {"embedded", [](size_t agents) { return 800.0 + 0.002 * static_cast<double>(agents); },
          790.0};
}

// An $in costs more per agent the longer it is; the whole-table group is cheaper than
// short chunks once a batch holds most of the table's agents. Fitted to virus_file_log
// (360,000 documents) for 1,790 agents: one $in 1.82 s, chunks of 500 / 200 / 100 / 50
// 0.68 / 0.61 / 0.74 / 1.06 s, the group 0.55 s.
server index_backed(double group_ms = 550.0) {
  return {"index-backed",
          [](size_t agents) {
            const double m = static_cast<double>(agents);
            return 21.46 + 0.1345 * m + 0.000486 * m * m;
          },
          group_ms};
}

// An $in costs what it matches (200 documents an agent) and a little per command; the
// group reads all of a table of 3.6 million documents.
server mongodb() {
  return {"mongodb", [](size_t agents) { return 2.0 + 2.0 * static_cast<double>(agents); },
          54000.0};
}

// The true cost of a plan on a server.
double cost_of(const server& s, const count_command& command) {
  return command.whole_table ? s.group_ms : s.in_ms(command.agents);
}

// The cheapest way a batch can be counted on a server: one group, or even chunks of a size
// on the ladder.
double optimum(const server& s, size_t agents) {
  double best = s.group_ms;
  for (size_t chunk : count_plan::kLadder) {
    const size_t size = std::min(chunk, agents);
    const size_t count = (agents + size - 1) / size;
    double total = 0;
    for (size_t i = 0; i < count; ++i) {
      total += s.in_ms(agents / count + (i < agents % count ? 1 : 0));
    }
    best = std::min(best, total);
  }
  return best;
}

// Every agent of the batch is counted by exactly one command.
void expect_cover(const std::vector<count_command>& commands, size_t agents, const server& s) {
  size_t next = 0;
  for (const count_command& command : commands) {
    EXPECT_EQ(command.first, next) << s.name;
    EXPECT_GT(command.agents, 0u) << s.name;
    next = command.first + command.agents;
  }
  EXPECT_EQ(next, agents) << s.name;
}

// Runs cycles of batches against a server with up to 10 % of noise on every command.
class simulation {
 public:
  explicit simulation(count_plan& plan) : plan_(plan) {}

  // One cycle: the batches of a write pass. Returns the time its counts took.
  double cycle(const server& s, const std::vector<size_t>& batches) {
    plan_.new_cycle();
    double spent = 0;
    int probes = 0;
    for (size_t agents : batches) {
      std::vector<count_command> commands = plan_.plan(agents);
      expect_cover(commands, agents, s);
      bool given_up = false;
      size_t i = 0;
      while (i < commands.size()) {
        const count_command command = commands[i];
        if (command.probe) {
          ++probes;
          // A probe comes first and is one command.
          EXPECT_EQ(i, 0u) << s.name;
          EXPECT_GT(command.limit_ms, 0) << s.name;
        } else {
          EXPECT_EQ(command.limit_ms, 0) << s.name;
        }
        const double ms = cost_of(s, command) * noise();
        if (command.limit_ms > 0 && ms > static_cast<double>(command.limit_ms)) {
          spent += static_cast<double>(command.limit_ms);
          plan_.learn(command, static_cast<double>(command.limit_ms), true);
          commands = plan_.chosen(agents);
          expect_cover(commands, agents, s);
          EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                                   [](const count_command& c) { return c.probe; }));
          given_up = true;
          given_up_probes_.push_back(command);
          i = 0;
          continue;
        }
        spent += ms;
        plan_.learn(command, ms, false);
        ++i;
      }
      given_ups_ += given_up ? 1 : 0;
      std::string line;
      if (plan_.take_change(line)) lines_.push_back(line);
    }
    EXPECT_LE(probes, 1) << s.name << ": more than one probe in a cycle";
    return spent;
  }

  // The commands the plan would send for a batch, without a probe.
  std::vector<count_command> choice(size_t agents) const { return plan_.chosen(agents); }
  const std::vector<std::string>& lines() const { return lines_; }
  int given_ups() const { return given_ups_; }
  // Probes of `agents` agents given up so far.
  int given_up(size_t agents) const {
    return static_cast<int>(std::count_if(
        given_up_probes_.begin(), given_up_probes_.end(),
        [agents](const count_command& c) { return c.agents == agents && !c.whole_table; }));
  }

 private:
  double noise() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return 0.9 + 0.2 * static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

  count_plan& plan_;
  uint64_t state_ = 42;
  std::vector<std::string> lines_;
  int given_ups_ = 0;
  std::vector<count_command> given_up_probes_;
};

// A write pass's batches, cycle after cycle: mostly the size the operators measured, now and
// then a small one or a large one.
std::vector<size_t> batches_of_cycle(int cycle) {
  if (cycle % 7 == 3) return {300};
  if (cycle % 11 == 5) return {10000, 6000};
  return {1790};
}

// What the plan settles on, and what the counts cost once it has: near the cheapest form
// for each batch, probes included.
TEST(CountPlan, SettlesOnEachServersCheapestForm) {
  const struct {
    server s;
    size_t commands_for_1790;  // what it counts a batch of 1790 agents with
    bool grouped;
    std::vector<size_t> chunks;  // its chunk size: one of these
  } cases[] = {
      // One command, whatever the batch: every command costs a scan.
      {embedded(), 1, false, {10000}},
      // The group for the batch of 1790; chunks of 200 or 500 (0.61 or 0.68 s for the
      // batch) for smaller batches.
      {index_backed(), 1, true, {200, 500}},
      // One $in of the whole batch; never the group.
      {mongodb(), 1, false, {10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.name);
    count_plan plan;
    simulation sim(plan);
    for (int cycle = 0; cycle < 100; ++cycle) sim.cycle(c.s, batches_of_cycle(cycle));
    double spent = 0;
    double best = 0;
    for (int cycle = 100; cycle < 500; ++cycle) {
      spent += sim.cycle(c.s, batches_of_cycle(cycle));
      for (size_t agents : batches_of_cycle(cycle)) best += optimum(c.s, agents);
    }
    EXPECT_LT(spent, 1.2 * best) << "spent " << spent << " ms, the cheapest forms " << best;

    const std::vector<count_command> choice = sim.choice(1790);
    EXPECT_EQ(choice.size(), c.commands_for_1790);
    EXPECT_EQ(choice.front().whole_table, c.grouped);
    EXPECT_NE(std::find(c.chunks.begin(), c.chunks.end(), plan.chunk_agents()), c.chunks.end())
        << plan.chunk_agents();
    EXPECT_EQ(plan.group_from_agents() > 0, c.grouped);
    if (c.grouped) {
      EXPECT_GT(plan.group_from_agents(), 300u);
      EXPECT_LE(plan.group_from_agents(), 1790u);
      EXPECT_FALSE(sim.choice(300).front().whole_table);
    }
    // Each change was named once, and the choice does not swing to and fro.
    EXPECT_GE(sim.lines().size(), 1u);
    EXPECT_LE(sim.lines().size(), 8u);
    for (const std::string& line : sim.lines()) {
      EXPECT_EQ(line.rfind("counted in ", 0), 0u) << line;
      EXPECT_NE(line.find(" from now on; was "), std::string::npos) << line;
    }
  }
}

// A table that grows with other agents' documents makes the group slower than the chunks:
// the plan moves to the chunks within a few batches, and back to the group once the table
// has shrunk again, which it learns from a probe.
TEST(CountPlan, MovesWhenTheCostsMove) {
  count_plan plan;
  simulation sim(plan);
  for (int cycle = 0; cycle < 100; ++cycle) sim.cycle(index_backed(), {3000});
  ASSERT_TRUE(sim.choice(3000).front().whole_table);

  const server grown = index_backed(5500.0);
  for (int cycle = 0; cycle < 10; ++cycle) sim.cycle(grown, {3000});
  const std::vector<count_command> chunks = sim.choice(3000);
  EXPECT_FALSE(chunks.front().whole_table);
  EXPECT_TRUE(chunks.size() == 15 || chunks.size() == 6) << chunks.size();  // of 200 or 500
  EXPECT_TRUE(plan.group_from_agents() == 0 || plan.group_from_agents() > 3000);

  int cycles = 0;
  while (!sim.choice(3000).front().whole_table && cycles < 400) {
    sim.cycle(index_backed(), {3000});
    ++cycles;
  }
  EXPECT_TRUE(sim.choice(3000).front().whole_table) << "after " << cycles << " cycles";
}

// Where one long $in costs far more than chunks of it, a probe of one $in of a large batch
// is given up at twice what the chunks take, the batch is counted in chunks all the same,
// and that size is tried again only rarely.
TEST(CountPlan, AProbeThatRunsLongIsGivenUp) {
  count_plan plan;
  simulation sim(plan);
  const server slow_group = index_backed(1e6);
  for (int cycle = 0; cycle < 50; ++cycle) sim.cycle(slow_group, {1790});
  const int learning = sim.given_ups();
  const double chunks = optimum(slow_group, 10000);
  const double first = sim.cycle(slow_group, {10000});
  EXPECT_EQ(sim.given_ups(), learning + 1);
  EXPECT_EQ(sim.given_up(10000), 1);
  EXPECT_LT(first, 4 * chunks);

  double spent = 0;
  for (int cycle = 0; cycle < 250; ++cycle) spent += sim.cycle(slow_group, {10000});
  EXPECT_EQ(sim.given_up(10000), 1);
  EXPECT_LT(spent, 1.2 * 250 * chunks);
  EXPECT_TRUE(plan.chunk_agents() == 200 || plan.chunk_agents() == 500) << plan.chunk_agents();
  EXPECT_EQ(plan.group_from_agents(), 0u);
}

// Before anything is measured a batch is one $in of all of it; a pinned form is kept and
// nothing else is tried.
TEST(CountPlan, FirstBatchAndPinnedForms) {
  count_plan plan;
  plan.new_cycle();
  std::vector<count_command> first = plan.plan(1790);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].agents, 1790u);
  EXPECT_FALSE(first[0].probe);
  EXPECT_FALSE(first[0].whole_table);

  const struct {
    size_t pin;
    size_t agents;
    std::vector<size_t> sizes;  // of the chunks; empty: the group
  } cases[] = {
      {50, 50, {50}}, {50, 51, {26, 25}}, {50, 101, {34, 34, 33}}, {200, 101, {101}}, {0, 101, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pin " << c.pin << ", " << c.agents << " agents");
    plan.pin(c.pin);
    for (int cycle = 0; cycle < 40; ++cycle) {
      plan.new_cycle();
      const std::vector<count_command> commands = plan.plan(c.agents);
      std::vector<size_t> sizes;
      for (const count_command& command : commands) {
        EXPECT_FALSE(command.probe);
        if (command.whole_table) {
          EXPECT_EQ(command.agents, c.agents);
        } else {
          sizes.push_back(command.agents);
        }
        plan.learn(command, 5.0, false);
      }
      EXPECT_EQ(sizes, c.sizes);
    }
  }
}

}  // namespace
