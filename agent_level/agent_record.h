// The agent summary record inside the agent_level module: reading a stored document,
// combining it with a change, and what a written document reads back as. Shared by the
// write pass and the audit; not part of the module's interface to the rest of the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <bson/bson.h>

#include "agent_level/agent_risk.h"
#include "agent_level/count_plan.h"

// What reading an agent's stored summary found.
enum class origin_read {
  found,       // a complete document
  absent,      // no document: the zero record
  incomplete,  // a document that lacks a field or is malformed
  failed,      // the database did not answer
};

// Why a stored document cannot be read.
enum class unreadable { none, no_iterator, no_event_counts, not_a_document, no_copy, no_field };

// Logs why an agent's stored document cannot be read (nothing for `none`).
void log_unreadable(unreadable why, const std::string& agent_id);
// The agent id of a stored document (its `_id`, a view into the document); false when it
// is missing or not a string.
bool stored_agent_id(const bson_t* document, std::string_view& agent_id);
// The fields of a stored document that a summary is made of (col_update_time is not
// read). `why` says what made a document incomplete.
origin_read read_stored_fields(const bson_t* document, agent_risk_info& info, unreadable& why);
// New summary = stored summary + change, with its risk level, its latest time and the
// negative counts cleared; `changed` when it differs from the stored one.
void combine(const agent_risk_info& stored, const agent_risk_info& change, agent_risk_info& summary,
             bool& changed);
// Takes a write that did happen out of an entry; what was added since stays.
void take_out(agent_risk_info& entry, const agent_risk_info& change);
// What a written document reads back as: the summary with the written total.
agent_risk_info as_stored(const agent_risk_info& summary, int64_t total_events);
// The fields in which two summaries differ, in the document's order ("event_counts.NAME"
// for a category), each with both values: "risk_high stored 3, recomputed 2; ...". Empty
// when they agree.
std::string summary_differences(const agent_risk_info& stored, const agent_risk_info& recomputed);
// Appends {_id: agent id}.
void append_agent_id(bson_t* document, const std::string& agent_id);
// The plan by which the write pass counts an event-total table (by table type); null for
// another table.
count_plan* event_count_plan(int32_t table);
