// Incremental comparison pass: the next batch of new or changed documents of one event
// table after its progress key, each classified and applied to its agent.
#pragma once

#include <cstdint>

#include <bson/bson.h>

#include "config/grace.h"

struct agent_host_info;

// One pass over `table_type` (1, 2, 3, 4, 8, 9 or 10). True when the batch was walked to
// its end (also when empty); false when the query failed, deal_with_event failed in a way
// a retry may mend (the server did not answer), or a stop request ended the walk (looked
// at every 1000 documents). An event the server refuses to have stored is stepped over.
// The pass reads again from the commit grace before the previous pass's upper bound and
// takes in only documents (by id and time) it has not taken in: one committed late, within
// the grace, is counted once. The table's progress key moves to the furthest document
// consumed; a pass that consumed none leaves it where it was, except that "anti_bfa_log"
// moves it to the empty id and the merge's time, and a full batch of documents none of
// which classifies moves it to the last of them whose key can be read.
bool cmp_and_update_agent_inc(int32_t table_type);

// Stores the document's id (a string or an ObjectId, with its type) and time as the
// progress key of `table_type`. False (key unchanged) when the document is null or lacks
// either field.
bool save_last_update_time(int32_t table_type, const bson_t* document);

// Whether the incidents of an agent on this host count against it: host types 0 and 1 on
// platforms other than 7 and 8.
bool incidents_counted(const agent_host_info& host);

// The document's place in the (time, id) order of the passes over `table_type`: its
// progress-key fields. False, quietly, when either cannot be read.
bool pass_document_key(int32_t table_type, const bson_t* document, doc_key& key);

// The exclusive upper time bound of a pass over `table_type` that starts at `now` (wall
// seconds): now, now * 1000 for "incident_msg" (milliseconds), and for "anti_bfa_log" the
// time the brute-force merge has reached (progress entry 5; 0 when it has none).
int64_t pass_upper_bound(int32_t table_type, int64_t now);

// What the passes over `table_type` remember of the documents they took in lately.
const grace_window& pass_grace_window(int32_t table_type);
// Forgets what the passes remember, as at start-up (with the progress keys cleared).
void forget_pass_windows();
