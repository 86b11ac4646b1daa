"""The indexes of the README's "Indexes" section: a start names the one that is missing and
counts it in the metrics file, korvel-indexes lists it and creates it, and a reload counts
it no more."""

import re
import signal

from conftest import ROOT, mongo_url
from test_metrics import read_metrics, wait_metrics

GAUGE = "korveld_missing_indexes"
MISSING = ("virus_file_log", [("time", 1), ("_id", 1)])
NOT_CREATED = "interception_log"


def readme_indexes():
    """[(collection, [(field, direction)...])] from the table of the README's Indexes
    section, one entry per collection of a row."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Indexes\n", 1)[1].split("\n## ", 1)[0]
    found = []
    for row in re.findall(r"^\| (`.*?) \| `\{(.*?)\}` \|", section, re.M):
        collections, keys = row
        fields = [(f.split(":")[0].strip(), int(f.split(":")[1])) for f in keys.split(",")]
        for name in re.findall(r"`([a-z_]+)`", collections):
            found.append((name, fields))
    assert len(found) >= 10, section
    return found


def keys_text(fields):
    return "{" + ", ".join(f"{f}: {d}" for f, d in fields) + "}"


def gauge(samples, collection):
    return samples.get((GAUGE, frozenset({("collection", collection)})))


def test_the_tool_names_every_index_of_the_readme(tree, db):
    names = {name for name, _ in readme_indexes()}
    for name in names:
        db[name].insert_one({"_id": "x"})
    listed = tree.tool("korvel-indexes", check=False)
    assert listed.returncode == 1, listed
    costs = ("every pass over ", "every brute-force merge run over ",
             "every write pass counts by scanning the collection",
             "every statistics cache refresh scans the collection",
             "every audit step scans the collection")
    got = set()
    for line in listed.stdout.splitlines():
        m = re.fullmatch(r"missing index (\{.*\}) on ([a-z_]+): (.*)", line)
        assert m and m.group(3).startswith(costs), line
        got.add((m.group(2), m.group(1)))
    assert len(listed.stdout.splitlines()) == len(got)
    assert got == {(name, keys_text(fields)) for name, fields in readme_indexes()}


def test_a_missing_index_is_named_counted_created_and_then_no_longer_counted(tree, db, daemon):
    path = tree.prefix / "var" / "lib" / "korvel" / "korveld.prom"
    for name, fields in readme_indexes():
        if (name, fields) != MISSING and name != NOT_CREATED:
            db[name].create_index(fields)
    db.virus_file_log.insert_one({"_id": "x"})  # the collection, without its pass index
    line = ("missing index {time: 1, _id: 1} on virus_file_log: every pass over "
            "virus_file_log scans the collection")

    d = daemon(tree)
    d.wait_started()
    log = tree.log_text()
    assert log.count("missing index ") == 1, log
    assert re.search(r"\[2\] \S+ " + re.escape(line), log), log
    assert re.search(r"\[3\] \S+ index check: collections not created yet, their indexes not "
                     r"checked: interception_log$", log, re.M), log
    first = wait_metrics(path, lambda s: gauge(s, "virus_file_log") is not None)
    assert gauge(first, "virus_file_log") == 1
    for name in {n for n, _ in readme_indexes()} - {"virus_file_log", NOT_CREATED}:
        assert gauge(first, name) == 0, name
    assert gauge(first, "agent_level") == 0  # checked: it needs no index beyond _id's
    assert gauge(first, NOT_CREATED) is None

    absent = "collection interception_log does not exist yet: its indexes are not checked\n"
    listed = tree.tool("korvel-indexes", check=False)
    assert (listed.returncode, listed.stdout, listed.stderr) == (1, line + "\n" + absent, "")
    created = tree.tool("korvel-indexes", "--create", check=False)
    assert (created.returncode, created.stdout, created.stderr) == (
        0, "created index {time: 1, _id: 1} on virus_file_log (time_1__id_1)\n" + absent, "")
    assert [i["key"] for i in db.virus_file_log.list_indexes()
            if i["name"] == "time_1__id_1"] == [{"time": 1, "_id": 1}]
    again = tree.tool("korvel-indexes", check=False)
    assert (again.returncode, again.stdout) == (0, absent), again
    assert NOT_CREATED not in {c for c in db.list_collection_names()}, "created a collection"
    for run in (listed, created, again):
        assert mongo_url() not in run.stdout + run.stderr

    d.send(signal.SIGUSR1)
    d.wait_log("index check: 0 indexes missing")
    after = wait_metrics(path, lambda s: gauge(s, "virus_file_log") == 0)
    assert gauge(after, NOT_CREATED) is None
    assert tree.log_text().count("missing index ") == 1
    assert d.stop() == 0
    assert read_metrics(path) is not None


def test_the_tool_fails_with_status_2_and_never_shows_the_password(tree):
    tree.set_url("mongodb://korvel:pw-Secret-42@127.0.0.1:1/"
                 "?serverSelectionTimeoutMS=300&connectTimeoutMS=300")
    for args in ((), ("--create",)):
        run = tree.tool("korvel-indexes", *args, check=False)
        assert run.returncode == 2, run
        assert "cannot list the indexes of virus_file_log" in run.stderr, run
        assert "pw-Secret-42" not in run.stdout + run.stderr
        assert "127.0.0.1:1/" not in run.stdout + run.stderr
    assert tree.tool("korvel-indexes", "--drop", check=False).returncode == 2
    (tree.config / "korvel_protected.ini").unlink()
    run = tree.tool("korvel-indexes", check=False)
    assert run.returncode == 2 and "cannot read the MongoDB URL" in run.stderr, run
