"""No event lost to real writers: several writer processes stamp events and raw reports with
the second they arrive and commit them 0.2 to 1.5 s later, ids in no order; korveld counts
each once, across a kill and restart too. With commit_grace = 0 the same writers lose some,
which shows what the grace guards against. Also: leaks of one second across batches, and
string and ObjectId ids mixed in one second."""

import multiprocessing
import os
import random
import signal
import time

import pymongo
from bson import ObjectId

from conftest import mongo_url, stored_levels
from rules import BFA, BFA_RAW, INCIDENT, LEAK, VIRUS

REBUILT = "update history date finsih"
VIRUS_AGENT, INCIDENT_AGENT, BFA_AGENT = "7001", "7002", "7003"
REGISTRY = {VIRUS_AGENT: (1, 0), INCIDENT_AGENT: (1, 0), BFA_AGENT: (1, 0)}


def _writer(seed, seconds, url):
    """One writer process: batches stamped with the current second (milliseconds for
    incidents), committed 0.2 to 1.5 s later, random ids."""
    rng = random.Random(seed)
    db = pymongo.MongoClient(url)["tavrund_qmx"]
    end = time.time() + seconds
    while time.time() < end:
        now = time.time()
        t = int(now)
        virus = [{"_id": "%016x" % rng.getrandbits(64), "agent_id": VIRUS_AGENT, "time": t,
                  "found_time": t, "state": 0, "risk_level": 2, "virus_type": 1}
                 for _ in range(rng.randint(1, 3))]
        incidents = []
        for _ in range(rng.randint(1, 2)):
            iid = "%016x" % rng.getrandbits(64)
            incidents.append({"_id": "o" + iid, "incident_id": iid, "agent_id": INCIDENT_AGENT,
                              "update_time": int(now * 1000), "trigger_time": int(now * 1000),
                              "dispose": 0, "incident_level": 4, "merged": False})
        reports = [{"_id": ObjectId(rng.randbytes(12)), "time": t, "att_times": 3,
                    "agent_id": BFA_AGENT, "serv_type": "ssh",
                    "att_src": "10.%d.%d.%d" % (seed, rng.getrandbits(8), rng.getrandbits(16)),
                    "found_time": t, "user": "root", "state": 0}
                   for _ in range(rng.randint(1, 2))]
        time.sleep(rng.uniform(0.2, 1.5))
        db[VIRUS].insert_many(virus, ordered=False)
        db[INCIDENT].insert_many(incidents, ordered=False)
        db[BFA_RAW].insert_many(reports, ordered=False)


def run_writers(seconds, processes=4, during=None):
    """Runs the writers; `during` (if given) is called while they run, halfway."""
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_writer, args=(i + 1, seconds, mongo_url())) for i in
             range(processes)]
    for p in procs:
        p.start()
    if during is not None:
        time.sleep(seconds / 2)
        during()
    for p in procs:
        p.join(timeout=seconds + 30)
        assert p.exitcode == 0


def written(db):
    return {"virus": db[VIRUS].count_documents({}), "incidents": db[INCIDENT].count_documents({}),
            "reports": db[BFA_RAW].count_documents({})}


def counted(db):
    levels = stored_levels(db)
    get = lambda agent, f: (levels.get(agent) or {}).get("event_counts", {}).get(f, 0)
    return {"virus": (levels.get(VIRUS_AGENT) or {}).get("risk_high", 0),
            "incidents": get(INCIDENT_AGENT, "adv_threat"),
            "reports": get(BFA_AGENT, "anti_bfa")}


def settle(d, grace):
    """Waits until every late commit is past the grace and a few cycles have read it."""
    time.sleep(grace + 2)
    d.wait_cycles(3, timeout=120)


def check_merged_once(db):
    merged = list(db[BFA].find())
    assert len(merged) == db[BFA_RAW].count_documents({})
    assert len({m["att_src"] for m in merged}) == len(merged)


def test_late_commits_within_the_grace_are_counted_once(tree, db, daemon):
    tree.write_config(update_interval=1, show_time_use=1, commit_grace=5)
    tree.registry(REGISTRY)
    d = daemon(tree)
    d.wait_log(REBUILT)
    run_writers(10)
    settle(d, 5)
    w = written(db)
    assert w["virus"] > 50 and w["reports"] > 30
    assert counted(db) == w
    check_merged_once(db)
    assert "deal_with_event failed" not in tree.log_text()
    assert d.stop() == 0


def test_without_grace_late_commits_are_lost(tree, db, daemon):
    tree.write_config(update_interval=1, show_time_use=1, commit_grace=0)
    tree.registry(REGISTRY)
    d = daemon(tree)
    d.wait_log(REBUILT)
    run_writers(10)
    settle(d, 0)
    w, c = written(db), counted(db)
    assert all(c[k] <= w[k] for k in w)
    assert sum(c.values()) < sum(w.values()), (c, w)
    assert d.stop() == 0


def test_kill_during_the_grace_window_loses_nothing_and_counts_nothing_twice(tree, db, daemon):
    tree.write_config(update_interval=1, show_time_use=1, commit_grace=5)
    tree.registry(REGISTRY)
    started = [daemon(tree)]
    started[0].wait_log(REBUILT)

    def kill_and_restart():
        started[0].kill()  # SIGKILL, with commits still in flight
        time.sleep(0.5)
        started.append(daemon(tree))

    run_writers(10, during=kill_and_restart)
    d = started[-1]
    d.wait_log(REBUILT, timeout=60)
    settle(d, 5)
    assert counted(db) == written(db)
    check_merged_once(db)
    assert d.stop() == 0


def leak(i, t):
    return {"_id": "leak%03d" % i, "agent_id": VIRUS_AGENT, "kb": "KB%d" % i, "update_time": t,
            "found_time": t, "state": 1, "risk_level": 4}


def test_leaks_of_one_second_across_batches_and_mixed_ids_are_all_read(tree, db, daemon):
    tree.write_config(update_interval=1, show_time_use=1, update_agent_level_query_count=20)
    tree.registry(REGISTRY)
    d = daemon(tree)
    d.wait_log(REBUILT)
    t = int(time.time()) - 1000
    db[LEAK].insert_many([leak(i, t) for i in range(50)])
    # One second of viruses whose ids are strings and ObjectIds: the server orders every
    # string before every ObjectId.
    ids = ["v%02d" % i for i in range(15)] + [ObjectId() for _ in range(15)]
    random.shuffle(ids)
    db[VIRUS].insert_many([{"_id": i, "agent_id": INCIDENT_AGENT, "time": t, "found_time": t,
                            "state": 0, "risk_level": 2, "virus_type": 1} for i in ids])
    d.wait_cycles(6)
    levels = stored_levels(db)
    assert levels[VIRUS_AGENT]["leak_high"] == 50
    assert levels[INCIDENT_AGENT]["risk_high"] == 30
    assert d.stop() == 0
