"""The audit seen from outside, at a pace raised for the test: an untouched history gives
no difference once every agent has been checked; a stored summary altered behind korveld's
back (one counter raised, for an agent without new events) is named with the field and
both values, once; an agent with a change waiting, in memory or in a document the passes
have yet to read, is not taken."""

import re
import time

from conftest import stored_levels
from rules import VIRUS
from test_metrics import read_metrics

REBUILT = "update history date finsih"
AGENTS = [str(a) for a in range(1, 7)]


def high_event(_id, agent, at):
    return {"_id": _id, "agent_id": agent, "time": at, "found_time": at, "state": 0,
            "risk_level": 2, "virus_type": 1}


def audit_steps(log):
    """(documents read, agents checked, differing) of every audit step logged so far."""
    return [tuple(map(int, m)) for m in re.findall(
        r"audit: (\d+) agent_level documents read, (\d+) agents checked, (\d+) differ", log)]


def wait_steps(d, check, n, timeout=60):
    """Waits until `n` audit steps after the first `check` fulfils have been logged."""
    deadline = time.monotonic() + timeout
    while True:
        steps = audit_steps(d.tree.log_text())
        matching = [i for i, s in enumerate(steps) if check(s)]
        if matching and len(steps) - matching[0] >= n:
            return steps[matching[0]:]
        assert d.proc.poll() is None, d.tree.log_text()[-4000:]
        assert time.monotonic() < deadline, f"audit steps: {steps}"
        time.sleep(0.1)


def test_audit_names_an_altered_summary_and_leaves_agents_with_changes_waiting(tree, db, daemon):
    tree.registry({a: (1, 0) for a in AGENTS})
    tree.write_config(update_interval=1, show_time_use=1)
    with open(tree.config / "korvel.ini", "a") as f:
        f.write("[audit]\nagents_per_hour = 360000\n")
    # Agent N has N unhandled high events: every stored risk_high differs, so that a
    # unique index on it makes the server refuse the write that would give agent 1 a second.
    old = int(time.time()) - 10_000
    db[VIRUS].insert_many([high_event(f"h{a}-{i}", a, old + 10 * int(a) + i)
                           for a in AGENTS for i in range(int(a))])
    db.agent_level.create_index("risk_high", unique=True)
    path = tree.prefix / "var" / "lib" / "korvel" / "korveld.prom"

    d = daemon(tree)
    d.wait_log(REBUILT)
    assert len(stored_levels(db)) == len(AGENTS)
    # Untouched: a step checks all six, none differs.
    wait_steps(d, lambda s: s == (6, 6, 0), 1)
    assert "differs from its events" not in tree.log_text()

    # Agent 1: a new event whose write the server refuses, so that its change waits in
    # memory. Agent 6: an event stamped an hour ahead, which no pass reads yet.
    now = int(time.time())
    db[VIRUS].insert_one(high_event("late", "1", now - 60))
    db[VIRUS].insert_one(high_event("ahead", "6", now + 3600))
    d.wait_log("agent_level document of agent 1 refused by the server")
    # Then one counter raised behind korveld's back for agent 5, which has no new event,
    # and one for agent 6, which would be named if it were taken.
    db.agent_level.update_one({"_id": "5"}, {"$inc": {"risk_high": 4}})
    db.agent_level.update_one({"_id": "6"}, {"$inc": {"risk_medium": 1}})

    steps = wait_steps(d, lambda s: s[2] > 0, 3)
    log = tree.log_text()
    assert log.count("audit: agent_level of agent 5 differs from its events: "
                     "risk_high stored 9, recomputed 5") == 1, log[-4000:]
    assert log.count("differs from its events") == 1
    # Agents 1 and 6 are read and left alone: four of six checked, each time.
    assert all(s == (6, 4, 1) for s in steps), steps

    figures = read_metrics(path)
    assert figures[("korveld_audit_agents_differing_total", frozenset())] >= 3
    assert figures[("korveld_audit_agents_checked_total", frozenset())] >= 6 + 3 * 4
    assert figures[("korveld_audit_last_difference_timestamp_seconds", frozenset())] >= now
    assert figures[("korveld_last_cycle_phase_duration_seconds",
                    frozenset({("phase", "audit")}))] >= 0
    # The audit wrote nothing: the altered summaries stay as they were.
    assert db.agent_level.find_one({"_id": "5"})["risk_high"] == 9
    assert db.agent_level.find_one({"_id": "1"})["risk_high"] == 1
    assert d.stop() == 0
