"""Commit-grace benchmark: the same data read with commit_grace 0 and 5. For each setting it
starts korveld on a fresh copy of a history, lets writers add events at a steady rate, and
measures the data commands of a steady cycle (the server's own request counters), the
documents the passes read again per cycle (the metrics file), and the latency from the
insert of an event to its agent's agent_level document.

  bench/grace.py --url URL --metrics-url URL [--build build] [--history 20000]
                 [--rate 1000] [--seconds 20]

URL is a throw-away FerretDB (scripts/testserver start DIR prints it); its database
tavrund_qmx is dropped first. Run by hand, never by scripts/test.
"""

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import pymongo

DB = "tavrund_qmx"
DATA = ("find", "getMore", "aggregate", "count", "insert", "update", "delete")
REQUESTS = re.compile(r'^ferretdb_client_requests_total\{([^}]*)\}\s+(\S+)', re.M)
CYCLE_END = "[finish] update table: [agent_level]"
AGENTS = 200


def data_commands(metrics_url):
    text = urllib.request.urlopen(metrics_url, timeout=10).read().decode()
    n = 0
    for labels, value in REQUESTS.findall(text):
        m = re.search(r'command="([^"]*)"', labels)
        if m and m.group(1) in DATA:
            n += int(float(value))
    return n


def virus(i, agent, t):
    return {"_id": "e%09d" % i, "agent_id": str(agent), "time": t, "found_time": t, "state": 0,
            "risk_level": 2, "virus_type": 1}


def prom_value(path, name):
    total = 0.0
    for line in Path(path).read_text().splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            total += float(line.split()[-1])
    return total


def run(args, grace):
    client = pymongo.MongoClient(args.url)
    client.drop_database(DB)
    db = client[DB]
    now = int(time.time())
    db.virus_file_log.insert_many(
        [virus(i, 1000 + i % AGENTS, now - 100000 + i) for i in range(args.history)])
    for name, keys in (("virus_file_log", [("time", 1), ("_id", 1)]),
                       ("virus_file_log", [("agent_id", 1)])):
        db[name].create_index(keys)

    prefix = Path(tempfile.mkdtemp(prefix="korvel-grace-"))
    subprocess.run(["cmake", "--install", args.build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    subprocess.run([str(prefix / "bin/korvel-secret"), "set", "mongo", "default_mongodb_url"],
                   input=args.url, text=True, check=True, capture_output=True)
    lines = "".join("%d 1 0\n" % (1000 + a) for a in range(AGENTS + 10))
    subprocess.run([str(prefix / "bin/korvel-registry"), "load"], input=lines, text=True,
                   check=True, capture_output=True)
    (prefix / "config/korvel.ini").write_text(
        "[update]\nupdate_interval = 2\nshow_time_use = 1\ncommit_grace = %d\n" % grace)
    (prefix / "config/autolog.ini").write_text("[log]\nlevel = 3\n")
    log = prefix / "var/log/korvel/korveld.log"
    prom = prefix / "var/lib/korvel/korveld.prom"
    proc = subprocess.Popen([str(prefix / "bin/korveld")], cwd=prefix,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 600
        while "agent_level rebuilt" not in (log.read_text() if log.exists() else ""):
            assert time.time() < deadline, "no rebuild"
            time.sleep(0.2)

        stop = threading.Event()
        counter = [args.history]

        def writer():
            wdb = pymongo.MongoClient(args.url)[DB]
            while not stop.is_set():
                t = int(time.time())
                n = max(1, args.rate // 4)
                docs = [virus(counter[0] + k, 1000 + (counter[0] + k) % AGENTS, t)
                        for k in range(n)]
                counter[0] += n
                wdb.virus_file_log.insert_many(docs, ordered=False)
                time.sleep(0.25)

        thread = threading.Thread(target=writer)
        thread.start()
        time.sleep(6)  # into the steady state
        cycles, commands, reread = 0, 0, []
        start_cycles = log.read_text().count(CYCLE_END)
        start_commands = data_commands(args.metrics_url)
        end = time.time() + args.seconds
        seen = start_cycles
        while time.time() < end:
            c = log.read_text().count(CYCLE_END)
            if c > seen:
                seen = c
                reread.append(prom_value(prom, "korveld_table_last_cycle_reread_documents"))
            time.sleep(0.05)
        cycles = log.read_text().count(CYCLE_END) - start_cycles
        commands = data_commands(args.metrics_url) - start_commands
        stop.set()
        thread.join()

        # Latency: one event of an agent of its own, until its document shows it.
        latencies = []
        for k in range(5):
            agent = str(1000 + AGENTS + k)
            t0 = time.time()
            db.virus_file_log.insert_one(virus(10**8 + k, agent, int(t0)))
            while not db.agent_level.find_one({"_id": agent, "risk_high": {"$gte": 1}}):
                assert time.time() - t0 < 60
                time.sleep(0.02)
            latencies.append(time.time() - t0)
        return {"grace": grace, "cycles": cycles,
                "commands_per_cycle": commands / max(cycles, 1),
                "reread_per_cycle": statistics.mean(reread) if reread else 0.0,
                "latency_median_s": statistics.median(latencies),
                "latency_max_s": max(latencies)}
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--metrics-url", required=True)
    p.add_argument("--build", default="build")
    p.add_argument("--history", type=int, default=20000)
    p.add_argument("--rate", type=int, default=1000)
    p.add_argument("--seconds", type=int, default=20)
    args = p.parse_args()
    rows = [run(args, g) for g in (0, 5)]
    print("| commit_grace | cycles | data commands / cycle | documents re-read / cycle |"
          " insert -> agent_level median s | max s |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| %(grace)d | %(cycles)d | %(commands_per_cycle).1f | %(reread_per_cycle).0f |"
              " %(latency_median_s).2f | %(latency_max_s).2f |" % r)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
