// Continuous audit of agent_level: a few agents at a time, each stored summary is compared
// with the summary that the start-up rebuild would make from the agent's events. The walk
// goes through agent_level in _id order and starts again at its end; a difference is one
// log line and a count in the metrics file. Nothing is ever written.
#pragma once

#include <cstdint>

// The most agents one step takes, and the most that the pace lets accrue.
inline constexpr int64_t kAuditStepAgents = 100;

// What the audit found since start-up, for the metrics file.
struct audit_figures {
  int64_t checked = 0;    // agents whose stored summary was compared with their events
  int64_t differing = 0;  // comparisons that found a difference (logged once per document)
  int64_t last_difference_time = 0;  // wall-clock second of the last difference; 0 before any
};
extern audit_figures g_audit_figures;

// The audit's pace. Agents accrue at agents_per_hour (at most kAuditStepAgents of them, so
// a pause brings no burst); a step takes the whole ones. After a step that took T seconds
// the next one waits until 9 T more have passed, so that the audit never takes more than
// a tenth of the daemon's time.
class audit_pace {
 public:
  // `elapsed_seconds` have passed. With agents_per_hour 0 (off) nothing accrues and what
  // had accrued is dropped.
  void advance(int64_t agents_per_hour, double elapsed_seconds);
  // The agents of a step now, taken out of what accrued; 0 when none is due or the wait
  // after the last step is not over.
  int64_t take();
  // A step took `seconds`.
  void stepped(double seconds);

 private:
  double budget_ = 0;  // agents accrued, fraction included
  double wait_ = 0;    // seconds to pass before the next step
};

// Called at the end of every update cycle once the start-up rebuild is done: runs one step
// when the pace grants agents ([audit] agents_per_hour of g_update_settings).
void audit_cycle();

// One step: the next `agents` agent_level documents after the walk's position (one find),
// their events (one find per event table, all agents at once), and the comparison. An
// agent with a change waiting in memory, an event document that a pass has yet to take in
// (after its table's progress key, or at or after its commit-grace floor), a registry
// look-up that failed or an agent the registry does not know is not compared this round;
// nor is a stored document that cannot be read. False when a query failed or a stop was
// asked for: nothing is counted and the walk stays where it was.
bool audit_step(int64_t agents);

// Starts over as at start-up: the walk from the first agent, no pace, no agent named.
void audit_reset();
