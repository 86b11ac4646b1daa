"""The alerting rules and the Grafana dashboard that the installation tree carries: promtool
accepts the rules and passes their unit tests, every alert has such a test, the dashboard's
queries parse, and every korveld figure that the rules or the dashboard name is one that a
running korveld writes into its metrics file."""

import json
import re
import shutil
import subprocess

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import ROOT

SHARE = ROOT / "share"
RULES = "korveld.rules.yml"
RULES_TEST = "korveld.rules.test.yml"
DASHBOARD = "korveld-dashboard.json"
NAME = re.compile(r"\bkorveld_[a-z0-9_]+")

# Figures the rules and the dashboard already use but that korveld does not write yet. Keep
# this set small: a name leaves it once the code writing it is merged.
NOT_WRITTEN_YET = set()


def promtool(*args, cwd=None):
    binary = shutil.which("promtool")
    if binary is None:
        pytest.fail("promtool not found: scripts/setup installs it (Debian package prometheus)")
    done = subprocess.run([binary, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def uncommented(path):
    """The text of a YAML file without its comment lines."""
    return "\n".join(l for l in path.read_text().splitlines() if not l.lstrip().startswith("#"))


def dashboard_queries(dashboard):
    """Every PromQL query of the dashboard: its panels' (rows' panels included) and its
    template variables'."""
    queries = []

    def walk(panels):
        for panel in panels:
            queries.extend(t["expr"] for t in panel.get("targets", []))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            queries.append(variable["definition"])
    return queries


def test_promtool_accepts_the_rules_and_their_unit_tests():
    promtool("check", "rules", SHARE / RULES)
    promtool("test", "rules", RULES_TEST, cwd=SHARE)


def test_every_alert_has_a_unit_test():
    alerts = re.findall(r"^\s*- alert:\s*(\S+)\s*$", (SHARE / RULES).read_text(), re.M)
    tested = set(re.findall(r"^\s*alertname:\s*(\S+)\s*$", (SHARE / RULES_TEST).read_text(),
                            re.M))
    assert alerts and len(alerts) == len(set(alerts))
    assert set(alerts) - tested == set()
    assert tested - set(alerts) == set(), "unit tests of alerts the rules do not have"


def test_dashboard_is_well_formed_and_its_queries_parse(tmp_path):
    dashboard = json.loads((SHARE / DASHBOARD).read_text())
    ids = []

    def walk(panels):
        for panel in panels:
            ids.append(panel["id"])
            if panel["type"] != "row":
                # Each panel follows the dashboard's data source and host selection.
                assert panel["datasource"]["uid"] == "${datasource}", panel["title"]
                assert panel["targets"], panel["title"]
                for target in panel["targets"]:
                    assert target["datasource"]["uid"] == "${datasource}", panel["title"]
                    assert 'instance=~"$instance"' in target["expr"], target["expr"]
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    assert len(ids) == len(set(ids)), "panel ids repeat"

    # Every query is PromQL that Prometheus parses, once Grafana's variables are filled in:
    # promtool checks them as recording rules.
    queries = dashboard_queries(dashboard)
    assert all(NAME.search(q) for q in queries), [q for q in queries if not NAME.search(q)]
    lines = ["groups:", "  - name: dashboard", "    rules:"]
    for i, query in enumerate(queries):
        if query.startswith("label_values("):
            continue  # Grafana's own function
        filled = query.replace("$__rate_interval", "5m").replace("$instance", ".*")
        lines += [f"      - record: dashboard:query{i}", f"        expr: {json.dumps(filled)}"]
    (tmp_path / "queries.yml").write_text("\n".join(lines) + "\n")
    promtool("check", "rules", tmp_path / "queries.yml")


def written_names(text):
    return {s.name for family in text_string_to_metric_families(text) for s in family.samples}


def test_rules_and_dashboard_name_only_figures_korveld_writes(tree, daemon):
    # The installed copies: what an operator loads.
    share = tree.prefix / "share" / "korveld"
    rules = share / RULES
    dashboard = share / DASHBOARD
    assert rules.read_bytes() == (SHARE / RULES).read_bytes()
    assert dashboard.read_bytes() == (SHARE / DASHBOARD).read_bytes()

    d = daemon(tree)
    d.wait_started()
    d.wait_cycles(1)
    written = written_names((tree.prefix / "var/lib/korvel/korveld.prom").read_text())
    assert d.stop() == 0
    assert "korveld_cycles_total" in written

    used = {
        RULES: set(NAME.findall(uncommented(rules))),
        RULES_TEST: set(NAME.findall(uncommented(SHARE / RULES_TEST))),
        DASHBOARD: {n for q in dashboard_queries(json.loads(dashboard.read_text()))
                    for n in NAME.findall(q)},
    }
    for source, names in used.items():
        assert names, source
        assert names - written - NOT_WRITTEN_YET == set(), source
    # A name that korveld has come to write leaves the set.
    assert NOT_WRITTEN_YET & written == set()
