#!/usr/bin/env python3
"""The fault matrix of the running agent: the real executable against the simulated API with one
scripted fault per case, the fake agent installed as the agent programs.

    fault_matrix.py KS_STEWARD_EXE KS_FAKE_AGENT_EXE [-k SUBSTRING] [-j JOBS] [--repeat N]

A Windows executable and fake agent (.exe) run under Wine; of the cases only those that need no
Linux-only part suit it (the stops at random moments).

Every case, besides its own expectations, must end with no program half-installed (each
installed file is one of the releases served for it) and no secret (token, proxy password,
database URI password, AWS keys) in any log line or in anything sent to the API beyond its
proper place. Cases run in parallel, each with its own simulated API and directories; the table
of results (fault, expected, seen) is printed at the end, and the status is 1 when a case failed.
"""

import argparse
import base64
import hashlib
import json
import concurrent.futures
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import within  # noqa: E402

A, B = "ks-os-metrics", "ks-aggregator"


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def steady(run, names=(A, B), extra=()):
    """Releases "1" of the named programs listed and installed, the agent started; each program
    runs once. The checksums by name."""
    sums = {n: run.release(n, "1") for n in names}
    run.list([(n, "1", sums[n]) for n in names])
    run.start(extra)
    check(run.runs(names), "agents not running at start: %s\n%s" % (run.running(), run.err()[-2000:]))
    return sums


def pids(run):
    return {k: sorted(v) for k, v in run.running().items()}


def lasting(run, name, seconds, also):
    """A process of the named fake agent, for which also holds, that still runs half a second
    after it was seen and has not said that it is about to exit (one started as its control
    changed may still carry out the old control); None if none shows within the seconds."""
    found = []

    def look():
        seen = [p for p in run.running().get(name, ()) if also(p) and p not in run.exited()]
        if seen:
            time.sleep(0.5)
            found[:] = [p for p in seen if run.alive(p) and p not in run.exited()]
        return bool(found)
    return found[0] if within(seconds, look) else None


def replaced(run, before, *names):
    """Whether each agent named runs in processes none of which ran before; an agent between
    two processes (none running at the moment) is not replaced yet."""
    now = pids(run)
    return all(now.get(n) and not set(now[n]) & set(before[n]) for n in names)


def runs_installed(run, name):
    """Whether the agent runs, and every process of it runs the file installed now (not an earlier
    release, nor the backup of one)."""
    try:
        ino = os.lstat(run.path("bin", name + ".exe")).st_ino
        procs = run.running().get(name, set())
        return bool(procs) and all(os.stat("/proc/%d/exe" % pid).st_ino == ino for pid in procs)
    except OSError:
        return False


def aborted_polls(run, n, seconds=45):
    """Whether the update was aborted at n polls in a row: the first abort is said at WARN, later
    ones for the same cause at DEBUG, so each of those is counted by the poll begun after it (a
    poll's update ends before the next poll begins)."""
    def seen():
        log = run.err()
        at = log.find("aborting agents update")
        return at >= 0 and log.count("looking for unmanaged processes", at) >= n
    return within(seconds, seen)


def ends_cleanly(run, sig=None):
    """Stops the run with sig (by default its first stop signal: SIGTERM, SIGINT under Wine)."""
    status = run.stop(sig)
    if run.wine_teardown_fault(status):
        status = 0
    check(status == 0, "the stop ended with %s:\n%s" % (status, run.err()[-1500:]))
    check(within(10, lambda: not run.running()), "agents left running after the stop: %s" % run.running())
    return status


# --- the API ---------------------------------------------------------------------------------------

def api_down_at_start(run):
    port = run.sim.port
    run.sim.stop()
    run.start()
    status = run.status()
    check(status == 7, "ended with %s" % status)
    check("error reaching API" in run.err(), "no 'error reaching API' line")
    run.sim = harness.Sim(run.cert, run.sim.key, port)
    steady(run)
    ends_cleanly(run)
    return "status 7 ('error reaching API'); started again with the API up, both agents ran"


def api_down_mid_run(run):
    steady(run)
    before = pids(run)
    state = run.sim.state()
    run.sim.stop()
    check(run.wait_for("can't get agent list from the API", 2), "no failed poll logged")
    check(run.proc.poll() is None and pids(run) == before, "agents touched while the API was down")
    run.sim = harness.Sim(run.cert, run.sim.key, run.sim.port)
    run.sim.seed({"hosts": state["hosts"], "agents": state["agents"]})
    for name in (A, B):
        run.release(name, "1")
    run.list([(n, "1", next(iter(run.sums[n]))) for n in (A, B)])
    n = run.count("received config with 2 instance(s)")
    check(run.wait_for("received config with 2 instance(s)", n + 2), "polls did not resume")
    check(pids(run) == before, "agents restarted after the API came back")
    ends_cleanly(run)
    return "kept polling ('can't get agent list'), agents untouched; polls resumed when it came back"


def api_5xx(run):
    steady(run)
    before = pids(run)
    run.list([], status=503, body={"error": "unavailable"}, headers={"Content-Type": "application/json"})
    check(run.wait_for("can't get agent list from the API", 2), "no failed poll logged")
    run.list([(n, "1", next(iter(run.sums[n]))) for n in (A, B)])
    n = run.count("received config with 2 instance(s)")
    check(run.wait_for("received config with 2 instance(s)", n + 1), "polls did not resume")
    check(pids(run) == before, "agents restarted by the 503s")
    ends_cleanly(run)
    return "503 polls logged and skipped, agents untouched, next good poll taken"


def api_deactivated(run):
    sums = steady(run)
    run.sim.deactivated(True)
    # The scripted agent list answers as the deactivated account's API does.
    run.list([], status=401, headers={"X-KS-Status-Reason": "deactivated"}, body={"error": "deactivated"})
    status = run.status()
    check("access unauthorized; stopping service" in run.err(), "no 'access unauthorized' line")
    check(status == 0, "ended with %s" % status)
    check(within(10, lambda: not run.running()), "agents left running: %s" % run.running())
    run.sim.deactivated(False)
    run.list([(n, "1", sums[n]) for n in (A, B)])
    run.start()
    check(run.runs((A, B)), "agents not back after reactivation: %s" % run.running())
    ends_cleanly(run)
    return "'access unauthorized; stopping service', status 0, agents stopped; reactivated: both ran again"


def deactivated_at_start(key):
    """The API answers the start-up request as for a deactivated account: the run ends as a stop
    does, with status 0, which the service unit does not restart."""
    def case(run):
        run.sim.script(key, status=401, headers={"X-KS-Status-Reason": "deactivated"}, body={"error": "deactivated"})
        run.start()
        status = run.status()
        check(status == 0, "ended with %s:\n%s" % (status, run.err()[-1500:]))
        check("access unauthorized; stopping service" in run.err(), "no 'access unauthorized' line:\n" +
              run.err()[-1500:])
        check("[FATAL]" not in run.err(), "a FATAL line:\n" + run.err()[-1500:])
        check(not os.path.exists(run.path("run", "ks-steward.pid")), "the pid file was left")
        return "status 0, 'access unauthorized; stopping service', no pid file left"
    return case


def api_slow(run):
    sums = steady(run)
    before = pids(run)
    good = [(n, "1", sums[n]) for n in (A, B)]
    polls = lambda: sum(1 for r in run.sim.requests() if r["method"] == "GET" and r["path"] == "/hosts/1/agents")
    n, k = polls(), run.count("can't get agent list from the API")
    run.list([], delay_ms=45000, body={"data": run.entries(good)}, headers={"Content-Type": "application/json"})
    # One poll gets the slow answer; the next ones the quick one again. A poll counted by now may
    # have got either answer; a later one got the slow one. No later poll for 8 s, while they
    # come every second, means that one counted by now hangs on the slow answer.
    m = polls()
    check(within(8, lambda: polls() > m) or m > n, "no poll after the slow answer was scripted")
    run.list(good)
    check(run.wait_for("can't get agent list from the API", k + 1, seconds=75),
          "the slow poll never timed out:\n" + run.err()[-3000:])
    m = run.count("received config with 2 instance(s)")
    check(run.wait_for("received config with 2 instance(s)", m + 1), "polls did not resume")
    check(pids(run) == before, "agents restarted by the slow answer")
    ends_cleanly(run)
    line = [l for l in run.err().splitlines() if "can't get agent list" in l][-1]
    return "poll timed out (%s), agents untouched, next poll taken" % line.split(": ", 2)[-1][-45:]


def bad_list(body=None, raw=None, log=None):
    """The agent list answered so (body may be made by body(run, checksums by name)): each poll
    refused (with log in its line, when given), agents untouched."""
    def case(run):
        sums = steady(run)
        before = pids(run)
        n = run.count("can't get agent list from the API")
        if raw:
            run.list([], raw=raw)
        else:
            run.list([], body=body(run, sums) if callable(body) else body, headers={"Content-Type": "application/json"})
        check(run.wait_for("can't get agent list from the API", n + 2), "no failed poll logged:\n" + run.err()[-1500:])
        check(run.proc.poll() is None and pids(run) == before, "agents touched by the bad answer")
        line = [l for l in run.err().splitlines() if "can't get agent list from the API" in l][-1]
        check(not log or log in line, "the poll failed otherwise: %s" % line)
        ends_cleanly(run)
        return "poll refused (%s), agents untouched" % (
            "'can't get agent list from the API: Get ...: %s'" % line.rsplit('": ', 1)[-1] if log else
            "'can't get agent list'")
    return case


def unknown_program(run):
    sums = steady(run)
    before = pids(run)
    a2 = run.release(A, "2")
    # Names that would forge a log line or fill one, beside the plain unknown one.
    names = ["ks-no-such-agent", "ks-x\n2026/01/01 00:00:00 [INFO] pid[1] forged", "ks-" + "n" * 100000]
    run.list([(A, "2", a2), (B, "1", sums[B])] +
             [{"agent": n, "targetHost": 1, "version": "1.0.1", "checksum": sums[A],
               "cdnPath": "ks-no-such-agent/1", "running": True} for n in names])
    check(run.wait_for('unknown agent in config: "ks-no-such-agent"'), "no 'unknown agent' line")
    forged = [l for l in run.err().splitlines() if "forged" in l and "unknown agent in config" not in l]
    check(not forged, "a forged log line: %r" % forged[:1])
    check(max(len(l) for l in run.err().splitlines()) < 1000, "a long name gave a long log line")
    check(run.wait_for("skipping other agents due to config errors", 2), "no 'skipping other agents' line")
    skipped = run.count("skipping other agents due to config errors")
    check(run.wait_for("skipping other agents due to config errors", skipped + 2), "polls stopped")
    check(run.count('unknown agent in config: "ks-no-such-agent"') == 1, "the refusal was said again while the list stayed")
    check(pids(run) == before and run.installed(A) == sums[A], "agents changed by a list with errors")
    check(not os.path.exists(run.path("bin", "ks-no-such-agent.exe")), "the unknown program was installed")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(within(30, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, before, A)),
          "the clean list was not carried out")
    ends_cleanly(run)
    return "'unknown agent in config', the whole list skipped, agents untouched; clean list carried out"


def duplicate_entry(run):
    sums = steady(run)
    before = pids(run)
    run.list([(n, "1", sums[n]) for n in (A, B)] + [(A, "1", sums[A])])
    check(run.wait_for("more than one %s(1) in config" % A), "no 'more than one' line")
    skipped = run.count("skipping other agents due to config errors")
    check(run.wait_for("skipping other agents due to config errors", skipped + 2), "polls stopped")
    check(run.count("more than one %s(1) in config" % A) == 1, "the refusal was said again while the list stayed")
    check(pids(run) == before, "agents touched by the duplicate")
    ends_cleanly(run)
    return "'more than one ks-os-metrics(1) in config', agents untouched"


def huge_list(run):
    sums = steady(run)
    before = pids(run)
    filler = [{"agent": "ks-mysql-query", "targetHost": 1000 + i, "version": "1.0.1", "checksum": sums[A],
               "cdnPath": "ks-mysql-query/1", "running": False} for i in range(30000)]
    run.list([], body={"data": run.entries([(n, "1", sums[n]) for n in (A, B)]) + filler},
             headers={"Content-Type": "application/json"})
    bad, good = run.count("can't get agent list from the API"), run.count("received config with 2 instance(s)")
    check(within(60, lambda: run.count("can't get agent list from the API") +
                 run.count("received config with 2 instance(s)") >= bad + good + 2), "polls of the huge list stopped")
    check(run.proc.poll() is None and pids(run) == before, "agents touched by the huge list")
    took = "taken" if run.count("received config with 2 instance(s)") > good else "refused"
    ends_cleanly(run)
    return "a 30003-entry list (%.1f MB) %s, agents untouched" % (len(str(filler)) / 1e6, took)


def many_refused_entries(run):
    """10,000 running entries of unknown agents, then 10,000 second entries of an instance: the log
    of a poll holds a few lines of them when they change, none while they stay."""
    sums = steady(run)
    before = pids(run)
    skip = "skipping other agents due to config errors"
    figures = []
    for name, extra in [("unknown", [{"agent": "ks-unknown-%05d" % i, "targetHost": 1, "version": "1.0.1",
                                      "checksum": sums[A], "cdnPath": "x/1", "running": True} for i in range(10000)]),
                        ("duplicate", [{"agent": A, "targetHost": 1, "version": "1.0.1", "checksum": sums[A],
                                        "cdnPath": "%s/1" % A, "running": True}] * 10000)]:
        start = len(run.err().encode())
        n = run.count(skip)
        run.list([], body={"data": run.entries([(m, "1", sums[m]) for m in (A, B)]) + extra},
                 headers={"Content-Type": "application/json"})
        check(run.wait_for(skip, n + 1, seconds=120), "%s: no poll of the list:\n%s" % (name, run.err()[-1500:]))
        first = run.count(skip)
        check(run.wait_for(skip, first + 3, seconds=120), "%s: polls stopped:\n%s" % (name, run.err()[-1500:]))
        log = run.err().encode()[start:]
        polls = log.count(skip.encode())
        refusals = log.count(b"in config")
        check(b"and 999" in log and b"more refused entries in the agent list" in log, "%s: no count of the rest" % name)
        check(refusals <= 6, "%s: %d refusal lines in %d polls:\n%s" % (name, refusals, polls, log[-1500:].decode()))
        # The polls after the first: their lines only, with nothing of the entries.
        later = log[log.find(skip.encode()) + len(skip):]
        per_poll = len(later) / max(1, later.count(skip.encode()))
        check(per_poll < 2000, "%s: %.0f bytes of log per poll" % (name, per_poll))
        figures.append("%s: %d bytes at the first poll, %.0f per poll after" % (name, len(log) - len(later), per_poll))
    check(pids(run) == before, "agents touched by the refused lists")
    ends_cleanly(run)
    return "; ".join(figures)


def path_off_cdn(run):
    sums = steady(run)
    before = pids(run)
    n = len(run.sim.requests())
    for bad in ("../../hosts/1/agents", "//127.0.0.1:1/x", "%2e%2e/%2e%2e/etc/passwd", "http://127.0.0.1:1/x"):
        k = run.count("received config")
        run.list([{"agent": A, "targetHost": 1, "version": "1.0.2", "checksum": "0" * 32, "cdnPath": bad,
                   "running": True}, (B, "1", sums[B])])
        check(run.wait_for("received config", k + 2), "polls stopped")
    fetched = [r["path"] for r in run.sim.requests()[n:] if not r["path"].startswith(("/hosts", "/events"))]
    check(not fetched, "fetched: %s" % fetched)
    check(pids(run) == before and run.installed(A) == sums[A], "agents changed by a bad download path")
    ends_cleanly(run)
    return "nothing fetched, agents untouched (%s)" % (
        [l.split("] ", 1)[-1] for l in run.err().splitlines() if "%2e" in l or "../" in l][:1] or ["no line"])[0][:90]


def gzip_bomb(run):
    import gzip
    sums = steady(run)
    before = pids(run)
    # 80 MB of JSON white space before the list, sent as 80 kB of gzip.
    path = run.path("rel", "bomb.gz")
    with gzip.open(path, "wb", compresslevel=9) as f:
        for _ in range(80):
            f.write(b" " * (1 << 20))
        f.write(('{"data":%s}' % __import__("json").dumps(run.entries([(n, "1", sums[n]) for n in (A, B)]))).encode())
    run.list([], file=path, headers={"Content-Encoding": "gzip", "Content-Type": "application/json"})
    check(run.wait_for("exceeds the limit of 64 MiB", 2, seconds=60), "the inflated answer was not refused:\n" +
          run.err()[-1500:])
    check(run.proc.poll() is None and pids(run) == before, "agents touched by the oversized answer")
    ends_cleanly(run)
    return "poll refused ('answer body exceeds the limit of 64 MiB'), agents untouched"


def stated_huge_list(stated=2 * 10 ** 9, gzip=False, text="answer body exceeds the limit of 64 MiB"):
    """The agent list that names no agent answered with the stated length, its body (gzip when
    gzip says so) then spaces up to that length: each poll refused (the text in its line) before
    the spaces are read (what the API could send for a try is counted), one line a try."""
    def case(run):
        sums = steady(run)
        before = pids(run)
        n, said = len(run.sim.requests()), run.count(text)
        headers = {"Content-Type": "application/json"}
        if gzip:
            headers["Content-Encoding"] = "gzip"
        run.list([], stated_length=stated, body={"data": run.entries([])}, headers=headers)
        t = time.monotonic()
        check(run.wait_for(text, said + 5, seconds=30), "the answer was not refused:\n" + run.err()[-1500:])
        took = time.monotonic() - t
        lines = run.count(text) - said  # before the tries: each line's try was recorded before it
        tries = [r for r in run.sim.requests()[n:] if r["path"] == "/hosts/1/agents" and "sent" in r]
        sent = [r["sent"] for r in tries]
        # What a try cost is what the API could put in the socket buffers before the close: far
        # less than the 64 MiB that reading to the limit (or to the stated end) takes.
        check(max(sent) < 16 << 20, "%.1f MB sent for one try (%s)" % (max(sent) / 1e6, sent))
        # One line a try: the last try or two (one under way as the lines were counted) may have none
        # yet.
        check(lines <= len(tries) <= lines + 2, "%d refusal lines for %d tries" % (lines, len(tries)))
        check(run.proc.poll() is None and pids(run) == before, "agents touched by the refused lists")
        ends_cleanly(run)
        return "%d tries in %.1f s, each refused (%r), at most %.1f MB sent for one; agents untouched" % (
            len(tries), took, text, max(sent) / 1e6)
    return case


def steady_list_then(tail):
    """The body of the agent list that steady serves, followed by tail."""
    return lambda run, sums: json.dumps({"data": run.entries([(n, "1", sums[n]) for n in (A, B)])}) + tail


GZIP_HEAD = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"  # a gzip member's header: deflate, no name


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def empty_blocks(status="200 OK"):
    """An answer in gzip, chunked, whose body is a gzip header and then empty stored deflate blocks
    (each 5 bytes that inflate to nothing) without end: the script fields."""
    head = ("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % status).encode()
    return {"raw_base64": base64.b64encode(head + chunk(GZIP_HEAD)).decode(),
            "repeat_base64": base64.b64encode(chunk(b"\0\0\0\xff\xff" * 13107)).decode()}


def cpu_seconds(pid):
    """The CPU time (user and system) the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(run, wait):
    """Runs wait(); the share of a core the program used meanwhile, and how long it took."""
    t, c = time.monotonic(), cpu_seconds(run.proc.pid)
    wait()
    took = time.monotonic() - t
    return (cpu_seconds(run.proc.pid) - c) / max(took, 0.1), took


# What the program may burn against a server that sends what inflates to nothing: a small share
# of a core (an idle program polling every second takes a few hundredths of one under ASan).
SMALL_SHARE = 0.25


def head_ping_states_64_mib(run):
    # The start-up ping's answer states what a GET would get: 64 MiB and a byte, with no body.
    run.sim.script("HEAD /ping", raw="HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n")
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    run.start()
    check(within(60, lambda: run.proc.poll() is not None or run.runs((A, B), 0)),
          "agents not running:\n" + run.err()[-1500:])
    check(run.proc.poll() is None, "ended with %s:\n%s" % (run.proc.poll(), run.err()[-1500:]))
    pings = [r for r in run.sim.requests() if r["method"] == "HEAD" and r["path"] == "/ping"]
    check(pings, "no ping was sent")
    ends_cleanly(run)
    return "started (%d ping(s) answered so), agents run" % len(pings)


def endless_empty_blocks_on_the_list(run):
    """The agent list answered with empty deflate blocks without end: each poll refused after a few
    MB, agents untouched, a small share of a core burnt."""
    steady(run)
    before = pids(run)
    n = len(run.sim.requests())
    text = "bytes read for 0 bytes inflated"
    said = run.count(text)
    idle, _ = cpu_share(run, lambda: time.sleep(3))
    run.list([], **empty_blocks())
    check(run.wait_for(text, said + 1, seconds=20), "the answer was not refused:\n" + run.err()[-1500:])
    share, took = cpu_share(run, lambda: run.wait_for(text, said + 6, seconds=30))
    check(run.count(text) >= said + 6, "polls stopped:\n" + run.err()[-1500:])
    sent = [r.get("sent", 0) for r in run.sim.requests()[n:] if r["path"] == "/hosts/1/agents"]
    check(max(sent) < 16 << 20, "%.1f MB sent for one try" % (max(sent) / 1e6))
    check(share < SMALL_SHARE, "%.2f of a core burnt (%.2f idle)" % (share, idle))
    check(run.proc.poll() is None and pids(run) == before, "agents touched by the answer")
    ends_cleanly(run)
    return "5 polls in %.1f s each refused (%r), at most %.1f MB sent for one; %.2f of a core (%.2f idle); " \
        "agents untouched" % (took, text, max(sent) / 1e6, share, idle)


def endless_empty_blocks_on_the_commands(run):
    """The agent list says a command waits; the commands answer with empty deflate blocks without
    end: each fetch refused after a few MB, no notice dropped, a small share of a core burnt."""
    sums = steady(run)
    before = pids(run)
    entries = run.entries([(n, "1", sums[n]) for n in (A, B)])
    entries[0]["commandsPending"] = 1
    run.sim.script("GET /hosts/1/agents/ks-steward/commands", **empty_blocks())
    text = "error fetching commands for ks-steward(1)"
    n = run.count(text)
    run.list([], body={"data": entries}, headers={"Content-Type": "application/json"})
    check(run.wait_for(text, n + 1, seconds=20), "the commands' answer was not refused:\n" + run.err()[-1500:])
    share, took = cpu_share(run, lambda: run.wait_for(text, n + 6, seconds=30))
    lines = [l for l in run.err().splitlines() if text in l]
    check(len(lines) >= n + 6, "fetches stopped:\n" + run.err()[-1500:])
    check("bytes read for 0 bytes inflated" in lines[-1], "refused otherwise: %s" % lines[-1])
    check(run.count("unable to notify command") == 0, "notices dropped:\n" + run.err()[-1500:])
    check(share < SMALL_SHARE, "%.2f of a core burnt" % share)
    check(run.proc.poll() is None and pids(run) == before, "agents touched by the answer")
    ends_cleanly(run)
    return "5 fetches in %.1f s each refused, no notice dropped; %.2f of a core; agents untouched" % (took, share)


def endless_empty_blocks(run):
    """Release 2 of A served as empty deflate blocks without end; the share of a core burnt until
    the refusal and 5 s into its hold is measured."""
    run.sim.script("GET /cdn/%s/2" % A, **empty_blocks())

    def then(run, fetches):
        text = "error downloading %s: gzip: " % A
        share, took = cpu_share(run, lambda: run.wait_for(text, seconds=20) and time.sleep(5))
        check(text in run.err(), "the release was not refused:\n" + run.err()[-1500:])
        check(share < SMALL_SHARE, "%.2f of a core burnt" % share)
        return "%.2f of a core over %.0f s; " % (share, took)
    return then


def two_member_list(run):
    """The agent list in gzip of two members, the text split between them: taken at every poll."""
    import gzip
    sums = steady(run)
    before = pids(run)
    text = json.dumps({"data": run.entries([(n, "1", sums[n]) for n in (A, B)])}).encode()
    body = gzip.compress(text[:len(text) // 2]) + gzip.compress(text[len(text) // 2:])
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    bad, good = run.count("can't get agent list from the API"), run.count("received config with 2 instance(s)")
    run.list([], raw_base64=base64.b64encode(head + body).decode())
    n = len(run.sim.requests())
    check(within(30, lambda: len([r for r in run.sim.requests()[n:] if r["path"] == "/hosts/1/agents"]) >= 4),
          "no polls of the list")
    check(run.wait_for("received config with 2 instance(s)", good + 3, seconds=20), "the list was not taken:\n" +
          run.err()[-1500:])
    check(run.count("can't get agent list from the API") == bad, "a poll refused:\n" + run.err()[-1500:])
    check(pids(run) == before, "agents touched by the list")
    ends_cleanly(run)
    return "each poll taken, agents untouched"


def deep_json(run):
    # A host look-up answer whose "tags" nest 100000 deep (200 kB), and a batch registration
    # answer nesting 60000 deep: refused as answers, the start and the discovery go on.
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    json_type = {"Content-Type": "application/json"}
    run.sim.script("GET /hosts", headers=json_type,
                   body='{"data":[{"id":1,"name":"h","tags":[' + "[" * 100000 + "]" * 100000 + "]}]}")
    run.sim.script("PUT /hosts?multi=true", headers=json_type,
                   body='{"data":[{"host":{"id":9,"tags":[' + "[" * 60000 + "]" * 60000 + ']}}],"results":[{"statusCode":200}]}')
    run.start(["-lookup-retry-interval=1s", "-host-discovery-interval=2s", "-host-discovery-limit=10",
               "-drv-manual-host-uri=mysql://root:%s@127.0.0.1:1/db" % harness.URI_PASSWORD])
    refused = "can't get host by uuid: invalid JSON: exceeded max depth"
    if not run.wait_for("looking for host with uuid", seconds=30):
        raise Skipped("this host has no uuid to look up:\n" + run.err()[-1500:])
    check(run.wait_for(refused, 2), "the deep look-up answer was not refused:\n" + run.err()[-1500:])
    check(run.proc.poll() is None, "ended with %s:\n%s" % (run.proc.poll(), run.err()[-1500:]))
    run.sim.clear("GET /hosts")
    check(run.runs((A, B)), "agents not running once the look-up answered:\n" + run.err()[-1500:])
    check(run.wait_for("error in host registration: invalid JSON: exceeded max depth", seconds=60),
          "the deep registration answer was not refused:\n" + run.err()[-1500:])
    check(run.proc.poll() is None, "ended with %s:\n%s" % (run.proc.poll(), run.err()[-1500:]))
    ends_cleanly(run)
    return "both refused (%r, 'error in host registration: ...'), the start and the discovery went on" % refused


def host_without_id(run):
    # The host look-up lists a host without an id, then the registration answers one without an
    # id: each retried at its interval, nothing ever asked for host 0; the start goes on once the
    # answers carry an id.
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    json_type = {"Content-Type": "application/json"}
    run.sim.script("GET /hosts", headers=json_type, body={"data": [{"uuid": "x", "type": "os", "os": "linux"}]})
    run.sim.script("POST /hosts", headers=json_type, body="{}")
    run.start(["-lookup-retry-interval=1s", "-register-retry-interval=1s"])
    if not run.wait_for("looking for host with uuid", seconds=30):
        raise Skipped("this host has no uuid to look up:\n" + run.err()[-1500:])
    listed = "can't get host by uuid: invalid API response: host without an id"
    check(run.wait_for(listed, 2), "the listed host without an id was taken:\n" + run.err()[-1500:])
    run.sim.clear("GET /hosts")
    created = "unable to register OS (retrying in 1s): invalid API response: host without an id"
    check(run.wait_for(created, 2), "the registration without an id was taken:\n" + run.err()[-1500:])
    check(run.proc.poll() is None, "ended with %s:\n%s" % (run.proc.poll(), run.err()[-1500:]))
    run.sim.clear("POST /hosts")
    check(run.runs((A, B)), "agents not running once the registration answered an id:\n" + run.err()[-1500:])
    check("registered OS host with id 1" in run.err(), "not registered as host 1:\n" + run.err()[-1500:])
    zero = [r["method"] + " " + r["path"] for r in run.sim.requests() if r["path"].startswith("/hosts/0")]
    check(not zero, "asked for host 0: %s" % zero[:3])
    ends_cleanly(run)
    return "look-up retried %d times, registration %d times; nothing asked for host 0; registered as host 1 and ran" % (
        run.count(listed), run.count(created))


def token_with_control_byte(run):
    # The token ending in CR, from a configuration file and from the environment: status 3 at
    # start, a message that names the fault and not the token, nothing sent.
    conf = run.path("ks-steward.conf")
    with open(conf, "w") as f:
        json.dump({"api-token": harness.TOKEN + "\r"}, f)
    args = [a for a in run.args() if not a.startswith("-api-token=")]
    for where, extra, env in (("configuration file", ["-config-file=" + run.arg_path("ks-steward.conf")], None),
                              ("environment", [], {"KS_API_TOKEN": harness.TOKEN + "\r"})):
        run.start(args=args + extra, env=env)
        status = run.status()
        check(status == 3, "a token from the %s ending in CR ended with %s:\n%s" % (where, status, run.err()[-1500:]))
        check(run.err().endswith("api-token holds a control byte\n"), "no message for the %s:\n%s" % (
            where, run.err()[-1500:]))
    check(not run.sim.requests(), "requests sent: %s" % [r["path"] for r in run.sim.requests()][:3])
    return "status 3 ('api-token holds a control byte') from both, nothing sent"


def unknown_config_members(run):
    # Members that name no option (one a typo holding the token): each said once in a WARN line by
    # name, its value never shown; the program runs on the file's other members.
    conf = run.path("ks-steward.conf")
    with open(conf, "w") as f:
        json.dump({"nope-option": 1, "api-tokn": harness.TOKEN, "log-level": 4}, f)
    steady(run, extra=["-config-file=" + run.arg_path("ks-steward.conf")])
    lines = [l for l in run.err().splitlines() if "names no option" in l]
    for name in ("nope-option", "api-tokn"):
        said = [l for l in lines if 'member "%s" names no option; ignored' % name in l]
        check(len(said) == 1 and "[WARN]" in said[0], "no single WARN line for %s: %s" % (name, lines))
    ends_cleanly(run)
    return "one WARN line each (%s), agents run" % lines[0].split("] ", 1)[-1].split(": ", 1)[-1][-60:]


def untrusted_config_files(run):
    # A configuration file that another user could have written (mode 0666, another user's, in a
    # directory anyone may write) is refused at start, by -config-file or KS_CONFIG_FILE: status 2
    # and a line naming the file and why, nothing sent. A root 0600 one is taken.
    if run.wine:
        raise Skipped("file owners and modes are Linux's")
    os.makedirs(run.path("open"))
    os.chmod(run.path("open"), 0o777)

    def conf(name, mode, owner=0):
        path = run.path(name)
        with open(path, "w") as f:
            json.dump({"hostname": "cfg-host"}, f)
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        return path
    refused = [("mode 0666", conf("shared.conf", 0o666), None, "file %s is writable by group or others (mode 0666)"),
               ("in a directory of mode 0777 (KS_CONFIG_FILE)", conf("open/ks.conf", 0o600), "env",
                "directory %s is writable by group or others (mode 0777)" % run.path("open"))]
    if os.geteuid() == 0:
        refused.append(("another user's", conf("other.conf", 0o600, 65534), None,
                        "file %s is owned by uid 65534, not by uid 0"))
    for what, path, how, why in refused:
        why = why % path if "%s" in why else why
        if how == "env":
            run.start(env={"KS_CONFIG_FILE": path})
        else:
            run.start(["-config-file=" + path])
        status = run.status()
        check(status == 2, "a configuration file %s ended with %s:\n%s" % (what, status, run.err()[-1500:]))
        line = "refusing configuration file %s: %s\n" % (path, why)
        check(run.err().endswith(line), "no line for the file %s:\n%s" % (what, run.err()[-1500:]))
    check(not run.sim.requests(), "requests sent: %s" % [r["path"] for r in run.sim.requests()][:3])
    steady(run, extra=["-config-file=" + conf("ks.conf", 0o600)])
    check("starting on host cfg-host(forced)" in run.err(), "the root 0600 file was not taken:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "status 2 for %s ('...%s'); a root 0600 one taken" % (", ".join(r[0] for r in refused), line[-50:-1])


# Header fields longer than the HTTP reader takes (its limit is 65533 bytes a field): each answer
# that carries one fails its own request, whatever asked for it.
BIG_FIELDS = (64 << 10, 200 << 10, 900 << 10)
FIELD_REFUSED = "header field longer than 65533 bytes"


def big_field(size):
    return {"X-Big": "a" * size}


def big_field_in_polls(run):
    sums = steady(run)
    before = pids(run)
    good = [(n, "1", sums[n]) for n in (A, B)]
    for size in BIG_FIELDS:
        n = run.count(FIELD_REFUSED)
        run.list([], body={"data": run.entries(good)}, headers=dict(big_field(size), **{"Content-Type": "application/json"}))
        check(run.wait_for(FIELD_REFUSED, n + 2), "no refused poll with a %d-byte field:\n%s" % (size, run.err()[-1500:]))
        check(run.proc.poll() is None and pids(run) == before, "agents touched by a %d-byte field" % size)
    line = [l for l in run.err().splitlines() if FIELD_REFUSED in l][-1]
    check("can't get agent list from the API" in line, "not the poll's error: %s" % line)
    run.list(good)
    m = run.count("received config with 2 instance(s)")
    check(run.wait_for("received config with 2 instance(s)", m + 1), "polls did not resume")
    ends_cleanly(run)
    return "each poll refused (%s), agents untouched; the next good poll taken" % line.split("] ", 1)[-1][-90:]


def big_field_at_start(run):
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    # The ping: tried again as any failed one, then status 7.
    run.sim.script("HEAD /ping", headers=big_field(BIG_FIELDS[-1]))
    p = run.start(["-startup-network-retries=2", "-startup-network-retry-interval=1s"])
    status = run.status(60)
    check(status == 7, "the ping answered with a long field ended with %s:\n%s" % (status, run.err()[-1500:]))
    check(run.count("error reaching API") and run.count(FIELD_REFUSED), "no refused ping:\n" + run.err()[-1500:])
    run.sim.clear("HEAD /ping")
    # The host look-up: retried at each size, the start goes on once it is answered.
    run.sim.script("GET /hosts", headers=big_field(BIG_FIELDS[0]))
    run.start(["-lookup-retry-interval=1s"])
    if not run.wait_for("looking for host with uuid", seconds=30):
        raise Skipped("this host has no uuid to look up:\n" + run.err()[-1500:])
    for size in BIG_FIELDS:
        run.sim.script("GET /hosts", headers=big_field(size))
        n = run.count("can't get host by uuid: ")
        check(run.wait_for("can't get host by uuid: ", n + 2), "no refused look-up with a %d-byte field:\n%s" % (
            size, run.err()[-1500:]))
        check(run.proc.poll() is None, "ended with %s:\n%s" % (run.proc.poll(), run.err()[-1500:]))
    check(run.count(FIELD_REFUSED) >= 6, "the look-ups failed otherwise:\n" + run.err()[-1500:])
    run.sim.clear("GET /hosts")
    check(run.runs((A, B)), "agents not running once the look-up answered:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "ping: tried again, status 7 ('error reaching API'); look-up: retried at each size, start went on"


def queued_command_forges_nothing(run):
    steady(run)
    forged = "2026/01/01 00:00:00 [FATAL] pid[1] FORGED-LINE"
    texts = ["fetchlog 10\n%s\x1b[31m\n%s" % (forged, forged), "fetchlog 1\x1b[2J" + "9" * 60000]
    for text in texts:
        run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": text})
    sums = {n: next(iter(run.sums[n])) for n in (A, B)}
    entries = run.entries([(n, "1", sums[n]) for n in (A, B)])
    entries[0]["commandsPending"] = len(texts)
    run.list(None, body={"data": entries}, headers={"Content-Type": "application/json"})
    check(run.wait_for('invalid number of bytes for fetchlog: "1\\x1b[2J999'),
          "the second command's error is not quoted:\n" + run.err()[-1500:])
    check(run.wait_for('command for ks-steward(1): "fetchlog 10\\n2026/01/01'),
          "the first command is not quoted:\n" + run.err()[-1500:])
    log = run.err()
    lines = [l for l in log.splitlines() if "FORGED-LINE" in l and "command for ks-steward" not in l]
    check(not lines, "a forged line: %r" % lines[:1])
    check("\x1b" not in log, "an ESC byte in the log")
    check(max(len(l) for l in log.splitlines()) < 1000, "a long command gave a long log line")
    check(run.proc.poll() is None, "ended with %s" % run.proc.poll())
    ends_cleanly(run)
    return "both commands' texts quoted and cut, no forged line, no ESC byte"


# --- texts from outside in the log -----------------------------------------------------------------

# One of each kind of text a peer may send that must not reach a line of the log as it came: a line
# feed before a forged line, ESC, the lone CSI byte 0x9b, the C1 control U+009B (C2 9B), bytes that
# are not UTF-8, a line separator, and 1 MB.
FORGED = "2026/01/01 00:00:00 [FATAL] pid[1] FORGED"
PEER_TEXTS = [
    ("LF", ("x\n" + FORGED).encode()),
    ("ESC", b"x\x1b[2J\x1b[31mred"),
    ("0x9b", b"x\x9b2J"),
    ("C2 9B", "x\u009b2J".encode()),
    ("FF FE", b"x\xff\xfe"),
    ("U+2028", ("x\u2028" + FORGED).encode()),
    ("1 MB", b"x" + b"A" * 1000000),
]
LINE_BOUND = 4096  # the most bytes a line of the log takes, its line end included


def json_texts():
    """The peer texts a JSON text can carry (valid UTF-8)."""
    out = []
    for name, text in PEER_TEXTS:
        try:
            out.append((name, text.decode("utf-8")))
        except UnicodeDecodeError:
            pass
    return out


def shown_cut(text, n=200):
    """A text as a command's result holds it: its first n (200) bytes, cut at the start of a rune."""
    data = text.encode()
    if len(data) <= n:
        return text
    end = n
    while end > n - 3 and data[end] & 0xC0 == 0x80:
        end -= 1
    return data[:end].decode()


def unsafe(data, crlf=False):
    """What a peer could have forged or filled in a log (bytes): lines over the bound, lines that
    are not UTF-8 or hold a control character (C0 but the line end, DEL, C1) or U+2028/9, lines
    that show more than 200 bytes of the 1 MB text. crlf: lines end with CR LF (what a Windows
    program writes to standard error through the C library)."""
    found = []
    for n, line in enumerate(data.split(b"\n")):
        if crlf and line.endswith(b"\r"):
            line = line[:-1]
        if len(line) + 1 > LINE_BOUND:
            found.append("line %d: %d bytes" % (n, len(line) + 1))
        if b"A" * 201 in line:
            found.append("line %d shows more than 200 bytes of a 1 MB text: %r" % (n, line[:160]))
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            found.append("line %d: not UTF-8: %r" % (n, line[:160]))
            continue
        bad = [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029"]
        if bad:
            found.append("line %d: %r in %r" % (n, bad[0], line[:160]))
    return found


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def outputs(run):
    """Every output of the runs' logs: (name, bytes): each process's standard error and the log
    file with its backups."""
    out = [("stderr of start %d" % i, read_bytes(p.log)) for i, p in enumerate(run.procs)]
    out += [("log file " + f, read_bytes(run.path("log", f))) for f in sorted(os.listdir(run.path("log")))
            if f.startswith("ks-steward")]
    return out


def check_outputs(run):
    for name, data in outputs(run):
        bad = unsafe(data, crlf=run.wine)
        check(not bad, "%s: %s" % (name, "; ".join(bad[:3])))


def log_file(run):
    return read_bytes(run.path("log", "ks-steward.log")).decode("utf-8", "replace")


def logged(run, text, n=1, seconds=45):
    return within(seconds, lambda: log_file(run).count(text) >= n)


def by_state(run, entries):
    """The agent list from the simulated API's state from here on (not a script), so that it
    counts each agent's pending commands."""
    run.sim.seed({"agents": {"1": entries}})
    run.sim.clear("GET /hosts/1/agents")


def raw_answer(status_line, body=b"", fields=b""):
    head = b"HTTP/1.1 " + status_line + b"\r\n" + fields + b"Content-Length: %d\r\n\r\n" % len(body)
    return base64.b64encode(head + body).decode()


def result_of(run, key, command):
    """The result the agent reported for a queued command, None before it did."""
    for c in run.sim.state()["commands"].get(key, []):
        if isinstance(c, dict) and c.get("id") == command["id"] and "result" in c:
            return c["result"]
    return None


def answered(run, key, command, seconds=45):
    check(within(seconds, lambda: result_of(run, key, command) is not None),
          "no result for %r:\n%s" % (command["command"][:80], log_file(run)[-1500:] or run.err()[-1500:]))
    return result_of(run, key, command)


def peer_texts_while_running(run):
    hostile = harness.Proxy()
    try:
        sums = steady(run, extra=["-log-type=file", "-proxy-uri=" + hostile.uri])
        good = run.entries([(n, "1", sums[n]) for n in (A, B)])
        by_state(run, good)
        polls = lambda: log_file(run).count("received config with 2 instance(s)")
        n = polls()
        check(logged(run, "received config with 2 instance(s)", n + 2), "no poll of the state's list")

        # The proxy's CONNECT answer: each new connection meets one reason phrase.
        hostile.answers = [b"HTTP/1.1 407 " + t + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                           for _, t in PEER_TEXTS] + [None]
        hostile.close_tunnels()
        check(within(60, lambda: hostile.answers == [None]), "the proxy's answers were not all taken")
        check(logged(run, "proxyconnect", len(PEER_TEXTS)), "CONNECT failures not logged:\n" + log_file(run)[-1500:])
        n = polls()
        check(logged(run, "received config with 2 instance(s)", n + 1), "polls did not resume after the proxy")

        # A JSON parse error's token, and the reason phrase of a check-in answered 201.
        for name, text in PEER_TEXTS:
            bad_json, failed = log_file(run).count("invalid JSON"), log_file(run).count("checkin failed")
            body = b'{"data":"' + text + b'\x01"}'
            run.sim.script("GET /hosts/1/agents", raw_base64=raw_answer(b"200 OK", body, b"Content-Type: application/json\r\n"))
            run.sim.script("POST /hosts/1/agents/ks-steward/checkin", raw_base64=raw_answer(b"201 " + text))
            check(logged(run, "invalid JSON", bad_json + 1), "%s: no refused agent list" % name)
            check(logged(run, "checkin failed", failed + 1), "%s: no failed check-in" % name)
        run.sim.clear("GET /hosts/1/agents")
        run.sim.clear("POST /hosts/1/agents/ks-steward/checkin")

        # A download path of the agent list.
        a2 = run.release(A, "2")
        for name, text in json_texts():
            entries = run.entries([(B, "1", sums[B]), {"agent": A, "targetHost": 1, "version": "1.0.2", "checksum": a2,
                                                       "cdnPath": "%s/2/%s" % (A, text), "running": True}])
            n = log_file(run).count("received config")
            by_state(run, entries)
            check(logged(run, "received config", n + 2), "%s: polls stopped" % name)
        by_state(run, good)

        # Commands: sampling's arguments (60 kB of the long text: a command over 64 KiB is refused
        # unsplit), fetchlog's directory from the agent's configuration.
        for name, text in json_texts():
            run.sim.seed({"commands": {}, "current_configs": {"1/" + A: {"log-dir": text}}})
            text = text[:60000]
            sampling = run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": "sampling " + text})
            fetchlog = run.sim.call("POST", "/_sim/command", {"agent": A, "command": "fetchlog 10"})
            got = answered(run, "1/ks-steward", sampling)
            args = text.split()
            want = "sampling [ks-steward 1] [%s]: %s" % (" ".join(shown_cut(a) for a in args),
                                                        "invalid action" if len(args) == 1 else "invalid arg count")
            check(got == want, "%s: sampling's result %r, not %r" % (name, got[:300], want[:300]))
            got = answered(run, "1/" + A, fetchlog)
            # The log's path (the directory, a separator, the file's name) cut in its middle when
            # over 200 bytes: its start and the file's name are shown.
            whole = len(text.encode()) + len(A) + 5 <= 200
            check(got.startswith("error opening " + (text if whole else shown_cut(text, 66))) and
                  A + ".log: " in got and len(got.encode()) < 500,
                  "%s: fetchlog's result %r" % (name, got[:300]))
        check(run.proc.poll() is None, "ended with %s" % run.proc.poll())
        ends_cleanly(run)
        check_outputs(run)
        return ("CONNECT reason, JSON token, check-in status, download path, sampling arguments, fetchlog's "
                "directory with %s: no raw control byte or invalid UTF-8, no line over 4 KiB; results as sent"
                % ", ".join(n for n, _ in PEER_TEXTS))
    finally:
        hostile.stop()


def peer_texts_at_start(run):
    sums = steady(run)
    ends_cleanly(run)
    # The host record's os and arch, and the profiling option the API holds for the program.
    for name, text in json_texts():
        host = run.sim.state()["hosts"]["1"]
        host.update({"os": text, "arch": text})
        run.sim.seed({"hosts": {"1": host}, "configs": {"1/ks-steward": {"profiling": text}}})
        run.start()
        check(run.wait_for("updating OS from") and run.wait_for("updating arch from") and run.wait_for("prof: "),
              "%s: no update of the host or no profiling error:\n%s" % (name, run.err()[-1500:]))
        check(run.runs((A, B)), "%s: agents not running" % name)
        ends_cleanly(run)
    # The proxy's reason phrase of 1 MB at every try of the start's ping: status 7.
    hostile = harness.Proxy()
    try:
        hostile.answers = [b"HTTP/1.1 407 " + PEER_TEXTS[-1][1] + b"\r\nContent-Length: 0\r\n\r\n"]
        run.start(["-log-type=file", "-proxy-uri=" + hostile.uri, "-startup-network-retries=1",
                   "-startup-network-retry-interval=1s"])
        status = run.status(60)
        check(status == 7, "ended with %s:\n%s" % (status, run.err()[-1500:]))
        for where, text in (("standard error", run.err()), ("the log file", log_file(run))):
            lines = [l for l in text.splitlines() if "error reaching API" in l and "proxyconnect" in l]
            check(lines, "no 'error reaching API' in %s:\n%s" % (where, text[-1500:]))
    finally:
        hostile.stop()
    check_outputs(run)
    return ("host os and arch, profiling option with %s; a 1 MB reason phrase at start: status 7; no raw "
            "control byte or invalid UTF-8, no line over 4 KiB" % ", ".join(n for n, _ in json_texts()))


def vm_hwm(pid):
    """The peak resident memory of a process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def commands_run_once(run):
    """Commands queued one after another, each once answered before the next: each runs once (the
    API lists only the commands without a result), the polls between them run none again."""
    sums = steady(run)
    by_state(run, run.entries([(n, "1", sums[n]) for n in (A, B)]))
    key = "1/ks-steward"
    texts = ["fetchlog 100", "fetchlog 200", "sampling"]
    for text in texts:
        command = run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": text})
        answered(run, key, command)
    n = run.count("received config")
    check(run.wait_for("received config", n + 3), "polls stopped")
    ran = {t: run.count('command for ks-steward(1): "%s"' % t) for t in texts}
    check(all(v == 1 for v in ran.values()), "commands run more than once: %s" % ran)
    ends_cleanly(run)
    return "each of %d queued commands run once, through 3 more polls" % len(texts)


def blank_and_oversized_commands(run):
    sums = steady(run)
    by_state(run, run.entries([(n, "1", sums[n]) for n in (A, B)]))
    key = "1/ks-steward"
    listed = lambda: sum(1 for r in run.sim.requests() if r["method"] == "GET" and r["path"] == "/hosts/1/agents/ks-steward/commands")
    blank = run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": "  \t \u2028 "})
    got = answered(run, key, blank)
    check(got == "empty command", "the blank command's result: %r" % got)
    seen = listed()
    n = run.count("received config")
    check(run.wait_for("received config", n + 3), "polls stopped")
    check(listed() == seen, "commands listed again after the answer: %d times, %d before" % (listed(), seen))
    check(run.count("command for ks-steward(1): ") == 1, "the blank command ran %d times" % run.count("command for ks-steward(1): "))
    # 4 MiB of one field, then of 2 Mi fields: both refused before they are split, the fields
    # raise the peak memory no more than the one field did (taking the text and sending it back
    # with its result costs the same).
    grown = []
    for text in ("b" * (4 << 20), "a " * (2 << 20)):
        run.sim.seed({"commands": {}})
        before = None if run.wine else vm_hwm(run.proc.pid)
        big = run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": text})
        got = answered(run, key, big, seconds=90)
        want = "command too long: %d bytes, at most 65536" % len(text)
        check(got == want, "the 4 MiB command's result: %r" % got[:200])
        grown.append(None if run.wine else (vm_hwm(run.proc.pid) - before) >> 20)
    if not run.wine:
        check(grown[1] <= grown[0] * 1.25 + 16, "peak memory grew by %d MiB for one field, %d MiB for 2 Mi fields" %
              tuple(grown))
    check(run.proc.poll() is None, "ended with %s" % run.proc.poll())
    ends_cleanly(run)
    return "blank: \"empty command\", not listed again; 4 MiB: %r%s" % (
        want, "" if run.wine else ", peak memory +%d MiB for one field, +%d MiB for 2 Mi fields" % tuple(grown))


def held_release(serve, refused, heal=False, seconds=60, held="failed verification 1 time(s)"):
    """Release 1 runs; release 2 of A is served by serve(run) with bytes the download refuses (the
    refused text in its line): held back (the held text in its WARN line), not fetched during the
    hold, fetched again after it (served whole then, when heal says so, or once heal(run), which
    says what it mended, has run: installed and run). serve may return a step that runs once the
    list names release 2, before the refused answer is awaited (its text is shown)."""
    def case(run):
        sums = steady(run)
        before = pids(run)
        a2 = run.release(A, "2")
        fetched = lambda: [r["at"] for r in run.sim.requests() if r["path"] == "/cdn/%s/2" % A]
        fetches = lambda: len(fetched())
        step = serve(run)
        run.list([(A, "2", a2), (B, "1", sums[B])])
        seen = step(run, fetches) if step else ""
        check(run.wait_for(refused, seconds=seconds), "the release was not refused:\n" + run.err()[-1500:])
        check(run.wait_for(held, seconds=10), "the refused release was not held back:\n" + run.err()[-1500:])
        first = fetches()
        # The hold is timed from the refused fetch's request (the sim's clock): the refusal came
        # after it, and a starved test may see the refusal's line late.
        t = fetched()[-1]
        mended = "served whole then"
        if callable(heal):
            mended = heal(run)
        elif heal:
            run.release(A, "2")
        n = run.count("received config")
        check(run.wait_for("received config", n + 3, seconds=10), "polls stopped after the refusal")
        check(not [f for f in os.listdir(run.path("dl")) if ".tmp-" in f], "the refused download was left")
        check(fetches() == first, "fetched %d times during the hold" % (fetches() - first + 1))
        check(within(40, lambda: fetches() > first), "not fetched again after the hold")
        took = fetched()[first] - t
        check(took >= 8, "fetched again after %.1f s" % took)
        if heal:
            check(within(30, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, before, A)),
                  "release 2 not running once served whole:\n" + run.err()[-1500:])
        else:
            check(run.installed(A) == sums[A] and pids(run) == before, "agents changed by the refused release")
        ends_cleanly(run)
        return "%srefused (%r), held back, fetched again %.0f s later%s" % (
            seen, refused, took, "; %s: installed and run" % mended if heal else "")
    return case


def aborts_said_once(run):
    """While a listed release cannot be had (its download answering 503) every poll aborts the
    update: "aborting agents update" said once at WARN for it (DEBUG at later polls), the agents
    untouched; once served, updated; a later release that cannot be had is said again."""
    sums = steady(run)
    before = pids(run)
    a2, a3 = run.release(A, "2"), run.release(A, "3")
    for tag in ("2", "3"):
        run.sim.script("GET /cdn/%s/%s" % (A, tag), status=503, body="unavailable")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(aborted_polls(run, 6), "no aborted updates:\n" + run.err()[-1500:])
    said = [l for l in run.err().splitlines() if "aborting agents update" in l]
    check(len(said) == 1 and "[WARN]" in said[0], "said %d times over %d polls:\n%s" % (
        len(said), run.count("looking for unmanaged processes"), "\n".join(said[:5])))
    check(pids(run) == before, "agents restarted by the failed update")
    run.release(A, "2")
    check(within(30, lambda: run.installed(A) == a2 and run.runs((A, B), 0)), "release 2 not running once served:\n" +
          run.err()[-1500:])
    run.list([(A, "3", a3), (B, "1", sums[B])])
    check(run.wait_for("aborting agents update", 2), "the next release that cannot be had not said:\n" +
          run.err()[-1500:])
    polls = run.count("looking for unmanaged processes")
    ends_cleanly(run)
    return "one WARN line for release 2 over 6 polls, one for release 3 (%d polls in all)" % polls


def inflating_bomb(run):
    import gzip
    # 1 GiB and 1 MiB of zeros, sent as about 1 MB of gzip.
    bomb = run.path("rel", "bomb.gz")
    with gzip.open(bomb, "wb", compresslevel=6) as f:
        block = b"\0" * (1 << 20)
        for _ in range(1025):
            f.write(block)
    run.sim.script("GET /cdn/%s/2" % A, file=bomb, headers={"Content-Encoding": "gzip"})


def gzip_cut_short(run):
    """Release 2 as gzip, its connection first ended halfway through its Content-Length (maybe the
    network's fault: fetched again at the next polls, not held back), then cut halfway with a
    Content-Length that states the cut length (the server's bytes)."""
    import gzip
    with open(run.path("rel", "%s-2" % A), "rb") as f:
        packed = gzip.compress(f.read())
    whole, cut = run.path("rel", "whole.gz"), run.path("rel", "cut.gz")
    with open(whole, "wb") as f:
        f.write(packed)
    with open(cut, "wb") as f:
        f.write(packed[:len(packed) // 2])
    gz = {"Content-Encoding": "gzip"}
    run.sim.script("GET /cdn/%s/2" % A, file=whole, fault="cut", headers=gz)

    def then(run, fetches):
        check(within(30, lambda: fetches() >= 3), "the download cut by its connection was not fetched at the next "
              "polls:\n" + run.err()[-1500:])
        check("error downloading %s: unexpected EOF" % A in run.err(), "no transient failure:\n" + run.err()[-1500:])
        check("failed verification" not in run.err(), "held back for a cut connection")
        n = fetches()
        run.sim.script("GET /cdn/%s/2" % A, file=cut, headers=gz)
        return "connection cut: fetched again at each poll (%d times), not held; stated length cut: " % n
    return then


def download_dir_full(run):
    """The download directory a tmpfs with room for half of release 2."""
    err = run.mount("-t", "tmpfs", "-o", "size=%d,mode=0700" % (len(run.fake_bytes) // 2), "tmpfs", run.path("dl"))
    if err:
        raise Skipped("mount of a tmpfs refused here (%s)" % err)


def room_in_the_download_dir(run):
    err = run.mount("-o", "remount,size=%d" % (len(run.fake_bytes) * 3), run.path("dl"))
    check(err is None, "remount failed: %s" % err)
    return "with room then"


def closes_after_answers(run):
    # The API ends every connection right after its answer without "Connection: close": each
    # check-in and poll must go out on a connection that is still open.
    sums = steady(run)
    before = pids(run)
    checkins = sorted(set(r["path"] for r in run.sim.requests() if r["path"].endswith("/checkin")))
    check(checkins, "no check-in seen")
    for path in checkins:
        run.sim.script("POST " + path, raw="HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    body = json.dumps({"data": run.entries([(n, "1", sums[n]) for n in (A, B)])})
    run.list([], raw="HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" %
             (len(body), body))
    ok, failed, polls = run.count("checkin OK"), run.count("checkin failed"), run.count("can't get agent list")
    check(run.wait_for("checkin OK", ok + 6, seconds=60), "check-ins stopped:\n" + run.err()[-1500:])
    seen = run.count("checkin failed") - failed, run.count("can't get agent list") - polls
    check(seen == (0, 0), "%d failed check-ins, %d failed polls:\n%s" % (seen[0], seen[1], run.err()[-1500:]))
    check(pids(run) == before, "agents touched")
    ends_cleanly(run)
    return "6 check-ins and their polls in a row, each on a fresh connection, none failed"


def ssm_echo(run):
    # A parameter store that answers every call with an error whose message echoes the request:
    # its signed head (the access key id in it) and body, and a secret-shaped text, 4 kB in all.
    import http.server
    import threading

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            said = "you sent %s %s; the key is %s %s" % (str(self.headers), body.decode("latin-1"),
                                                         harness.AWS_SECRET, "." * 4000)
            text = json.dumps({"__type": "AccessDeniedException", "message": said}).encode()
            self.send_response(400)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        run.start(["-parameter-store-prefix=/ks"],
                  env={"AWS_ENDPOINT_URL_SSM": "http://127.0.0.1:%d" % server.server_address[1],
                       "AWS_REGION": "us-east-1", "AWS_EC2_METADATA_DISABLED": "true"})
        status = run.status()
    finally:
        server.shutdown()
        server.server_close()
    check(status == 2, "ended with %s:\n%s" % (status, run.err()[-1500:]))
    line = [l for l in run.err().splitlines() if "api error AccessDeniedException" in l]
    check(line, "no error line:\n" + run.err()[-1500:])
    check('AccessDeniedException: "you sent ' in line[0] and line[0].endswith('"...'),
          "the answer's text is not quoted and cut: %s" % line[0][:300])
    check(len(line[0]) < 1000, "the answer's text is not cut (%d bytes)" % len(line[0]))
    return "status 2, the answer quoted, cut at 512 bytes, the key id and the secret masked (%s)" % (
        line[0].split("Credential=", 1)[-1][:12])


# --- downloads and installs --------------------------------------------------------------------

def faulty_update(fault=None, log=None, prepare=None, heal=None, **answer):
    """Release 1 runs; release 2 of A is served with the fault: nothing installed, nothing
    restarted. Once the fault ends release 2 is installed and A restarted."""
    answer_fn = answer.pop("fn", None)

    def case(run):
        sums = steady(run)
        before = pids(run)
        ctx = prepare(run) if prepare else None
        if isinstance(ctx, str):
            raise Skipped(ctx)
        extra = answer_fn(run) if answer_fn else answer
        a2 = run.release(A, "2", fault, **extra)
        run.list([(A, "2", a2), (B, "1", sums[B])])
        check(aborted_polls(run, 2), "no aborted update:\n" + run.err()[-1500:])
        if log:
            check(log in run.err(), "no %r line:\n%s" % (log, run.err()[-1500:]))
        check(run.installed(A) == sums[A], "A is not release 1 after the fault")
        check(pids(run) == before, "agents restarted by the failed update")
        if heal:
            heal(run)
        run.release(A, "2")
        check(within(30, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, before, A)),
              "release 2 not running once the fault ended:\n" + run.err()[-1500:])
        # Checked once no download is under way: a poll after the abort may already be fetching
        # release 2 again, into a file of its own.
        check(not [f for f in os.listdir(run.path("dl")) if ".tmp-" in f], "a partial download was left")
        ends_cleanly(run)
        return "update aborted%s, release 1 kept running; fault over: release 2 installed and run" % (
            " (%r)" % log if log else "")
    return case


def own_release(run, tag):
    """A release of the program itself (its bytes and a tag: an ELF file ignores its tail) served
    at /cdn/ks-steward/<tag>; its checksum."""
    with open(run.exe, "rb") as f:
        data = f.read() + ("\nrelease ks-steward %s\n" % tag).encode()
    path = run.path("rel", "ks-steward-%s" % tag)
    with open(path, "wb") as f:
        f.write(data)
    run.sim.script("GET /cdn/ks-steward/%s" % tag, file=path)
    total = harness.md5(path)
    run.sums.setdefault("ks-steward", set()).add(total)
    return total


def installed_agents_run_while_an_update_fails(end):
    """Release 2 of A is listed and its download answers 503. At the next start (after a stop, a
    crash: "kill", or a restart into a new release of the program itself: status 31; the first poll
    after the last two ends the agents the old process left) both agents run their installed
    release within seconds, and the update is tried at every poll; once the download answers, A is
    updated and started on it at once."""
    via_self_update = end == "31"
    def case(run):
        sums = {n: run.release(n, "1") for n in (A, B)}
        args = None
        if via_self_update:
            # Run from the file its own releases are installed to, as a service runs it.
            own = run.path("bin", "ks-steward.exe")
            shutil.copyfile(run.exe, own)
            os.chmod(own, 0o700)
            args = [own] + run.args()[1:]
            run.sums["ks-steward"] = {harness.md5(own)}
        run.list([(n, "1", sums[n]) for n in (A, B)])
        run.start(args=args)
        check(run.runs((A, B)), "agents not running at start: %s\n%s" % (run.running(), run.err()[-2000:]))
        a2 = run.release(A, "2")
        run.sim.script("GET /cdn/%s/2" % A, status=503, body="unavailable")
        entries = run.entries([(A, "2", a2), (B, "1", sums[B])])
        if via_self_update:
            entries[0].update(version="1.8.0", checksum=own_release(run, "2"), cdnPath="ks-steward/2")
        run.list(None, body={"data": entries}, headers={"Content-Type": "application/json"})
        if via_self_update:
            status = run.status(seconds=120)
            check(status == 31, "ended with %s, not 31:\n%s" % (status, run.err()[-2000:]))
        else:
            check(run.wait_for("aborting agents update"), "no aborted update:\n" + run.err()[-1500:])
            if end == "kill":
                run.stop(signal.SIGKILL)
            else:
                ends_cleanly(run)
        before = pids(run)  # what the process that ended with 31 or was killed left running
        run.start(args=args)
        t = time.monotonic()
        check(within(30, lambda: run.runs((A, B), 0) and (end == "stop" or replaced(run, before, A, B))),
              "installed agents not running while the update fails: %s\n%s" % (run.running(), run.err()[-2000:]))
        up = time.monotonic() - t
        check(aborted_polls(run, 2), "the update not tried again:\n" + run.err()[-1500:])
        check(run.installed(A) == sums[A], "A changed by the failed update")
        for line in ("version and/or checksum missing", "all agents are up to date"):
            check(line not in run.err(), "%r while the update fails:\n%s" % (line, run.err()[-2000:]))
        running = pids(run)
        run.release(A, "2")
        t = time.monotonic()
        check(within(60, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, running, A)),
              "release 2 not running once served:\n" + run.err()[-1500:])
        healed = time.monotonic() - t
        check(pids(run)[B] == running[B], "B restarted by A's update")
        def up_to_date():
            log = run.err()
            updated = log.find("updated %s to 1.0.2" % A)
            return updated >= 0 and log.find("all agents are up to date", updated) >= 0
        check(within(10, up_to_date), "not up to date after the update:\n" + run.err()[-1500:])
        ends_cleanly(run)
        return "%sboth agents ran %.1f s after the start while the download answered 503, no 'version and/or " \
               "checksum missing', no 'up to date'; served: A updated and running on it %.1f s later, B untouched" % (
                   {"stop": "", "kill": "after SIGKILL: ", "31": "after status 31: "}[end], up, healed)
    return case


def damaged_while_the_update_fails(run):
    # Started while A's release 2 answers 503, A runs its installed release 1, whose download path
    # this run has not learnt (the list names release 2). The file is then damaged and A ends: its
    # start finds the damage and, with nothing to repair it from, runs nothing; once release 2 is
    # served it is installed over the damaged file and started at once.
    sums = steady(run)
    a2 = run.release(A, "2")
    run.sim.script("GET /cdn/%s/2" % A, status=503, body="unavailable")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    ends_cleanly(run)
    run.start()
    check(run.runs((A, B)), "installed agents not running: %s\n%s" % (run.running(), run.err()[-2000:]))
    check(run.wait_for("aborting agents update"), "no aborted update:\n" + run.err()[-1500:])
    # A start is logged once the process is made, which may run and be seen before the line.
    check(within(10, lambda: all(run.count("%s(1): started new process %d" % (A, p)) for p in pids(run)[A])),
          "A's start not logged:\n" + run.err()[-1500:])
    started = run.count("%s(1): started new process" % A)
    damage_installed(run, A)
    for pid in pids(run)[A]:
        run.kill_own(pid)
    check(run.wait_for("wrong signature for %s" % A, 2), "the damage went unnoticed:\n" + run.err()[-1500:])
    check(run.count("%s(1): started new process" % A) == started, "the damaged file was run:\n" + run.err()[-2000:])
    check(A not in run.running(), "A runs: %s" % run.running())
    run.release(A, "2")
    t = time.monotonic()
    check(within(30, lambda: run.installed(A) == a2 and runs_installed(run, A)),
          "release 2 not running once served:\n" + run.err()[-1500:])
    took = time.monotonic() - t
    check(run.count("%s(1): started new process" % A) == started + 1, "the damaged file was run:\n" + run.err()[-2000:])
    ends_cleanly(run)
    return "'wrong signature', nothing run while the update failed; served: release 2 ran %.1f s later" % took


def first_release_unavailable(run):
    # A new agent's first release answers 503 for 10 s, in which the back-off would have tried its
    # start seven times: the start waits for the install, and runs as soon as it is committed.
    sums = steady(run, names=(A,))
    b1 = run.release(B, "1")
    run.sim.script("GET /cdn/%s/1" % B, status=503, body="unavailable")
    run.list([(A, "1", sums[A]), (B, "1", b1)])
    check(run.wait_for("%s(1): error starting process: version and/or checksum missing" % B),
          "B's start not refused:\n" + run.err()[-1500:])
    time.sleep(10)
    check(run.count("version and/or checksum missing") == 1, "B's start tried again without a release:\n" +
          run.err()[-2000:])
    run.release(B, "1")
    t = time.monotonic()
    check(run.runs((A, B), 20), "B not running once its release was served:\n" + run.err()[-1500:])
    took = time.monotonic() - t
    ends_cleanly(run)
    return "one 'version and/or checksum missing' in 10 s of 503s; served: B ran %.1f s later" % took


def corrupt_own_release(run):
    sums = steady(run)
    own = run.release("ks-steward", "2", "corrupt")
    # The supervisor's own release corrupt, and B taken out of the list in the same polls.
    entries = run.entries([(A, "1", sums[A])])
    entries[0].update(version="1.8.0", checksum=own, cdnPath="ks-steward/2")
    run.list([], body={"data": entries}, headers={"Content-Type": "application/json"})
    check(within(20, lambda: B not in run.running()), "B kept running while the own release failed:\n" +
          run.err()[-1500:])
    fetches = lambda: sum(1 for r in run.sim.requests() if r["path"] == "/cdn/ks-steward/2")
    n = fetches()
    time.sleep(8)
    m = fetches()
    check(m - n <= 1, "the corrupt release was fetched %d times in 8 s" % (m - n))
    check(run.count("ks-steward version 1.8.0 failed verification") <= 2, "the failure was warned of at every poll")
    check(run.proc.poll() is None and run.runs((A,), 0), "A or the supervisor touched")
    ends_cleanly(run)
    return "B stopped although the own release failed; fetched %d times in 8 s after %d, warned once a step" % (m - n, n)


def download_goes_silent(run):
    # Half the release, then silence for five minutes: the idle time-out ends the download long
    # before the overall one (600 s).
    sums = steady(run)
    before = pids(run)
    a2 = run.release(A, "2", "stall", hold_ms=300000)
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(run.wait_for("starting download of %s" % A), "no download began:\n" + run.err()[-1500:])
    t = time.monotonic()
    check(run.wait_for("download stalled: no byte for 30s", seconds=120), "the silent download was not ended:\n" +
          run.err()[-1500:])
    took = time.monotonic() - t
    check(run.installed(A) == sums[A] and pids(run) == before, "agents changed by the stalled download")
    run.release(A, "2")
    check(within(60, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, before, A)),
          "release 2 not running once it was served whole:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "ended after %.0f s by the idle time-out ('download stalled: no byte for 30s'), release 1 kept; " \
           "served whole: release 2 installed and run" % took


def shutdown_during_trickle(run):
    # A release that brings a byte every second never trips the idle time-out: its download would
    # hold the update for the overall one (600 s). A shutdown queued meanwhile is still run.
    sums = steady(run)
    a2 = run.release(A, "2", "trickle", every_ms=1000)
    run.list([(A, "2", a2), (B, "1", sums[B])])
    began = "starting download of %s version 1.0.2" % A
    check(run.wait_for(began), "no download began:\n" + run.err()[-1500:])
    time.sleep(2)  # some bytes in
    run.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": "shutdown"})
    entries = run.entries([(A, "2", a2), (B, "1", sums[B])])
    entries[0]["commandsPending"] = 1
    run.list(None, body={"data": entries}, headers={"Content-Type": "application/json"})
    t = time.monotonic()
    status = run.status(seconds=120)
    took = time.monotonic() - t
    check(status == 0, "ended with %s:\n%s" % (status, run.err()[-2000:]))
    log = run.err()
    check('command for ks-steward(1): "shutdown"' in log, "the shutdown command did not run:\n" + log[-2000:])
    after = log[log.find(began):]
    check("download stalled" not in after and "installing new agents" not in after,
          "the download did not last until the stop:\n" + after[-2000:])
    check(within(10, lambda: not run.running()), "agents left running: %s" % run.running())
    check(run.installed(A) == sums[A], "A is not release 1 after the stop")
    results = [c.get("result") for c in run.sim.state()["commands"].get("1/ks-steward", [])]
    check(results == [""], "the command was not reported done: %s" % results)
    return "shutdown run %.0f s after it was queued, mid-download; status 0, release 1 kept" % took


def redirect_answer(run):
    # The target carries a password in its user part: it must not show in the refusal.
    return {"status": 302, "headers": {"Location": "http://cdn:%s@127.0.0.1:%d/cdn/%s/2" % (
        harness.URI_PASSWORD, run.sim.port, A)}}


def disk_full(run):
    # The install directory is a tmpfs with room for the installed release and little more; the
    # programs restart into it from their checked files.
    sums = {n: run.release(n, "1") for n in (A,)}
    run.list([(A, "1", sums[A])])
    err = run.mount("-t", "tmpfs", "-o", "size=%d,mode=0755" % (len(run.fake_bytes) * 3 // 2), "tmpfs",
                    run.path("bin"))
    if err:
        raise Skipped("mount of a tmpfs refused here (%s)" % err)
    run.start()
    check(run.runs((A,)), "A not running at start:\n" + run.err()[-1500:])
    before = pids(run)
    a2 = run.release(A, "2")
    run.list([(A, "2", a2)])
    check(run.wait_for("error installing %s version 1.0.2" % A, 2, seconds=45), "no failed install:\n" + run.err()[-1500:])
    # The error is logged before the update's commit is decided; the rollback comes after it.
    check(within(10, lambda: run.installed(A) == sums[A]),
          "A is %s, not release 1, after the full disk" % run.installed(A))
    check(run.runs((A,), 10), "A not running after the full disk: %s" % run.running())
    check(not [f for f in os.listdir(run.path("bin")) if ".tmp-" in f], "a partial copy was left")
    err = run.mount("-o", "remount,size=%d" % (len(run.fake_bytes) * 4), run.path("bin"))
    check(err is None, "remount failed: %s" % err)
    check(within(30, lambda: run.installed(A) == a2 and run.runs((A,), 0) and replaced(run, before, A)),
          "release 2 not running once there was room:\n" + run.err()[-1500:])
    ends_cleanly(run)
    line = [l for l in run.err().splitlines() if "error installing" in l or "no space" in l.lower()]
    return "install failed (%s), release 1 restored and running; with room: release 2" % (
        line[0].split("] ", 1)[-1][:80] if line else "?")


def log_dir_full(run):
    """The log a file of a small tmpfs that is filled while the agent runs, then given room again:
    the lines of the polls meanwhile are lost, and the first line written after them counts them."""
    err = run.mount("-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", run.path("log"))
    if err:
        raise Skipped("mount of a tmpfs refused here (%s)" % err)
    steady(run, extra=["-log-type=file", "-log-dir=" + run.arg_path("log")])
    before = pids(run)
    polls = lambda: sum(r["path"] == "/hosts/1/agents" for r in run.sim.requests())
    check(logged(run, "received config", 2, seconds=30), "no polls in the log file:\n" + log_file(run)[-1500:])
    filler = run.path("log", "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while os.write(fd, b"\0" * 65536):
            pass
    except OSError as e:
        check(e.errno == errno.ENOSPC, "filling the log's file system: %s" % e)
    finally:
        os.close(fd)
    # The log file's last page may still take a few lines: moved away, it is made anew (within a
    # second), and on a full file system not even its first line fits.
    os.rename(run.path("log", "ks-steward.log"), run.path("log", "ks-steward.log.full"))
    start = polls()
    check(within(30, lambda: polls() >= start + 6), "polls stopped on the full disk")
    full_polls = polls() - start
    os.remove(filler)
    lost = re.compile(r"\[WARN\] pid\[\d+\] (\d+) log lines lost since (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d): (.*)")
    check(logged(run, " log lines lost since ", seconds=30), "the lost lines were not told:\n" + log_file(run)[-1500:])
    found = [m for m in map(lost.search, log_file(run).splitlines()) if m]
    check(len(found) == 1, "%d lines of lost lines:\n%s" % (len(found), log_file(run)[-1500:]))
    n, since, why = int(found[0].group(1)), found[0].group(2), found[0].group(3)
    check("no space left on device" in why, "lost for %r" % why)
    # Every poll logs its "received config" line: those of the polls on the full disk are in the count.
    check(n >= full_polls - 2, "%d lines lost over %d polls" % (n, full_polls))
    check(logged(run, "received config", log_file(run).count("received config") + 2, seconds=30),
          "no lines after the lost ones")
    check(pids(run) == before, "agents touched by the full log")
    ends_cleanly(run)
    return "%d polls on the full disk; then one line: %d log lines lost since %s (%s)" % (full_polls, n, since, why[-40:])


def readonly_cache(run):
    err = run.mount("--bind", run.path("dl"), run.path("dl"))
    if err:
        return err
    err = run.mount("-o", "remount,bind,ro", run.path("dl"))
    return err


def writable_cache(run):
    check(run.mount("-o", "remount,bind,rw", run.path("dl")) is None, "remount rw failed")


def lock_renamed(run):
    import fcntl
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    lock = run.path("lock", "%s_1" % A)
    holder = open(lock, "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        run.start()
        check(run.runs((B,)), "B not running:\n" + run.err()[-1500:])
        time.sleep(1.5)
        check(A not in run.running(), "A started while its lock was held")
        check(run.count("waiting for lock file %s, held by another process" % lock) == 1,
              "the wait for the lock is not said once:\n" + run.err()[-1500:])
        os.rename(lock, lock + ".moved")
        time.sleep(1)
        check(A not in run.running(), "A started while the renamed lock was still held")
    finally:
        holder.close()
    check(run.wait_for("lock file change detected"), "the rename went unnoticed:\n" + run.err()[-1500:])
    check(run.runs((A, B)), "A not started on the new lock file: %s" % run.running())
    check(os.path.exists(lock), "no lock file at the path again")
    ends_cleanly(run)
    return "waited while the moved file was held; released: 'lock file change detected', A started on a new file"


def lock_wait_cycles(run):
    import fcntl
    sums = {n: run.release(n, "1") for n in (A, B)}
    both, only_b = [(n, "1", sums[n]) for n in (A, B)], [(B, "1", sums[B])]
    run.list(both)
    lock = run.path("lock", "%s_1" % A)
    holder = open(lock, "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    threads = lambda: len(os.listdir("/proc/%d/task" % run.proc.pid))
    try:
        run.start()
        check(run.wait_for("waiting for lock file %s" % lock), "A does not wait for its lock:\n" + run.err()[-1500:])
        time.sleep(1)
        before = threads()
        # A removed and added again while its lock stays held: each removal ends the waiting manager.
        for i in range(8):
            n = run.count("removing instance %s(1)" % A)
            run.list(only_b)
            check(run.wait_for("removing instance %s(1)" % A, n + 1), "A not removed (cycle %d)" % i)
            n = run.count("creating new instance %s(1)" % A)
            run.list(both)
            check(run.wait_for("creating new instance %s(1)" % A, n + 1), "A not added again (cycle %d)" % i)
        check(run.wait_for("waiting for lock file %s" % lock, 9), "the new instances do not wait")
        time.sleep(1)
        after = threads()
        check(after <= before + 3, "threads grew from %d to %d over 8 cycles" % (before, after))
        check(A not in run.running(), "A started while its lock was held")
    finally:
        holder.close()
    check(run.runs((A, B)), "A not started once its lock was let go: %s" % run.running())
    ends_cleanly(run)
    return "8 remove/re-add cycles while the lock was held: threads %d -> %d; A started once it was let go" % (
        before, after)


def damage_installed(run, name):
    """Overwrites the program's installed file in place: a new file under its name (the running
    process keeps its own)."""
    exe = run.path("bin", name + ".exe")
    os.rename(exe, exe + ".gone")
    with open(exe, "wb") as f:
        f.write(b"#!/bin/sh\nexit 3\n")
    os.chmod(exe, 0o700)
    os.remove(exe + ".gone")


def damaged_on_disk(run):
    sums = steady(run)
    before = pids(run)
    # The installed file is overwritten in place, then the agent ends and is started again.
    damage_installed(run, A)
    run.control("exit 0\n", A)
    check(run.wait_for("wrong signature for %s" % A), "the damage went unnoticed:\n" + run.err()[-1500:])
    run.control("run\n", A)
    check(within(20, lambda: run.installed(A) == sums[A] and run.runs((A, B), 0) and replaced(run, before, A)),
          "A not restored and running: %s, %s" % (run.installed(A), run.running()))
    ends_cleanly(run)
    return "'wrong signature for ks-os-metrics', release 1 put back from the cache and started"


def stop_in_stalled_repair(run):
    sums = steady(run)
    # The installed file is damaged, the cache holds no copy and the download endpoint stalls
    # halfway: the agent's restart hangs in its repair download when the stop comes.
    for f in os.listdir(run.path("dl")):
        os.remove(run.path("dl", f))
    damage_installed(run, A)
    run.release(A, "1", "stall", hold_ms=120000)
    run.control("exit 0\n", A)
    check(run.wait_for("starting download of %s" % A), "no repair download:\n" + run.err()[-1500:])
    time.sleep(0.5)
    t = time.monotonic()
    status = run.stop(signal.SIGTERM)
    took = time.monotonic() - t
    check(status == 0, "the stop ended with %s:\n%s" % (status, run.err()[-1500:]))
    check(took < 10, "the stop took %.1f s:\n%s" % (took, run.err()[-2000:]))
    check(within(10, lambda: not run.running()), "agents left running after the stop: %s" % run.running())
    check(not [f for f in os.listdir(run.path("dl")) if ".tmp-" in f], "a partial download was left")
    # Started again with the endpoint whole: the release is put back and both run.
    run.release(A, "1")
    run.control("run\n", A)
    run.start()
    check(within(30, lambda: run.installed(A) == sums[A] and run.runs((A, B), 0)), "A not repaired after the stop")
    ends_cleanly(run)
    return "stop during the stalled repair: status 0 after %.1f s, no partial file; repaired at the next start" % took


def stop_in_hung_checkin(run):
    steady(run)
    path = "/hosts/1/agents/ks-steward/checkin"
    # The hung one is the check-in that the script answered (one sent as the script was set may
    # be, and check-ins are sent one at a time: no other comes while it hangs).
    hung = lambda: any(r["scripted"] for r in run.sim.requests() if r["method"] == "POST" and r["path"] == path)
    run.sim.script("POST " + path, delay_ms=100000, body="{}")
    check(within(15, hung), "no check-in after it was made to hang:\n" + run.err()[-3000:])
    time.sleep(0.5)
    t = time.monotonic()
    status = run.stop(signal.SIGTERM)
    took = time.monotonic() - t
    check(status == 0, "the stop ended with %s" % status)
    check(took < 10, "the stop took %.1f s:\n%s" % (took, run.err()[-2000:]))
    later = [l for l in run.err().split("service termination requested", 1)[-1].splitlines() if "checkin OK" in l]
    check(not later, "check-ins after the stop request: %s" % later)
    return "status 0 after %.1f s, the hung check-in called off, none after the request" % took


OWN_OPTIONS = "/hosts/1/agents/ks-steward/config"


def signal_in_startup(sig, while_options=False):
    """A stop while start-up retries the host look-up, or (while_options) while the API holds its
    answer with the program's options: the step after the host is registered and the kernel
    checked, before the supervisor is built."""
    def case(run):
        if while_options:
            run.sim.script("GET " + OWN_OPTIONS, delay_ms=20000, body={})
            run.start()
            check(within(30, lambda: any(r["path"] == OWN_OPTIONS for r in run.sim.requests())),
                  "the options were never asked for:\n" + run.err()[-1500:])
        else:
            # The API refuses the host look-up, which start-up retries without end.
            run.sim.script("GET /hosts", status=503, body="down")
            run.start(["-lookup-retry-interval=1s"])
            check(run.wait_for("can't get host by uuid", 2), "no retried look-up:\n" + run.err()[-1500:])
        pidfile = run.path("run", "ks-steward.pid")
        check(os.path.exists(pidfile), "no pid file while starting")
        status = run.stop(sig)
        check(status == 0, "ended with %s:\n%s" % (status, run.err()[-1500:]))
        check(not os.path.exists(pidfile), "the pid file was left")
        head, reason = ("service ", "terminated") if sig == signal.SIGTERM else ("ks-steward ", "interrupt")
        events = [str(e) for e in run.sim.state()["events"] if "Agent Shutdown" in str(e)]
        check(events and head in events[-1] and "stopped: signal received (%s)" % reason in events[-1],
              "no stop event: %s" % events)
        check("has finished" in run.err(), "no finishing line")
        return "status 0, pid file removed, stop event %r" % events[-1][-80:]
    return case


def hangup(run):
    """SIGHUP (a closed terminal) is a stop as SIGTERM is: status 0, the agents stopped, the pid file
    removed, the stop event sent. Started with SIGHUP ignored (nohup), the program keeps ignoring it."""
    if run.wine:
        raise Skipped("Windows has no SIGHUP")
    steady(run)
    pidfile = run.path("run", "ks-steward.pid")
    check(os.path.exists(pidfile), "no pid file while running")
    ends_cleanly(run, signal.SIGHUP)
    check(not os.path.exists(pidfile), "the pid file was left")
    check("has finished" in run.err(), "no finishing line:\n" + run.err()[-1500:])
    events = [str(e) for e in run.sim.state()["events"] if "Agent Shutdown" in str(e)]
    check(events and "service " in events[-1] and "stopped: signal received (hangup)" in events[-1],
          "no stop event: %s" % events)
    run.start(args=["nohup"] + run.args())
    check(run.runs((A, B)), "agents not running after the start under nohup:\n" + run.err()[-1500:])
    run.proc.send_signal(signal.SIGHUP)
    check(not within(3, lambda: run.proc.poll() is not None), "ended by SIGHUP under nohup:\n" + run.err()[-1500:])
    check("termination requested" not in run.err(), "SIGHUP under nohup taken:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "status 0, agents stopped, pid file removed, stop event %r; ignored under nohup" % events[-1][-60:]


# --- the agents ------------------------------------------------------------------------------------

def crash_loop(run):
    steady(run)
    before = pids(run)
    run.control("crash\n", B)
    check(within(20, lambda: sum(1 for _, n in run.starts() if n == B) >= 5), "B not restarted after crashes")
    check(run.proc.poll() is None, "the supervisor ended")
    check(pids(run).get(A) == before[A], "A touched by B's crashes")
    run.control("run\n", B)
    check(run.runs((A, B), seconds=15), "B not running again within its back-off")
    ends_cleanly(run)
    restarts = sum(1 for _, n in run.starts() if n == B) - 1
    return "%d restarts with growing pauses, A untouched; fault over: B runs again" % restarts


def term_ignorer(run):
    run.control("ignore-term\nrun\n", A)
    sums = steady(run)
    before = pids(run)
    a2 = run.release(A, "2")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(within(30, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and replaced(run, before, A)),
          "A not restarted into release 2:\n" + run.err()[-1500:])
    check("signal 15 %d" % before[A][0] in harness.read(run.path("report")), "no TERM reached A")
    # Until the kill is forced, the polls find A's old process running its removed backup: it is
    # still the instance's own, not an unmanaged agent.
    check("unable to adopt" not in run.err(), "a managed agent taken for an unmanaged one:\n" + run.err()[-1500:])
    t = time.monotonic()
    ends_cleanly(run)
    return "restart: TERM ignored, killed after the delay, release 2 runs; stop took %.1f s, status 0" % (
        time.monotonic() - t)


def fork_and_exit(run):
    steady(run)
    before = pids(run)
    # A child of an agent that has ended: it must end with the agent's group.
    orphans = lambda: [c for p, c in run.forks() if not run.alive(p) and run.alive(c)]
    run.control("fork\nexit 0\n", A)
    check(within(20, lambda: len(run.forked()) >= 3), "A not restarted after exiting")
    check(run.proc.poll() is None and pids(run).get(B) == before[B], "B or the supervisor touched")
    run.control("fork\nrun\n", A)
    a = lasting(run, A, 15, lambda p: p not in run.forked())
    check(a is not None, "A not running again")
    check(within(10, lambda: not orphans()), "children outlived the agent that exited: %s" % orphans())
    exits = len(run.forked())
    check(run.alive(a), "A not running before the SIGKILL")
    run.kill_own(a)
    check(within(15, lambda: any(p != a for p in run.running().get(A, ()))), "A not restarted after a SIGKILL")
    check(within(10, lambda: not orphans()), "children outlived the agent killed from outside: %s" % orphans())
    ends_cleanly(run)
    left = lambda: [c for c in run.forked() if run.alive(c)]
    check(within(10, lambda: not left()), "children left running after the stop: %s" % left())
    return "%d starts that forked and exited, one killed from outside, then the stop: no child outlived its agent" % exits


def restart_requests(run):
    sums = steady(run)
    # Every poll (one a second) asks for A to be restarted: each restart is one the supervisor
    # asked for, no quick exit of A's own, so none waits out a back-off and none is a restart loop.
    entry = {"agent": A, "targetHost": 1, "version": "1.0.1", "checksum": sums[A], "cdnPath": "%s/1" % A,
             "running": True, "needsRestart": True}
    starts = lambda: sum(1 for _, n in run.starts() if n == A)
    n = starts()
    run.list([entry, (B, "1", sums[B])])
    # With the back-off's pauses, 12 restarts would take minutes (the first 11 pauses: 288 s).
    check(within(90, lambda: starts() >= n + 12), "A restarted %d times, not 12:\n%s" % (starts() - n, run.err()[-1500:]))
    loops = [e for e in run.sim.state()["events"] if "Restart Loop" in str(e)]
    check(not loops, "restart loop reported: %s" % loops[:1])
    run.list([(name, "1", sums[name]) for name in (A, B)])
    ends_cleanly(run)
    return "%d restarts asked for, each at once; no 'Restart Loop'" % (starts() - n)


def removed_instance(run):
    sums = steady(run)
    lock = run.path("lock", "%s_1" % B)
    check(os.path.exists(lock), "no lock file for B while it runs")
    run.list([(A, "1", sums[A])])
    check(within(20, lambda: B not in run.running()), "B still running after its removal")
    check(within(10, lambda: not os.path.exists(lock)), "B's lock file left: %s" % os.listdir(run.path("lock")))
    check(os.path.exists(run.path("lock", "%s_1" % A)), "A's lock file gone")
    ends_cleanly(run)
    return "B stopped and its lock file removed; A's kept"


def descriptor_limits(run):
    # A soft limit far below the hard one is raised at start.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    run.start(nofile=(256, hard))
    check(run.runs((A, B)), "agents not running: %s" % run.running())
    soft = open_files_limit(run.proc.pid)
    check(soft == hard or (hard == resource.RLIM_INFINITY and soft > 256), "soft limit %s, hard %s" % (soft, hard))
    ends_cleanly(run)
    # A limit the agents cannot all run under: said once, clearly.
    run.list([(B, "1", sums[B])] + [{"agent": A, "targetHost": h, "version": "1.0.1", "checksum": sums[A],
                                     "cdnPath": "%s/1" % A, "running": True} for h in range(1, 21)])
    run.start(nofile=(160, 160))
    check(run.wait_for("21 agent instances need about 191 open files, more than this process's limit of 160: "
                       "not all of them can run"), "no clear error:\n" + run.err()[-1500:])
    check(run.wait_for("received config with 21 instance(s)", 3), "polls stopped")
    check(run.count("need about") == 1, "not said once:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "soft limit 256 raised to %s; at 160: one '[ERROR] ... not all of them can run'" % soft


def pids_group(run):
    """A pids control group of the run's own (skipped where none can be made)."""
    if run.wine:
        raise Skipped("the limit is a Linux control group's")
    group, why = harness.PidsGroup.make("ks-fault-%d-%s" % (os.getpid(), os.path.basename(run.dir)[-8:]))
    if not group:
        raise Skipped(why)
    return group


def pids_limit(run):
    group = pids_group(run)
    try:
        sums = {n: run.release(n, "1") for n in (A, B)}
        run.list([(n, "1", sums[n]) for n in (A, B)])
        # No room for a thread at the start: a failed start (1, which the unit restarts), no panic.
        group.limit(1)
        run.start(group=group)
        try:
            status = run.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 1 and "cannot start a thread" in run.err() and "panic" not in run.err(),
              "a start without room for a thread ended with %s:\n%s" % (status, run.err()[-2000:]))
        group.limit("max")
        run.start(group=group)
        check(run.runs((A, B)), "agents not running at start: %s\n%s" % (run.running(), run.err()[-2000:]))
        # At most 150 threads and processes: A, started again, forks children until no more start.
        group.limit(150)
        run.control("fork child 0 200\nrun\n", A)
        a = next(iter(run.running()[A]))
        run.kill_own(a)
        grown = lambda: [c for p, c in run.forks() if p != a]
        check(within(60, lambda: grown() and group.current() >= 149),
              "A's children did not fill the group (%d there, %d children):\n%s" % (
                  group.current(), len(grown()), run.err()[-2000:]))
        children = len(grown())
        # B killed from outside: what its restart needs cannot start. The task B's end gives back
        # is taken off the limit first (the restart runs on a thread the program already has, so
        # that task alone would let it start).
        b = next(iter(run.running()[B]))
        group.limit(group.current() - 1)
        run.kill_own(b)
        within(40, lambda: "resource temporarily unavailable" in run.err() or run.proc.poll() is not None)
        check(run.proc.poll() is None, "ended with %s once the group was full:\n%s" % (
            run.proc.poll(), "\n".join(l for l in run.err().splitlines() if "ks-aggregator" in l or "process" in l)[-4000:]))
        check("resource temporarily unavailable" in run.err(), "no failed start logged:\n" + run.err()[-2000:])
        polls = run.count("received config with 2 instance(s)")
        check(run.wait_for("received config with 2 instance(s)", polls + 3, seconds=40),
              "polls stopped while the group was full:\n" + run.err()[-2000:])
        check(run.proc.poll() is None, "ended with %s while the group was full:\n%s" % (
            run.proc.poll(), "\n".join(l for l in run.err().splitlines() if "ks-aggregator" in l or "process" in l)[-4000:]))
        full_lines = run.count("resource temporarily unavailable")
        # 5 free: B is started again at its back-off, A and its children untouched. Each failed
        # start lengthened the pause: one of 60 s began 48 s into the failures.
        group.limit(group.current() + 5)
        check(within(90, lambda: any(p != b for p in run.running().get(B, ()))),
              "B not running again with 5 free:\n" + run.err()[-3000:])
        check(run.proc.poll() is None and a not in run.running().get(A, ()), "the supervisor or A touched")
        # Room again: A told to fork no more, its children killed.
        run.control("run\n", A)
        for _, c in run.forks():
            run.kill_own(c)
        group.limit("max")
        check(run.runs((A, B), seconds=30), "agents not running once the limit was lifted: %s" % run.running())
        check("panic" not in run.err(), "a panic:\n" + run.err()[-3000:])
        ends_cleanly(run)
    finally:
        group.remove()
    return "with no room for a thread at the start, status 1; A's %d children filled the group of 150; B killed: %d failed starts logged, polls went on, no panic; " \
           "with 5 free B ran again; all ran once the limit was lifted; stop status 0" % (children, full_lines)


# The long list of the cases of many instances: this many instances of B beyond the usual two,
# at target hosts 1000 on. Their starts come one at a time (a program's starts hold its lock), some
# 100 a second here: the cases act once a few tens have started, well before the last.
# Their agents read their control file once a second ("poll 1000"), not 100 times.
MANY = 1000


def many_of(sums, n=MANY):
    return [{"agent": B, "targetHost": h, "version": "1.0.1", "checksum": sums[B], "cdnPath": "%s/1" % B,
             "running": True} for h in range(1000, 1000 + n)]


def many_started(log):
    """The starts of the long list's instances in this part of the log."""
    return len(re.findall(r"%s\(\d{4,}\): started new process" % B, log))


def only_the_usual(run):
    return {k: len(v) for k, v in run.running().items()} == {A: 1, B: 1}


def removed_lock_files(run):
    return [f for f in os.listdir(run.path("lock")) if re.match(r"%s_\d{4,}$" % B, f)]


def removal_cycle(run, usual, longer):
    """The long list (usual's entries changed as longer says, and the many of B) until some tens of
    its agents have started, then the usual list: the poll that reads it calls them all off and
    says their removal at once, whatever step is under way (an update's downloads too), after which
    only the start under way then may still be said (its agent killed at once); all are gone
    within the forced kill's delay, their lock files too. (started before, later, seconds from the
    list to the removal)."""
    mark = len(run.err())
    run.list(longer + many_of(run.sums_of_b))
    check(within(60, lambda: many_started(run.err()[mark:]) >= 30), "the long list's agents do not start:\n" +
          run.last_lines())
    t = time.monotonic()
    mark = len(run.err())
    run.list(usual)
    removal = "removing instance %s(" % B
    check(within(3, lambda: removal in run.err()[mark:]), "the removal not said within 3 s of the list that "
          "dropped them:\n" + run.last_lines())
    took = time.monotonic() - t
    check(within(10, lambda: only_the_usual(run)), "removed agents still run 10 s after the list dropped them: %d "
          "of B\n%s" % (len(run.running().get(B, ())), run.last_lines()))
    log = run.err()[mark:]
    began = many_started(log[:log.find(removal)])
    late = many_started(log[log.find(removal):])
    check(late <= 1, "%d starts of removed instances after their removal was said" % late)
    check(within(10, lambda: not removed_lock_files(run)), "lock files of removed instances left: %d" %
          len(removed_lock_files(run)))
    return began, late, took


def removed_many_at_once(run):
    run.control("poll 1000\nrun\n", B)
    sums = steady(run)
    run.sums_of_b = sums
    usual = [(n, "1", sums[n]) for n in (A, B)]
    seen = [removal_cycle(run, usual, usual) for _ in range(2)]
    # The long list also names a release of A whose download trickles: the polls meanwhile read the
    # list for its commands, and the one that reads the usual list removes them all the same.
    a2 = run.release(A, "2", "trickle", every_ms=200)
    seen.append(removal_cycle(run, usual, [(A, "2", a2), (B, "1", sums[B])]))
    check(run.count("while the update's downloads run") > 0 or run.count("starting download of %s" % A) > 0,
          "no download of A under way in the last cycle:\n" + run.last_lines())
    ends_cleanly(run)
    return "; ".join("%d of %d started when the usual list came, %d after its removal, said %.1f s after it" % (
        b, MANY, l, t) for b, l, t in seen) + " (the last while A's download trickled)"


def stop_while_many_start(run):
    run.control("poll 1000\nrun\n", B)
    sums = steady(run)
    run.list([(n, "1", sums[n]) for n in (A, B)] + many_of(sums))
    check(within(60, lambda: many_started(run.err()) >= 20), "the long list's agents do not start:\n" + run.last_lines())
    began = many_started(run.err())
    t = time.monotonic()
    status = run.stop(signal.SIGTERM, seconds=20)
    took = time.monotonic() - t
    check(status == 0, "the stop ended with %s after %.1f s:\n%s" % (status, took, run.last_lines()))
    check(within(1, lambda: not run.running()), "agents left after the stop: %d" % sum(map(len, run.running().values())))
    log = run.err()
    # From the stop's first kill on (a start under way then may still end in its agent, killed at once).
    late = many_started(log[log.find("stop requested for"):])
    check(late <= 1, "%d starts after the stop's first kill" % late)
    bounded = [l for l in log.splitlines() if "[WARN]" in l and ("gave up" in l or " within " in l)]
    check(not bounded, "the stop ended through a bound:\n" + "\n".join(bounded[:5]))
    return "SIGTERM with %d of %d started: status 0 in %.1f s, %d started after its kills, no agent left" % (
        began, MANY, took, late)


# The instances of the task-limit case, and its limit on tasks: a quarter of them.
LIMITED = 400


def agents_running(run):
    return sum(map(len, run.running().values()))


def task_limit_of_a_quarter(run):
    group = pids_group(run)
    try:
        run.control("poll 1000\nrun\n", B)
        sums = {n: run.release(n, "1") for n in (A, B)}
        usual = [(n, "1", sums[n]) for n in (A, B)]
        run.list(usual)
        run.start(group=group)
        check(run.runs((A, B)), "agents not running at start: %s\n%s" % (run.running(), run.last_lines()))
        check(run.wait_for("all agents are up to date", 2), "polls not under way:\n" + run.last_lines())
        # What the program itself holds (its threads) beside its two agents; the rest of the limit is
        # room for agents.
        own = group.current() - 2
        limit = LIMITED // 4
        group.limit(limit)
        mark = len(run.err())
        run.list(usual + many_of(sums, LIMITED))
        room = limit - own
        # Starts waiting for their turn hold no task: the agents that fit all run (a few tasks go to
        # the program's steps and kills meanwhile).
        check(within(60, lambda: agents_running(run) >= room - 8),
              "%d agents run under a limit of %d tasks, %d of them the program's own:\n%s" % (
                  agents_running(run), limit, own, run.last_lines()))
        fit = agents_running(run)
        # Those that do not fit are said in a few lines: at first, then not at every try.
        polls = run.count("received config with %d instance(s)" % (LIMITED + 2))
        t = time.monotonic()
        quiet = len(run.err())
        time.sleep(15)
        lines = [l for l in run.err()[quiet:].splitlines() if re.search(r"%s\(\d{4,}\)|instance\(s\) could not" % B, l)]
        check(len(lines) <= 20, "%d lines about the long list's instances in 15 s:\n%s" % (len(lines), "\n".join(lines[:10])))
        burst = [l for l in run.err()[mark:quiet].splitlines() if "could not start" in l or "error starting" in l]
        summary = [l for l in run.err()[mark:].splitlines() if "more instance(s) could not start" in l]
        check(summary, "the refused starts not summed up:\n" + "\n".join(burst[:10]))
        check(run.count("received config with %d instance(s)" % (LIMITED + 2)) >= polls + 5,
              "polls stopped under the limit:\n" + run.last_lines())
        check(run.count("cannot start a thread") == 0, "the program was refused threads:\n" + "\n".join(
            l for l in run.err().splitlines() if "cannot start a thread" in l)[:2000])
        # The usual list heals, the limit still there.
        run.list(usual)
        check(within(30, lambda: only_the_usual(run)), "not healed by the usual list: %d of B run\n%s" % (
            len(run.running().get(B, ())), run.last_lines()))
        check(run.proc.poll() is None and "panic" not in run.err(), "the program ended:\n" + run.last_lines())
        group.limit("max")
        ends_cleanly(run)
    finally:
        group.remove()
    return "limit %d tasks, %d the program's own: %d of %d agents ran; the refusals in %d lines (%r), then %d " \
           "lines in 15 s; healed by the usual list" % (limit, own, fit, LIMITED + 2, len(burst),
                                                        summary[0].split("] ", 1)[-1][:160], len(lines))


def readonly_lock_dir(run):
    sums = steady(run)
    err = run.mount("--bind", run.path("lock"), run.path("lock")) or run.mount("-o", "remount,bind,ro", run.path("lock"))
    if err:
        raise Skipped(err)
    run.list([(n, "1", sums[n]) for n in (A, B)] + [{"agent": A, "targetHost": 2, "version": "1.0.1",
                                                     "checksum": sums[A], "cdnPath": "%s/1" % A, "running": True}])
    check(run.wait_for("%s(2): error waiting on lock" % A), "no lock error:\n" + run.last_lines())
    time.sleep(5)
    lines = [l for l in run.err().splitlines() if "error waiting on lock" in l]
    check(len(lines) == 1 and "read-only file system" in lines[0] and "trying again in" in lines[0],
          "the lasting lock error said %d times:\n%s" % (len(lines), "\n".join(lines[:5])))
    check(run.mount("-o", "remount,bind,rw", run.path("lock")) is None, "remount rw failed")
    check(within(20, lambda: len(run.running().get(A, ())) == 2), "A(2) not started once the lock directory was "
          "writable:\n" + run.last_lines())
    ends_cleanly(run)
    return "read-only lock directory for 5 s: one line with its back-off; A(2) started once it was writable"


def readonly_lock_dir_kills(run):
    steady(run)
    # Their lock files gone (as a cleaner of the lock directory would), then the directory read-only:
    # once their agents are killed, no lock file can be made.
    for name in (A, B):
        os.unlink(run.path("lock", "%s_1" % name))
    err = run.mount("--bind", run.path("lock"), run.path("lock")) or run.mount("-o", "remount,bind,ro", run.path("lock"))
    if err:
        raise Skipped(err)
    before = set().union(*run.running().values())
    for pid in before:
        run.kill_own(pid)
    check(run.wait_for("error waiting on lock", 2), "no lock error:\n" + run.last_lines())
    # Long enough for the tries to reach the longest pause of the restart back-off (30 s and more).
    time.sleep(30)
    said = run.count("error waiting on lock")
    check(run.mount("-o", "remount,bind,rw", run.path("lock")) is None, "remount rw failed")
    t = time.monotonic()
    check(within(10, lambda: run.runs((A, B), 0) and not set().union(*run.running().values()) & before),
          "agents not back within 10 s of the lock directory's return:\n" + run.last_lines())
    took = time.monotonic() - t
    ends_cleanly(run)
    return "both agents killed, the lock directory read-only for 30 s: %d lines; both back %.1f s after it was " \
           "writable again" % (said, took)


def stop_while_a_start_hangs(run):
    """A start of A held in its exec (by a preloaded shim, as an exec from a hung network file system
    is): B's restart meanwhile is not held up, and SIGTERM ends the program with status 0 within
    the stop's bounds, B ended and the start it gave up on named."""
    if run.wine:
        raise Skipped("the start is held by a library preloaded into a Linux process")
    hold = run.path("hold")
    env = preloaded(run)
    env["KS_PRELOAD_HOLD_SPAWN"] = hold
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    run.start(env=env)
    check(run.runs((A, B)), "agents not running at start: %s\n%s" % (run.running(), run.err()[-2000:]))
    with open(hold, "w") as f:
        f.write(A)
    run.kill_own(next(iter(run.running()[A])))
    check(within(30, lambda: os.path.exists(hold + ".held")), "A's start not held:\n" + run.last_lines())
    b = next(iter(run.running()[B]))
    run.kill_own(b)
    check(within(10, lambda: any(p != b for p in run.running().get(B, ()))),
          "B not started again while A's start hung:\n" + run.last_lines())
    t = time.monotonic()
    status = run.stop(seconds=60)
    took = time.monotonic() - t
    check(status == 0, "the stop ended with %s:\n%s" % (status, run.err()[-1500:]))
    check(took < 25, "the stop took %.1f s" % took)
    check("stop: gave up waiting for the end of %s(1)" % A in run.err(), "the held start not named:\n" +
          run.last_lines())
    check(within(10, lambda: not run.running()), "agents left running after the stop: %s" % run.running())
    return "A's start held: B started again meanwhile; SIGTERM to status 0 in %.1f s, B ended, A's start " \
           "given up on and named" % took


def open_files_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                v = line.split()[3]
                return resource.RLIM_INFINITY if v == "unlimited" else int(v)
    return None


# --- signals during an update ------------------------------------------------------------------

PHASES = ("downloading", "installing", "restarting", "committed")


def signal_phases(sig):
    def case(run):
        seen = []
        sums = {n: run.release(n, "1") for n in (A, B)}
        cur = ("1", sums[A])
        for i, phase in enumerate(PHASES):
            run.control("ignore-term\nrun\n" if phase == "restarting" else "run\n", A)
            run.list([(A, cur[0], cur[1]), (B, "1", sums[B])])
            run.start()
            check(run.runs((A, B)), "%s: agents not running:\n%s" % (phase, run.err()[-1500:]))
            old = pids(run)
            tag = str(i + 2)
            if phase == "downloading":
                new = run.release(A, tag, delay_ms=8000)
            elif phase == "installing":
                new = run.release(A, tag, pad=48 << 20)
            else:
                new = run.release(A, tag)
            run.list([(A, tag, new), (B, "1", sums[B])])
            marks = {"downloading": "starting download of %s" % A, "installing": "installing new agents",
                     "restarting": "updated %s to 1.0.%s" % (A, tag), "committed": None}
            if marks[phase]:
                check(run.wait_for(marks[phase]), "%s: never reached:\n%s" % (phase, run.err()[-1500:]))
            else:
                check(within(30, lambda: run.installed(A) == new and pids(run).get(A) not in (None, old[A])),
                      "committed: A not restarted")
            t = time.monotonic()
            status = run.stop(sig)
            took = time.monotonic() - t
            check(status == 0, "%s: ended with %s:\n%s" % (phase, status, run.err()[-1500:]))
            check(within(10, lambda: not run.running()), "%s: agents left running" % phase)
            have = run.installed(A)
            check(have in (cur[1], new), "%s: A half-installed (%s)" % (phase, have))
            if have == new:
                cur = (tag, new)
            seen.append("%s %.1fs %s" % (phase, took, "new" if have == new else "old"))
        run.control("run\n", A)
        run.list([(A, "9", run.release(A, "9")), (B, "1", sums[B])])
        run.start()
        check(within(30, lambda: run.installed(A) in run.sums[A] and run.runs((A, B), 0)), "agents not back")
        ends_cleanly(run)
        return "status 0 each time (" + ", ".join(seen) + "); started again, both ran"
    return case


def start_and_stop_at_random(run, rng, i, most, took, extra=()):
    """Starts the program (start i of a case) and stops it with one of its stop signals at a
    moment up to `most` seconds after its first line; appends what the stop took to `took` and
    returns the signal and the status."""
    run.start(extra)
    # A signal before the program runs at all (while the loader and the sanitizer's runtime
    # start it) meets no program yet: the moments begin with its first line, which it writes
    # once it takes the stop signals. (Under Wine beside other Wine programs a start has taken
    # over 30 s to its first line: the prefix's server serves them all.)
    check(within(60, lambda: run.err() != ""), "start %d wrote nothing" % (i + 1))
    time.sleep(rng.uniform(0, most))
    sig = rng.choice(run.stop_signals)
    t = time.monotonic()
    status = run.stop(sig, seconds=40)
    took.append(time.monotonic() - t)
    return sig, status


def stops_at_random_moments(run):
    import random
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    rng = random.Random()  # each run of the case (see --repeat) meets moments of its own
    took = []
    teardown_faults = 0
    for i in range(8):
        # Releases change now and then, so that some stops meet a download, an install or a restart.
        if i % 3 == 2:
            tag = str(10 + i)
            sums[A] = run.release(A, tag, delay_ms=rng.choice((0, 1500)))
            run.list([(A, tag, sums[A]), (B, "1", sums[B])])
        sig, status = start_and_stop_at_random(run, rng, i, 3, took)
        if run.wine_teardown_fault(status):
            teardown_faults += 1
            status = 0
        check(status == 0, "stop %d (%s after %.1f s) ended with %s:\n%s" % (
            i + 1, sig.name, took[-1], status, run.err()[-2000:]))
        # A stop that ended only through one of the bounds of its waits met a stall.
        bounded = [l for l in run.err().splitlines() if "[WARN]" in l and ("gave up" in l or " within " in l)]
        check(not bounded, "stop %d (%s after %.1f s) ended through a bound:\n%s" % (
            i + 1, sig.name, took[-1], "\n".join(bounded)))
        check(within(10, lambda: not run.running()), "stop %d: agents left running: %s" % (i + 1, run.running()))
    return "8 stops, each status 0, the longest %.1f s%s" % (
        max(took), ", %d ended by a fault of Wine after the last line" % teardown_faults if teardown_faults else "")


def sigkill_mid_install(run):
    sums = steady(run)
    before = pids(run)
    a2 = run.release(A, "2", pad=48 << 20)
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(run.wait_for("installing new agents"), "install never began")
    run.proc.kill()
    run.proc.wait()
    have = run.installed(A)
    check(have in (sums[A], a2, None), "A half-installed after the kill (%s)" % have)
    after_kill = "old" if have == sums[A] else "new" if have == a2 else "absent"
    run.start()
    # The agents run their installed release while the update is under way: A is done once it
    # runs release 2.
    check(within(40, lambda: run.installed(A) == a2 and run.runs((A, B), 0) and
                 replaced(run, before, A, B) and runs_installed(run, A)),
          "agents not taken over in release 2: %s\n%s" % (run.running(), run.err()[-1500:]))
    check(not os.path.exists(run.path("bin", A + ".exe.bak")), "a backup was left behind")
    check(not [f for f in os.listdir(run.path("dl")) if ".tmp-" in f], "a partial download was left")
    ends_cleanly(run)
    return "after the kill A was %s; started again: orphans replaced, release 2 installed and both run" % after_kill


def killed_between_backup_and_move(run):
    sums = steady(run)
    # The state a kill leaves between the two steps of an install: the executable moved to its
    # backup, the new release not yet in place; at the next start the download endpoint is down.
    run.proc.kill()
    run.proc.wait()
    exe = run.path("bin", A + ".exe")
    os.rename(exe, exe + ".bak")
    # And a copy cut short (a move across file systems), beside a file of another naming.
    partial, foreign = run.path("bin", "." + A + ".exe.tmp-48151623"), run.path("bin", "." + A + ".exe.notes")
    for f in (partial, foreign):
        with open(f, "wb") as out:
            out.write(b"\0" * 4096)
    run.sim.script("GET /cdn/%s/1" % A, status=503, body="down")
    run.start()
    check(run.wait_for("restored %s from the backup of an interrupted install" % A), "backup not used:\n" +
          run.err()[-1500:])
    check(within(30, lambda: run.installed(A) == sums[A] and run.runs((A, B), 0)),
          "A not running in release 1 without the download endpoint: %s" % run.running())
    check(not os.path.exists(exe + ".bak"), "the backup is still there")
    # The clean-up of the install directory may come after the agents run.
    check(within(10, lambda: not os.path.exists(partial)) and os.path.exists(foreign),
          "partial copy kept or another file removed: %s" % sorted(os.listdir(run.path("bin"))))
    ends_cleanly(run)
    return ("'restored ks-os-metrics from the backup of an interrupted install', the partial copy removed; both run "
            "without the download endpoint")


# --- an update all or nothing across a kill; one start per agent at its listed release ----------

def image_sum(run, pid, seen):
    """The MD5 of the file a live agent process runs (remembered by pid; None when it cannot be
    read): natively its /proc exe link, under Wine the mapping of a file of the install directory
    (the image Wine mapped, whatever its name is now)."""
    if pid in seen:
        return seen[pid]
    total = None
    try:
        if not run.wine:
            total = harness.md5("/proc/%d/exe" % pid)
        else:
            bindir = os.path.realpath(run.path("bin")) + "/"
            with open("/proc/%d/maps" % pid) as f:
                for line in f:
                    parts = line.split(None, 5)
                    if len(parts) == 6 and parts[5].startswith(bindir) and ".exe" in parts[5]:
                        total = harness.md5("/proc/%d/map_files/%s" % (pid, parts[0]))
                        break
    except OSError:
        return None
    if total is not None:
        seen[pid] = total
    return total


class ReleaseSampler:
    """Samples the releases that the agents of the named programs run, every 20 ms, from start()
    to stop(): tags maps each checksum to its release tag. A sample that holds a process of one
    program at one tag beside one of another program at another is a mixed one."""

    def __init__(self, run, names, tags):
        import threading
        self.run, self.names, self.tags = run, names, tags
        self.samples, self.mixed, self.seen, self.states, self.argv0 = 0, [], {}, [], {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def agents(self):
        """run.running(), under Wine with each process's first argument read once it is the
        program's own (by pid), so that a sample costs a listing of /proc and a look at the agents."""
        if not self.run.wine:
            return self.run.running()
        prefix = harness.windows_path(self.run.path("bin")).encode() + b"\\"
        out = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            # Wine's loader starts as itself and takes the program's name later: read again.
            if pid not in self.argv0 or not self.argv0[pid] or b"wine" in self.argv0[pid]:
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        self.argv0[pid] = f.read().split(b"\0", 1)[0]
                except OSError:
                    continue
            argv0 = self.argv0[pid]
            if argv0.startswith(prefix) and self.run.alive(pid):
                out.setdefault(argv0[len(prefix):].decode(errors="replace").rsplit(".exe", 1)[0], set()).add(pid)
        return out

    def now(self):
        out = {}
        running = self.agents()
        for name in self.names:
            for pid in running.get(name, ()):
                tag = self.tags.get(image_sum(self.run, pid, self.seen))
                if tag is not None:
                    out.setdefault(name, set()).add(tag)
        return out

    def loop(self):
        self.began = time.monotonic()
        while not self.done.is_set():
            at = time.monotonic()
            seen = self.now()
            self.samples += 1
            state = " ".join("%s:%s" % (n[3:], ",".join(sorted(seen.get(n, ())) or "-")) for n in self.names)
            if not self.states or self.states[-1] != state:
                self.states.append(state)
            if len(set().union(*seen.values()) if seen else set()) > 1 and len(self.mixed) < 5:
                self.mixed.append({k: sorted(v) for k, v in seen.items()})
            self.done.wait(max(0.0, 0.02 - (time.monotonic() - at)))

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.done.set()
        self.thread.join()
        check(not self.mixed, "one release beside another: %s" % self.mixed)
        return "%d samples, one every %d ms" % (self.samples, 1000 * (time.monotonic() - self.began) / max(self.samples, 1))


def place(run, name, tag, tail=b""):
    """Installs the release of the tag (served by run.release) by hand, with tail appended (a file
    no list names); its checksum."""
    with open(run.path("rel", "%s-%s" % (name, tag)), "rb") as f:
        data = f.read() + tail
    exe = run.path("bin", name + ".exe")
    with open(exe, "wb") as f:
        f.write(data)
    os.chmod(exe, 0o700)
    total = hashlib.md5(data).hexdigest()
    run.sums.setdefault(name, set()).add(total)
    return total


def update_cut_by_a_kill(step, cache_kept):
    """A and B run release 1; releases 2 of both are listed together and the program ends at the
    step of the update as a kill would (SIGKILL at an exact step: __KS_UPDATE_HALT_AT). The next
    start comes while B's release 2 answers 503 (without the download cache unless cache_kept),
    and then B's release is served. Sampled every 20 ms from the kill on: never one release
    beside another."""
    def case(run):
        sums = {n: run.release(n, "1") for n in (A, B)}
        for n in (A, B):  # installed already: the halt is for the update to release 2 only
            place(run, n, "1")
        run.list([(n, "1", sums[n]) for n in (A, B)])
        run.start(env={"__KS_UPDATE_HALT_AT": step})
        check(run.runs((A, B)), "agents not running at start: %s\n%s" % (run.running(), run.err()[-2000:]))
        new = {n: run.release(n, "2") for n in (A, B)}
        tags = {sums[A]: "1", sums[B]: "1", new[A]: "2", new[B]: "2"}
        sampler = ReleaseSampler(run, (A, B), tags).start()
        run.list([(n, "2", new[n]) for n in (A, B)])
        status = run.status(seconds=90)
        check(status is not None, "the program did not end at %s:\n%s" % (step, run.err()[-2000:]))
        left = sorted(os.listdir(run.path("bin")))
        run.sim.script("GET /cdn/%s/2" % B, status=503, body="unavailable")
        if cache_kept:
            run.sim.script("GET /cdn/%s/2" % A, status=503, body="unavailable")
        else:
            for f in os.listdir(run.path("dl")):
                os.remove(run.path("dl", f))
        run.start()
        committed = step == "commit-recorded"
        want = new if committed or cache_kept else sums
        # The agents the killed process left run until the first poll ends them.
        check(within(60, lambda: run.runs((A, B), 0) and all(run.installed(n) == want[n] and
                                                                runs_installed_file(run, n) for n in (A, B))),
              "after the start: %s, installed %s:\n%s" % (run.running(), {n: run.installed(n) for n in (A, B)},
                                                         run.err()[-2500:]))
        if not committed and not cache_kept:
            check(aborted_polls(run, 2), "the update not tried again:\n" + run.err()[-1500:])
            check(all(run.installed(n) == sums[n] for n in (A, B)), "an install while B's release fails")
            run.release(B, "2")
            check(within(60, lambda: run.runs((A, B), 0) and all(run.installed(n) == new[n] and
                                                                    runs_installed_file(run, n) for n in (A, B))),
                  "release 2 not running once served:\n" + run.err()[-2000:])
        time.sleep(1)
        samples = sampler.stop()
        check(all(runs_installed_file(run, n) for n in (A, B)), "an agent runs another file than the installed one: "
              "%s\n%s" % ({n: {p: os.path.realpath("/proc/%d/exe" % p) for p in v} for n, v in run.running().items()},
                          run.err()[-3000:]))
        check(not [f for f in os.listdir(run.path("bin")) if f.endswith(".bak") or f == "update.record"],
              "left in the install directory: %s" % sorted(os.listdir(run.path("bin"))))
        # The record decides: no backup is taken for what an install without one left (a partial
        # copy that the kill cut short is still removed as an interrupted install's).
        check("backup of an interrupted install" not in run.err(), "a backup taken for an interrupted install's:\n" +
              run.err()[-2000:])
        if not committed:
            # Each program whose backup the kill left is rolled back (the other programs' installs
            # may not have begun when the first one was done).
            backed = [n for n in (A, B) if n + ".exe.bak" in left]
            check(backed, "no backup left by the kill: %s" % " ".join(left))
            for n in backed:
                line = "rolled back %s to its release before the interrupted update" % n
                check(line in run.err(), "no %r:\n%s" % (line, run.err()[-2000:]))
        ends_cleanly(run)
        return "killed at %s (left %s); started: %s; %s, never one release beside another (%s)" % (
            step, " ".join(left), "both at release 2 at once" if committed else
            "rolled back, then updated from the kept cache while both downloads answer 503" if cache_kept else
            "rolled back, both at release 1 while B's release 2 answers 503, both at 2 once served", samples,
            " > ".join(sampler.states[:12]))
    return case


def runs_installed_file(run, name):
    """Whether every process of the agent runs the file installed now (natively by its inode,
    under Wine by the checksum of the image it mapped)."""
    procs = run.running().get(name, set())
    if not procs:
        return False
    if not run.wine:
        return runs_installed(run, name)
    have = run.installed(name)
    return all(image_sum(run, pid, {}) == have for pid in procs)


def starts_of(run, name):
    return sum(1 for _, n in run.starts() if n == name)


def cold_start(layout):
    """One start per agent at its listed release: an installed release 0 of A, the list naming
    release 1 (served: "listed-served"); release 1 installed after a stop, release 2 listed and
    served ("published-after-stop"); an installed file no list names, the listed release answering
    503 ("unlisted-503")."""
    def case(run):
        b1 = run.release(B, "1")
        place(run, B, "1")
        if layout == "published-after-stop":
            a1 = run.release(A, "1")
            run.list([(A, "1", a1), (B, "1", b1)])
            run.start()
            check(run.runs((A, B)), "agents not running at start:\n" + run.err()[-1500:])
            ends_cleanly(run)
            a2 = run.release(A, "2")
            run.list([(A, "2", a2), (B, "1", b1)])
            want, tag = a2, "1.0.2"
        else:
            run.release(A, "0")
            a0 = place(run, A, "0", b"\nforeign\n" if layout == "unlisted-503" else b"")
            a1 = run.release(A, "1")
            if layout == "unlisted-503":
                run.sim.script("GET /cdn/%s/1" % A, status=503, body="unavailable")
            run.list([(A, "1", a1), (B, "1", b1)])
            want, tag = (a0, "1.0.1") if layout == "unlisted-503" else (a1, "1.0.1")
        before = starts_of(run, A)
        run.start()
        check(within(60, lambda: run.runs((A, B), 0) and runs_installed_file(run, A) and run.installed(A) == want),
              "A not running %s: %s\n%s" % (want, run.running(), run.err()[-2000:]))
        time.sleep(3)  # a second start would come within the second
        starts = starts_of(run, A) - before
        check(starts == 1, "%d starts of A:\n%s" % (starts, run.err()[-2000:]))
        line = [l for l in run.err().splitlines() if "running installed %s" % A in l]
        if layout == "unlisted-503":
            check(line and ("while %s cannot be downloaded: " % tag) in line[0], "no line of the release run:\n" +
                  run.err()[-2000:])
        else:
            check(not line, "an unlisted release said to run: %s" % line)
        ends_cleanly(run)
        return "A started once%s" % (": " + line[0].split("] ", 1)[-1][:160] if line else ", at its listed release")
    return case


def failing_install_held_back(run):
    # A's backup cannot be made (a directory lies at its name) and B's release answers 503 for 20 s
    # under skip-certs; then B is served and A's install fails for a minute.
    sums = steady(run, extra=[] if run.wine else ["-skip-certs"])
    said = run.count("skip-certs is on: the origin of this download is not checked")
    os.makedirs(run.path("bin", A + ".exe.bak", "x"))
    new = {n: run.release(n, "2") for n in (A, B)}
    run.sim.script("GET /cdn/%s/2" % B, status=503, body="unavailable")
    run.list([(n, "2", new[n]) for n in (A, B)])
    time.sleep(20)
    fetches = run.count("starting download of %s" % B)
    skip = run.count("skip-certs is on: the origin of this download is not checked") - said
    check(fetches >= 5, "B fetched %d times in 20 s:\n%s" % (fetches, run.err()[-1500:]))
    check(skip == 2, "%d skip-certs WARN lines for %d downloads of 2 releases" % (skip, fetches))
    installs = run.count("installing new agents")
    run.release(B, "2")
    check(run.wait_for("installing new agents", installs + 1), "no install:\n" + run.err()[-1500:])
    mark = len(run.err())
    time.sleep(60)
    minute = run.err()[mark:]
    rounds = minute.count("installing new agents") + 1
    backup = len([l for l in run.err().splitlines() if "[WARN]" in l and "backup failed for %s" % A in l])
    holds = [re.sub(r".*\] pid\[\d+\] ", "", l) for l in run.err().splitlines() if "not installed again for" in l]
    check(rounds <= 3, "%d install rounds in a minute:\n%s" % (rounds, "\n".join(
        l for l in run.err().splitlines() if "installing new" in l or "backup failed" in l or "again for" in l)[-3000:]))
    check(backup <= 4 and backup == len(holds), "%d backup WARN lines, %d holds" % (backup, len(holds)))
    check(len(set(holds)) == len(holds), "a hold said twice: %s" % holds)
    check(run.installed(A) == sums[A] and run.installed(B) == sums[B], "an install kept")
    check(run.runs((A, B), 0), "agents not running: %s" % run.running())
    check(run.count("skip-certs is on: the origin of this download is not checked") - said == 2,
          "skip-certs said again for a release")
    ends_cleanly(run)
    return "20 s of 503s: %d downloads, %d skip-certs WARN; a minute of failing installs: %d rounds, %d backup WARN " \
           "lines, holds %s" % (fetches, 2, rounds, backup, "; ".join(h.split(": ")[-1] for h in holds))


# --- hostile local servers -------------------------------------------------------------------------

# A "Redis" that answers every command with a status line it never finishes: one byte every 2 s,
# so that a read deadline moved at each read never passes. Each connection's life (seconds) is
# appended to the file named by its second argument; the port goes to the first.
TRICKLING_REDIS = r"""
import os, socket, sys, threading, time
ready, lives = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(ready + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(ready + ".new", ready)
def serve(c):
    t = time.monotonic()
    try:
        c.recv(64)
        c.sendall(b"+")
        while True:
            time.sleep(2)
            c.sendall(b"x")
    except OSError:
        pass
    with open(lives, "a") as f:
        f.write("%.1f\n" % (time.monotonic() - t))
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def hostile_redis(run):
    # Found by a name of this run's own (the name it was started as), so no other server counts.
    name = "ks-redis-%d-%s" % (os.getpid(), os.path.basename(run.dir)[-8:])
    ready, lives = run.path("redis.port"), run.path("redis.lives")
    server = subprocess.Popen([name, "-c", TRICKLING_REDIS, ready, lives], executable=sys.executable,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(within(20, lambda: os.path.exists(ready)), "the trickling server did not start")
        extra = ["-use-drv-redis=true", "-drv-redis-daemon=" + name, "-host-discovery-interval=2s"]
        # At start: the first round probes it while the supervisor starts.
        steady(run, extra=extra)
        check(within(30, lambda: os.path.exists(lives)), "the server was never probed:\n" + run.err()[-3000:])
        # Rounds every 2 s, each probing it: the polls (every second) go on regardless.
        n = run.count("received config with 2 instance(s)")
        check(run.wait_for("received config with 2 instance(s)", n + 5, seconds=30),
              "polls held up by discovery: %d in 30 s" % (run.count("received config with 2 instance(s)") - n))
        t = time.monotonic()
        status = run.stop(seconds=30)
        took = time.monotonic() - t
        check(status == 0, "the stop ended with %s while the server trickled" % status)
        check(within(10, lambda: not run.running()), "agents left running after the stop: %s" % run.running())
        check(server.poll() is None, "the trickling server ended")
        with open(lives) as f:
            longest = max(float(l) for l in f.read().split())
        # The probe's reply deadline is 10 s, and the server notices a close at its next byte or the
        # one after (2 s apart); it would go on for ever.
        check(longest < 30, "a probe connection lived %.1f s" % longest)
    finally:
        server.kill()
        server.wait()
    return "probed at start and every round, each probe cut off (longest %.1f s); polls went on; stop in %.1f s" % (
        longest, took)


# Three listening ports that accept every connection and never answer; the ports go to the file
# named by the first argument.
SILENT_REDIS = r"""
import os, select, socket, sys
ready = sys.argv[1]
socks = []
for _ in range(3):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    socks.append(s)
with open(ready + ".new", "w") as f:
    f.write(" ".join(str(s.getsockname()[1]) for s in socks))
os.rename(ready + ".new", ready)
held = []
while True:
    for s in select.select(socks, [], [])[0]:
        held.append(s.accept()[0])
"""

CHECKIN = "/hosts/1/agents/ks-steward/checkin"


def start_after_the_first_rounds_budget(run, extra, seconds, ended_first=lambda: False):
    """Starts the run undisturbed: the agents must run within the seconds, once the first round's
    budget (30 s) has ended it (unless ended_first says it ended before); the seconds they took."""
    t = time.monotonic()
    run.start(extra)
    check(run.runs((A, B), seconds=60), "agents not running: %s\n%s" % (run.running(), run.err()[-2000:]))
    started = time.monotonic() - t
    check(started < seconds, "the agents started only after %.1f s" % started)
    check(run.wait_for("host discovery probes called off after 30s", seconds=5) or ended_first(),
          "the round's budget never ended it:\n" + run.err()[-2000:])
    return started


def random_stops_among_hostile_peers(run):
    if run.wine:
        raise Skipped("the hostile local processes are Linux processes")
    import random
    # Three local processes under a Redis server's name of this run's own, each with three ports
    # that accept and never answer: the first discovery round, which the services' start runs,
    # meets nine probes that only their time-outs would end.
    name = "ks-redis-%d-%s" % (os.getpid(), os.path.basename(run.dir)[-8:])
    servers = []
    try:
        for i in range(3):
            servers.append(subprocess.Popen([name, "-c", SILENT_REDIS, run.path("silent.%d" % i)],
                                            executable=sys.executable, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(within(20, lambda: all(os.path.exists(run.path("silent.%d" % i)) for i in range(3))),
              "the silent servers did not start")
        sums = {n: run.release(n, "1") for n in (A, B)}
        run.list([(n, "1", sums[n]) for n in (A, B)])
        extra = ["-use-drv-redis=true", "-drv-redis-daemon=" + name]
        rng = random.Random()
        took = []
        in_round = 0  # stops that came while the services started (the first round under way)
        for i in range(6):
            # Every other start's first check-in hangs (the API holds its answer for 100 s).
            if i % 2:
                run.sim.script("POST " + CHECKIN, delay_ms=100000, body="{}")
            else:
                run.sim.clear("POST " + CHECKIN)
            sig, status = start_and_stop_at_random(run, rng, i, 6, took, extra)
            check(status == 0, "stop %d (%s after %.1f s) ended with %s:\n%s" % (
                i + 1, sig.name, took[-1], status, run.err()[-2000:]))
            check(took[-1] < 10, "stop %d (%s) took %.1f s:\n%s" % (i + 1, sig.name, took[-1], run.err()[-2000:]))
            check(within(10, lambda: not run.running()), "stop %d: agents left running: %s" % (i + 1, run.running()))
            before = run.err().split("termination requested", 1)[0]
            in_round += "running host discovery with interval" in before and "supervisor started" not in before
        # Undisturbed, the agents start within the first round's budget (30 s) whatever the probes meet.
        run.sim.clear("POST " + CHECKIN)
        started = start_after_the_first_rounds_budget(run, extra, 45)
        ends_cleanly(run)
    finally:
        kill_all(servers)
    return "6 stops during start-up (3 with the first check-in hung, %d in the first round), each status 0, " \
           "the longest %.1f s; undisturbed, the agents ran after %.1f s" % (in_round, max(took), started)


def kill_all(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def busy_local_servers(run, name, n, descriptors):
    """n stand-in database servers (the tests' ks-test-listener, beside the executable) started as
    name, each listening on 127.0.0.1 and holding that many open descriptors; their processes, or
    None when there is no stand-in."""
    listener = os.path.join(os.path.dirname(os.path.abspath(run.exe)), "ks-test-listener")
    if not os.path.exists(listener):
        return None
    exe = run.path(name)
    shutil.copy(listener, exe)
    servers = []
    for i in range(n):
        servers.append(subprocess.Popen([exe, run.path("busy.%d" % i), "fds=%d" % descriptors, "4"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not within(60, lambda: all(os.path.exists(run.path("busy.%d" % i)) for i in range(n))):
        kill_all(servers)
        raise Failed("the stand-in servers did not start")
    return servers


def stops_in_a_round_over_busy_servers(run):
    if run.wine:
        raise Skipped("the stand-in servers are Linux processes")
    import random
    # 250 local processes under a MongoDB server's name of this run's own, each holding 16,000
    # descriptors, all of which the first round's finder reads (about a fifth of a second each).
    name = "ks-mongod-%d-%s" % (os.getpid(), os.path.basename(run.dir)[-8:])
    servers = busy_local_servers(run, name, 250, 16000)
    if servers is None:
        raise Skipped("no ks-test-listener beside the executable")
    try:
        sums = {n: run.release(n, "1") for n in (A, B)}
        run.list([(n, "1", sums[n]) for n in (A, B)])
        extra = ["-use-drv-mongo=true", "-drv-mongo-daemon=" + name]
        rng = random.Random()
        took = []
        for i in range(4):
            run.start(extra)
            check(run.wait_for("[MongoDB], pid", seconds=60), "stop %d: no server found:\n%s" % (i + 1, run.err()[-2000:]))
            time.sleep(rng.uniform(0, 3))
            before = run.err()
            found = before.count("[MongoDB], pid")
            sig = rng.choice(run.stop_signals)
            t = time.monotonic()
            status = run.stop(sig)
            took.append(time.monotonic() - t)
            check(status == 0, "stop %d (%s) ended with %s:\n%s" % (i + 1, sig.name, status, run.err()[-2000:]))
            check("supervisor started" not in before, "stop %d came after the first round" % (i + 1))
            check(found < 250, "stop %d: the round had found every server before the stop" % (i + 1))
            # The rest of the round would take (250 - found) fifths of a second; a loaded machine
            # slows the stop itself (the sanitizer's exit) by a second or two.
            check(took[-1] < 5, "stop %d (%s, %d of 250 servers found) took %.1f s:\n%s" % (
                i + 1, sig.name, found, took[-1], run.err()[-2000:]))
        # Undisturbed, the agents start once the first round's budget (30 s) has ended it (where the
        # open-file limit keeps the servers' descriptors fewer, the round may end first).
        started = start_after_the_first_rounds_budget(
            run, extra, 40, lambda: run.count("[MongoDB], pid") == 250)
        found = run.count("[MongoDB], pid")
        ends_cleanly(run)
    finally:
        kill_all(servers)
    return "4 stops during the first round, each status 0, the longest %.2f s; undisturbed, %d of 250 servers " \
           "found in the budget, the agents ran after %.1f s" % (max(took), found, started)


def children_leaving_the_group(run):
    if run.wine:
        raise Skipped("setsid and double forks are Linux's (a job object ends them on Windows)")
    steady(run)
    # (Each check reads the running agents once: A may end between two readings.)
    lost = lambda: [c for p, c in run.forks() if not run.alive(p) and run.alive(c)]
    seen = []
    for kind in ("setsid", "double"):
        n = len(run.forks())
        run.control("fork %s\nexit 0\n" % kind, A)
        check(within(30, lambda: len(run.forks()) > n and not run.alive(run.forks()[n][0])),
              "A (fork %s) did not fork and exit" % kind)
        check(within(10, lambda: not lost()), "children (%s) outlived the agent that exited: %s" % (kind, lost()))
        run.control("fork %s\nrun\n" % kind, A)
        a = lasting(run, A, 30, lambda p: p in dict(run.forks()))
        check(a is not None, "A (fork %s) not running" % kind)
        run.kill_own(a)
        check(within(40, lambda: any(p != a for p in run.running().get(A, ()))),
              "A (fork %s) not restarted after a SIGKILL:\n%s" % (kind, "\n".join(l for l in run.err().splitlines() if "ks-aggregator" in l or "process" in l)[-4000:]))
        check(within(10, lambda: not lost()), "children (%s) outlived the agent killed from outside: %s" % (kind, lost()))
        seen.append(kind)
    ends_cleanly(run)
    left = lambda: [c for c in run.forked() if run.alive(c)]
    check(within(10, lambda: not left()), "children left running after the stop: %s" % left())
    return "children that called setsid and double-forked grandchildren ended with their agent (exited, killed) " \
           "and with the stop"


def helper_started_before_exec(run):
    if run.wine:
        raise Skipped("the keeping of descendants is Linux's (a job object ends them on Windows)")
    # The program replaces a shell that started a helper first: the helper's children come to it
    # as orphans (it is a child subreaper), though no agent started them.
    helper = "(while :; do (sleep 300 &); sleep 0.5; done) & exec \"$0\" \"$@\""
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    run.start(args=["bash", "-c", helper] + run.args())
    own = run.proc.pid

    def helpers():
        """The helper's loop (a child of the program) and its sleeps (orphans the program got)."""
        return [pid for pid, argv0 in run.processes()
                if argv0 in (b"bash", b"sleep") and (harness.stat_of(pid) or (0, 0))[1] == own]

    try:
        check(run.runs((A, B)), "agents not running: %s\n%s" % (run.running(), run.err()[-2000:]))
        check(within(20, lambda: len(helpers()) >= 4), "the helper's orphans did not come: %s" % helpers())
        before = helpers()
        a = next(iter(run.running()[A]))
        run.kill_own(a)
        check(within(20, lambda: any(p != a for p in run.running().get(A, ()))), "A not restarted after a SIGKILL")
        time.sleep(2)  # an end's look and the periodic one
        gone = [p for p in before if not run.alive(p)]
        check(not gone, "the helper's processes killed with an agent: %s of %s" % (gone, before))
        check(run.wait_for("is not known to descend from an agent: left alone"), "not logged:\n" + run.err()[-1500:])
        before = helpers()
        ends_cleanly(run)
        gone = [p for p in before if not run.alive(p)]
        check(not gone, "the helper's processes killed by the stop: %s of %s" % (gone, before))
        told = [l for l in run.err().splitlines() if "is not known to descend from an agent" in l]
        pids_told = [l.split("process ", 1)[1].split()[0] for l in told]
        check(len(pids_told) == len(set(pids_told)), "a process logged more than once:\n" + "\n".join(told))
        return "%d processes of a helper started before exec: none killed by an agent's SIGKILL or the stop, " \
            "each logged once (%d lines)" % (len(before), len(told))
    finally:
        end_helpers(run)


def late_grandchild(run):
    if run.wine:
        raise Skipped("setsid and double forks are Linux's (a job object ends them on Windows)")
    # A's child, made 2 s after A's start, makes a grandchild that calls setsid and exits: the
    # grandchild comes to the program as an orphan while B runs too.
    run.control("fork double 2000\nrun\n", A)
    sums = steady(run)
    forks = lambda a: [c for p, c in run.forks() if p == a]
    started = lambda name: sum(1 for _, n in run.starts() if n == name)

    def grandchild(when):
        check(within(30, lambda: A in run.running()), "A not running %s" % when)
        a = next(iter(run.running()[A]))
        check(within(20, lambda: forks(a)), "A made no grandchild %s:\n%s" % (when, run.err()[-2000:]))
        return a, forks(a)[0]

    a, g = grandchild("at first")
    steps = []
    for how in ("killed", "exits"):
        b = next(iter(run.running()[B]))
        before = started(B)
        if how == "killed":
            run.kill_own(b)
        else:
            run.control("exit 0\n", B)
        # A B told to exit lives only a moment at each start: its starts are read from the report.
        check(within(30, lambda: started(B) > before), "B not started again (%s)" % how)
        run.control("run\n", B)
        check(within(30, lambda: any(p != b for p in run.running().get(B, ()))), "B not running again (%s)" % how)
        time.sleep(3)
        check(run.alive(g), "A's grandchild ended when B %s" % how)
        steps.append("B %s" % how)
    # Its own agent's ends: killed from outside, an update, a removal, the stop.
    run.kill_own(a)
    check(within(10, lambda: not run.alive(g)), "A's grandchild outlived A, killed from outside")
    steps.append("A killed")
    a, g = grandchild("after its kill")
    a2 = run.release(A, "2")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    check(within(30, lambda: run.installed(A) == a2 and not run.alive(a)), "A not updated")
    check(within(10, lambda: not run.alive(g)), "the old release's grandchild outlived the update")
    steps.append("A updated")
    a, g = grandchild("after its update")
    run.list([(B, "1", sums[B])])
    check(within(30, lambda: not run.alive(a)), "A not stopped when removed")
    check(within(10, lambda: not run.alive(g)), "A's grandchild outlived A's removal")
    steps.append("A removed")
    run.list([(A, "2", a2), (B, "1", sums[B])])
    a, g = grandchild("listed again")
    ends_cleanly(run)
    check(within(10, lambda: not run.alive(g)), "A's grandchild outlived the stop")
    steps.append("the stop")
    return "A's late setsid grandchild alive while %s; ended with %s" % (" and ".join(steps[:2]), ", ".join(steps[2:]))


# --- the program's children and other installs' agents -------------------------------------------

def short_children(arrivals):
    """A helper that a container's entry point starts before it execs the program: its loop (a
    child of the program) keeps forking short-lived children that come to the program as orphans,
    each of which appends its parent's pid to the arrivals file once it is one (0.1 s after its
    start, when it ends): a count of the orphans that came that no sampling can miss."""
    child = "sleep 0.1; read -r pid comm state parent rest < /proc/self/stat; echo $parent >> %s" % arrivals
    return "(while :; do (sh -c '%s' &); sleep 0.5; done) & exec \"$0\" \"$@\"" % child


def arrived(arrivals, own):
    """How many of the helper's children have come to the program so far."""
    return harness.read(arrivals).split().count(str(own))


def watch_zombies(own, seconds, arrivals, children):
    """Watches the program's children for the seconds, and on until that many of the helper's
    children have come to it (the arrivals file) for as long again as the watched programs (the
    program, the helper's loop) were kept from running (harness.within): a helper that waited for
    a processor made its children late. The age of the oldest zombie seen, the number of the
    helper's children that came, and the seconds watched."""
    first, oldest, start, before = {}, [0.0], time.monotonic(), arrived(arrivals, own)

    def look():
        now = time.monotonic()
        for entry in os.listdir("/proc"):
            st = harness.stat_of(int(entry)) if entry.isdigit() else None
            if st and st[1] == own and st[0] == "Z":
                oldest[0] = max(oldest[0], now - first.setdefault((int(entry), st[2]), now))
        return now - start >= seconds and arrived(arrivals, own) - before >= children

    harness.within(seconds, look, step=0.2)
    return oldest[0], arrived(arrivals, own) - before, time.monotonic() - start


def helper_loop(run, own):
    """The pid of the helper's loop, the program's child that runs bash; None when it is not seen
    within 10 s."""
    found = []

    def look():
        found[:] = [pid for pid, argv0 in run.processes()
                    if argv0 == b"bash" and (harness.stat_of(pid) or ("", 0))[1] == own]
        return bool(found)

    harness.within(10, look, step=0.1)
    return found[0] if found else None


def end_helpers(run):
    """Ends a helper started before exec (it outlives the program) with its children, by the run's
    folder in their environment: the loop first, so that it makes no more."""
    for name in (b"bash", b"sh", b"sleep"):
        for pid, argv0 in run.processes():
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    ours = run.dir.encode() in f.read()
            except OSError:
                continue
            if argv0 == name and ours:
                os.kill(pid, signal.SIGKILL)


def short_children_reaped(run):
    if run.wine:
        raise Skipped("reaping orphans is Linux's (a Windows process has no zombies)")
    sums = {name: run.release(name, "1") for name in (A, B)}
    for name in (A, B):
        run.sim.script("GET /cdn/%s/1" % name, status=503, body="unavailable")
    run.list([(name, "1", sums[name]) for name in (A, B)])
    arrivals = run.path("arrivals")
    run.start(args=["bash", "-c", short_children(arrivals)] + run.args())
    own = run.proc.pid
    try:
        loop = helper_loop(run, own)
        check(loop, "no helper loop among the program's children")
        harness.watch(loop)  # its children come as late as it was kept from running
        check(run.wait_for("error downloading"), "no failing download:\n" + run.err()[-1500:])
        oldest, n, took = watch_zombies(own, 60, arrivals, 20)
        check(not run.running(), "an agent started: %s" % run.running())
        check(n >= 20, "only %d of the helper's children came to the program in %.0f s" % (n, took))
        check(oldest < 5, "a zombie lived %.1f s with no agent started:\n%s" % (oldest, run.err()[-1500:]))
        # The agents run once served, and are then removed: no start or end is left to look.
        for name in (A, B):
            run.release(name, "1")
        check(run.runs((A, B)), "agents not running once served:\n" + run.err()[-1500:])
        run.list([])
        check(within(30, lambda: not run.running()), "agents still running after their removal")
        oldest2, n2, took2 = watch_zombies(own, 60, arrivals, 20)
        check(n2 >= 20, "only %d of the helper's children came to the program in %.0f s after the removal"
              % (n2, took2))
        check(oldest2 < 5, "a zombie lived %.1f s after the last agent was removed" % oldest2)
        told = [l for l in run.err().splitlines() if "is not known to descend from an agent" in l]
        pids_told = [l.split("process ", 1)[1].split()[0] for l in told]
        check(len(pids_told) == len(set(pids_told)), "a process logged more than once:\n" + "\n".join(told))
        ends_cleanly(run)
        return "downloads failing: %d children came in %.0f s, the oldest zombie %.1f s old; after the last " \
            "agent's removal %d in %.0f s, the oldest %.1f s" % (n, took, oldest, n2, took2, oldest2)
    finally:
        end_helpers(run)


def unreported_env():
    """The environment without the fake agents' report and control: an agent started with it runs
    until killed."""
    return {k: v for k, v in os.environ.items() if not k.startswith("KS_FAKE_AGENT")}


def in_own_mount_namespace(script):
    """Runs the shell script in a mount namespace of its own (its mounts private), with
    unreported_env."""
    return subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script], env=unreported_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def other_install_at_the_same_path(run):
    if run.wine:
        raise Skipped("mount namespaces are Linux's")
    steady(run, names=(A,))
    bin_dir, path = run.path("bin"), run.path("bin", A + ".exe")
    env = unreported_env()
    other = in_own_mount_namespace("mount -t tmpfs tmpfs %s && cp %s %s && chmod 755 %s && exec %s --host-id=7" %
                                   (bin_dir, run.path("rel", A + "-1"), path, path, path))
    procs, ended = [other], []
    try:
        if not within(20, lambda: exe_of(other.pid) == path):
            check("unable to adopt pid %d " % other.pid not in run.err(), "the other install's agent was ended at "
                  "once:\n" + run.err()[-1500:])
            raise Skipped("no agent in a mount namespace of its own (unshare and mount need root)")
        others = agents_of_other_paths(run, procs)
        if others is None:
            raise Skipped("no agent of a file mounted over the install path (mount needs root)")
        t = time.monotonic()
        polls = run.count("looking for unmanaged processes")

        def leftover(args, shown_as, what):
            procs.append(subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL))
            pid = procs[-1].pid
            # The program looks at every poll and may end it between two looks of ours (on a busy
            # machine, before our first): its line then says that it saw it there.
            told = lambda: "unable to adopt pid %d (%s.exe) at %s; terminating" % (pid, A, path) in run.err()
            check(within(20, lambda: exe_of(pid) == shown_as or told()),
                  "this install's leftover (%s) did not start" % what)
            check(within(20, lambda: procs[-1].poll() is not None), "this install's leftover (%s) not ended:\n%s" %
                  (what, run.err()[-1500:]))
            check(within(5, told), "this install's leftover (%s) ended, not by the program:\n%s" %
                  (what, run.err()[-1500:]))
            ended.append(what)
        leftover([path, "--host-id=8"], path, "started here")
        # One in a mount namespace of its own whose file was removed since it started (as an
        # update's backup is once the update is committed).
        staged = run.path("bin", ".staged")
        shutil.copy(path, staged)
        os.chmod(staged, 0o755)
        procs.append(in_own_mount_namespace("exec %s --host-id=9" % staged))
        check(within(20, lambda: exe_of(procs[-1].pid) == staged), "the staged leftover did not start")
        os.rename(staged, path + ".bak")
        os.unlink(path + ".bak")
        check(within(20, lambda: procs[-1].poll() is not None), "this install's removed release in a mount "
              "namespace of its own not ended:\n" + run.err()[-1500:])
        ended.append("its file removed, in a mount namespace of its own")
        time.sleep(max(0.0, 30 - (time.monotonic() - t)))
        leftover([path, "--host-id=8"], path, "30 s on")
        time.sleep(max(0.0, 60 - (time.monotonic() - t)))
        n = run.count("looking for unmanaged processes") - polls
        check(n >= 20, "only %d polls in a minute:\n%s" % (n, run.err()[-1500:]))
        check(other.poll() is None, "the other install's agent was ended:\n" + run.err()[-2000:])
        check("unable to adopt pid %d " % other.pid not in run.err(), "the other install's agent was taken for "
              "this install's:\n" + run.err()[-1500:])
        told = run.count("pid %d (%s.exe) runs another file at %s, not this install's; left alone" % (other.pid, A, path))
        check(told == 1, "the other install's agent told %d times:\n%s" % (told, run.err()[-1500:]))
        check_others_left_alone(run, others)
        check(run.runs((A,)), "A not running:\n" + run.err()[-1500:])
        ends_cleanly(run)
        check(other.poll() is None, "the other install's agent was ended by the stop")
        return "the other mount namespace's agent left alone through %d polls, told once, and so were those of %s; " \
            "this install's leftovers ended, their paths named (%s)" % (n, "; ".join(others), "; ".join(ended))
    finally:
        for q in procs:
            if q.poll() is None:
                q.kill()
                q.wait()


def agents_of_other_paths(run, procs):
    """Starts agents (for a host no instance runs) of paths that differ from the install's only in
    case or by a "\\" in a name, and one of a mount namespace of its own running a file mounted
    over the install path whose only link is removed once it runs: none is this install's. What
    each is -> (its process, its path); None when the mounted one cannot be had."""
    path = run.path("bin", A + ".exe")
    env = unreported_env()
    others = {}
    for what, other in (("the install path in upper case", run.path("BIN", A.upper() + ".EXE")),
                        ("its directory's name in another case", run.path("Bin", A + ".exe")),
                        ("a file named with a backslash beside its directory", run.path("bin\\" + A + ".exe"))):
        os.makedirs(os.path.dirname(other), exist_ok=True)
        shutil.copy(run.path("rel", A + "-1"), other)
        os.chmod(other, 0o755)
        procs.append(subprocess.Popen([other, "--host-id=6"], env=env, stdin=subprocess.DEVNULL))
        others[what] = (procs[-1], other)
    mounted = agent_mounted_over_the_path(run, procs)
    if mounted is None:
        return None
    others["a file mounted over it in a mount namespace of its own, removed since"] = (mounted, path)
    for what, (p, other) in others.items():
        check(within(20, lambda: exe_of(p.pid) in (other, other + " (deleted)")), "%s did not start" % what)
    return others


def agent_mounted_over_the_path(run, procs):
    """Starts an agent (for a host no instance runs) in a mount namespace of its own, of a file
    mounted over A's install path there whose only link is removed once it runs: another install's.
    Its process (added to procs); None when it cannot be had (mount needs root)."""
    path, outside = run.path("bin", A + ".exe"), run.path("outside.exe")
    shutil.copy(run.path("rel", A + "-1"), outside)
    os.chmod(outside, 0o755)
    procs.append(in_own_mount_namespace("mount --bind %s %s && exec %s --host-id=6" % (outside, path, path)))
    mounted = procs[-1]
    if not within(20, lambda: exe_of(mounted.pid) == path):
        # Not seen: a mount that cannot be made, or a program that took it for its own and ended it.
        check("unable to adopt pid %d " % mounted.pid not in run.err(), "the mounted file's agent was ended at "
              "once:\n" + run.err()[-1500:])
        return None
    os.unlink(outside)
    return mounted


def check_others_left_alone(run, others):
    for what, (p, other) in others.items():
        check(p.poll() is None, "the agent of %s was ended:\n%s" % (what, run.err()[-2000:]))
        check("unable to adopt pid %d " % p.pid not in run.err(), "the agent of %s was taken for this install's:"
              "\n%s" % (what, run.err()[-1500:]))
    mounted = [p for what, (p, _) in others.items() if what.startswith("a file mounted")][0]
    told = run.count("pid %d (%s.exe) runs another file at %s, not this install's; left alone" %
                     (mounted.pid, A, run.path("bin", A + ".exe")))
    check(told == 1, "the mounted file's agent told %d times:\n%s" % (told, run.err()[-1500:]))


def interrupted_layout(run, backup):
    """The layout a kill in the install window of an update of A and B to release 2 leaves: A.exe
    holds A2, A.exe.bak is backup(path, A1's bytes) made, B.exe holds B1, the record "installing"
    both; B2 answers 503. The checksums by (name, tag)."""
    sums = {(n, t): run.release(n, t) for n in (A, B) for t in ("1", "2")}
    run.sim.script("GET /cdn/%s/2" % B, status=503, body="unavailable")
    place(run, A, "2")
    place(run, B, "1")
    with open(run.path("rel", A + "-1"), "rb") as f:
        backup(run.path("bin", A + ".exe.bak"), f.read())
    record = "ks-steward update record 1\ninstalling\n%s %s\n%s %s\n" % (A, sums[A, "2"], B, sums[B, "2"])
    fd = os.open(run.path("bin", "update.record"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, record.encode())
    os.close(fd)
    run.list([(n, "2", sums[n, "2"]) for n in (A, B)])
    return sums


def write_file(mode):
    def put(path, data):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    return put


def interrupted_with_a_mounted_exe(run):
    """The layout of an interrupted update (interrupted_layout, whose sums it returns) with A.exe a
    mount point, so that the rename of A's backup over it fails (EBUSY); skipped where it cannot be
    had."""
    if run.wine:
        raise Skipped("a mount point over an executable is Linux's")
    sums = interrupted_layout(run, write_file(0o600))
    exe = run.path("bin", A + ".exe")
    failed = run.mount("--bind", exe, exe)
    if failed:
        raise Skipped("A.exe cannot be made a mount point: %s" % failed)
    return sums


def rollback_that_cannot_be_done(run):
    """The interrupted update's rollback cannot be done at start (A.exe is a mount point: the
    rename of its backup fails with EBUSY) while B's release 2 answers 503: no agent of it runs
    beside another release (sampled every 20 ms), the failure said once per try; once B2 is served
    both run release 2, and the stop leaves no backup nor record."""
    sums = interrupted_with_a_mounted_exe(run)
    tags = {sums[k]: k[1] for k in sums}
    sampler = ReleaseSampler(run, (A, B), tags).start()
    run.start()
    said = "unable to roll %s back from the interrupted update: " % A
    check(run.wait_for(said), "the rollback did not fail:\n" + run.err()[-2000:])
    check(aborted_polls(run, 2), "the update not tried while B2 fails:\n" + run.err()[-1500:])
    # The first try again comes after 10 s.
    check(within(20, lambda: run.count(said) >= 2), "the rollback not tried again:\n" + run.err()[-2000:])
    check(not run.running(), "an agent runs while the update is not finished: %s\n%s" % (run.running(),
                                                                                         run.err()[-2000:]))
    tries = run.count(said)
    polls = run.count("looking for unmanaged processes")
    check(2 <= tries <= 3 and polls > 2 * tries, "%d tries in %d polls:\n%s" % (tries, polls, run.err()[-2000:]))
    check(os.path.exists(run.path("bin", "update.record")), "the record is gone while the update is not finished")
    run.release(B, "2")
    check(within(60, lambda: run.runs((A, B), 0) and all(run.installed(n) == sums[n, "2"] and
                                                            runs_installed_file(run, n) for n in (A, B))),
          "release 2 not running once served: %s\n%s" % (run.running(), run.err()[-2500:]))
    time.sleep(1)
    samples = sampler.stop()
    ends_cleanly(run)
    left = [f for f in os.listdir(run.path("bin")) if f.endswith(".bak") or f == "update.record"]
    check(not left, "left in the install directory after the stop: %s" % left)
    return "no agent while it was mixed (%d tries said in %d polls), both at release 2 once served, nothing left " \
        "(%s; %s)" % (tries, polls, samples, " > ".join(sampler.states[:6]))


def linked_backup(run):
    """The interrupted update's backup of A is a symbolic link to a file outside the install
    directory (mode 644): refused, said, never followed; the outside file unchanged; both agents
    run one release."""
    if run.wine:
        raise Skipped("symbolic links are made here natively")
    outside = run.path("outside")

    def link(path, data):
        write_file(0o644)(outside, data)
        os.symlink(outside, path)
    sums = interrupted_layout(run, link)
    with open(outside, "rb") as f:
        before = f.read()
    run.release(B, "2")
    run.start()
    check(run.wait_for("not rolling %s back from the interrupted update's backup: refusing " % A),
          "the link not refused:\n" + run.err()[-2000:])
    check(within(60, lambda: run.runs((A, B), 0) and all(run.installed(n) == sums[n, "2"] and
                                                            runs_installed_file(run, n) for n in (A, B))),
          "release 2 not running: %s\n%s" % (run.running(), run.err()[-2500:]))
    st = os.lstat(outside)
    check(stat_mode(st) == 0o644, "the outside file's mode changed to %o" % stat_mode(st))
    with open(outside, "rb") as f:
        check(f.read() == before, "the outside file changed")
    check("rolled back %s" % A not in run.err(), "the link taken for a backup:\n" + run.err()[-2000:])
    ends_cleanly(run)
    return "refused and removed, the outside file unchanged (mode 644); both at release 2"


def held_rollback(fault):
    """The interrupted update's rollback of A cannot be done at start while B's release 2 answers
    503, for another reason than a refusal: its backup is immutable (chattr +i: its mode cannot be
    set), or the install directory is a read-only bind mount. A keeps its executable (release 2) and
    its backup, the record stays, nothing is said to be removed, and no agent of it runs beside
    another release (sampled every 20 ms); once the flag goes (the directory is writable again) the
    next try rolls A back and both run release 1."""
    def case(run):
        if run.wine:
            raise Skipped("file flags and bind mounts are Linux's")
        sums = interrupted_layout(run, write_file(0o600))
        bin_dir = run.path("bin")
        backup = run.path("bin", A + ".exe.bak")
        if fault == "immutable":
            made = subprocess.run(["chattr", "+i", backup], capture_output=True, text=True)
            if made.returncode != 0:
                raise Skipped("no immutable flag on this file system: %s" % (made.stderr.strip() or "chattr failed"))
            heal = lambda: subprocess.run(["chattr", "-i", backup], check=True)
            cause = "chmod %s: operation not permitted" % backup
        else:
            failed = run.mount("--bind", bin_dir, bin_dir) or run.mount("-o", "remount,bind,ro", bin_dir)
            if failed:
                raise Skipped("the install directory cannot be made a read-only bind mount: %s" % failed)
            heal = lambda: check(run.mount("-o", "remount,bind,rw", bin_dir) is None, "the remount read-write failed")
            cause = "chmod %s: read-only file system" % backup
        sampler = ReleaseSampler(run, (A, B), {sums[k]: k[1] for k in sums}).start()
        try:
            run.start()
            said = "unable to roll %s back from the interrupted update: %s (1 time(s))" % (A, cause)
            check(run.wait_for(said), "the rollback did not fail as a step to try again:\n" + run.err()[-2000:])
            check(run.wait_for("aborting agents update"), "the update not tried while B2 fails:\n" + run.err()[-1500:])
            time.sleep(2)
            check(not run.running(), "an agent runs at a mixed set: %s\n%s" % (run.running(), run.err()[-2000:]))
            check(run.installed(A) == sums[A, "2"] and os.path.exists(backup) and
                  os.path.exists(run.path("bin", "update.record")),
                  "A's executable, its backup or the record is gone: %s" % sorted(os.listdir(bin_dir)))
            check("removed it" not in run.err() and "removed %s of the interrupted update" % A not in run.err(),
                  "said to be removed:\n" + run.err()[-2000:])
        finally:
            heal()
        check(run.wait_for("finished the rollback of the interrupted update", seconds=30),
              "not rolled back once the fault went:\n" + run.err()[-2000:])
        check(within(30, lambda: run.runs((A, B), 0) and all(run.installed(n) == sums[n, "1"] and
                                                                runs_installed_file(run, n) for n in (A, B))),
              "release 1 not running after the rollback: %s\n%s" % (run.running(), run.err()[-2000:]))
        time.sleep(1)
        samples = sampler.stop()
        check(not os.path.exists(backup), "the backup is left")
        ends_cleanly(run)
        return "said %r, A kept release 2 and its backup, nothing run; rolled back once the fault went, both at " \
            "release 1 (%s; %s)" % (said[:120], samples, " > ".join(sampler.states[:6]))
    return case


def record_edited_while_kept(run):
    """The interrupted update's rollback cannot be done (A.exe a mount point) while B2 answers 503;
    its record is removed, then written with its programs' lines in the other order: it is written
    again (said once), and the hold holds through the next try (sampled every 20 ms: no agent
    runs)."""
    sums = interrupted_with_a_mounted_exe(run)
    record = run.path("bin", "update.record")
    with open(record) as f:
        lines = f.read().splitlines(True)
    sampler = ReleaseSampler(run, (A, B), {sums[k]: k[1] for k in sums}).start()
    run.start()
    said = "unable to roll %s back from the interrupted update: " % A
    check(run.wait_for(said), "the rollback did not fail:\n" + run.err()[-2000:])
    os.remove(record)
    rewritten = within(10, lambda: os.path.exists(record))
    fd = os.open(record + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, "".join(lines[:2] + lines[:1:-1]).encode())
    os.close(fd)
    os.rename(record + ".new", record)
    check(run.wait_for(said, 2, seconds=30), "the step not tried again:\n" + run.err()[-2000:])
    time.sleep(3)  # an ended hold starts both agents within a poll or two
    check(not run.running(), "an agent runs while the update is not finished: %s\n%s" % (run.running(),
                                                                                         run.err()[-2000:]))
    again = "the interrupted update's record is gone under this process: written again"
    check(rewritten and run.count(again) == 1 and run.count("written again") == 1,
          "the removed record not written again, or the reordered one taken for another:\n" + run.err()[-2000:])
    with open(record) as f:
        now = f.read().splitlines(True)
    check(now[:2] == lines[:2] and sorted(now[2:]) == sorted(lines[2:]), "the record reads %r" % now)
    samples = sampler.stop()
    ends_cleanly(run)
    return "written again once removed (said once), the reordered one kept; no agent through the next try (%s)" % samples


def kept_update_of_an_unlisted_program(run):
    """The interrupted update's rollback of A cannot be done (A.exe a mount point), and the list
    names only A, at its release 2 (installed): B, listed no more, runs nowhere, so nothing can run
    beside A, which runs release 2 at once; the failed step is still tried again."""
    sums = interrupted_with_a_mounted_exe(run)
    run.list([(A, "2", sums[A, "2"])])
    run.start()
    said = "unable to roll %s back from the interrupted update: " % A
    check(run.wait_for(said), "the rollback did not fail:\n" + run.err()[-2000:])
    t = time.monotonic()
    check(within(10, lambda: run.runs((A,), 0) and run.installed(A) == sums[A, "2"] and runs_installed_file(run, A)),
          "A not running its release 2: %s\n%s" % (run.running(), run.err()[-2000:]))
    took = time.monotonic() - t
    check(run.wait_for(said, 2, seconds=20), "the step not tried again:\n" + run.err()[-2000:])
    check(B not in run.running() and run.runs((A,), 0), "not A alone: %s" % run.running())
    ends_cleanly(run)
    return "A ran release 2 %.1f s after the failed rollback was said, B nowhere; the step tried again" % took


def hard_linked_backup_and_executable(run):
    """The interrupted update's backup of A is a hard link to a file outside the install directory
    (mode 644), B2 served: refused and said, never changed. Then A's executable gets a hard link
    outside (mode 755) and A's release 3 is listed: its backup is a copy. Both outside files keep
    their mode and bytes; the agents run release 2, then A release 3."""
    if run.wine:
        raise Skipped("hard links are made here natively")
    outside, outside_exe = run.path("outside"), run.path("outside.exe")
    exe = run.path("bin", A + ".exe")

    def link(path, data):
        write_file(0o644)(outside, data)
        os.link(outside, path)
    sums = interrupted_layout(run, link)
    before = harness.md5(outside)
    run.release(B, "2")
    run.start()
    backup = exe + ".bak"
    refused = "not rolling %s back from the interrupted update's backup: refusing %s: file %s has 2 names (hard " \
        "links)" % (A, backup, backup)
    check(run.wait_for(refused), "the hard-linked backup not refused:\n" + run.err()[-2000:])
    check(within(60, lambda: run.runs((A, B), 0) and all(run.installed(n) == sums[n, "2"] and
                                                            runs_installed_file(run, n) for n in (A, B))),
          "release 2 not running: %s\n%s" % (run.running(), run.err()[-2500:]))
    check(stat_mode(os.lstat(outside)) == 0o644 and harness.md5(outside) == before,
          "the outside file changed: mode %o" % stat_mode(os.lstat(outside)))
    os.link(exe, outside_exe)
    os.chmod(outside_exe, 0o755)
    a3 = run.release(A, "3")
    run.list([(A, "3", a3), (B, "2", sums[B, "2"])])
    check(run.wait_for("installed %s has other names (hard links): its backup is a copy" % A),
          "no copy for the backup:\n" + run.err()[-2000:])
    check(within(60, lambda: run.runs((A, B), 0) and run.installed(A) == a3 and runs_installed_file(run, A)),
          "A not running release 3: %s\n%s" % (run.running(), run.err()[-2500:]))
    st = os.lstat(outside_exe)
    check(stat_mode(st) == 0o755 and st.st_nlink == 1 and harness.md5(outside_exe) == sums[A, "2"],
          "the outside executable changed: mode %o, %d links" % (stat_mode(st), st.st_nlink))
    check(stat_mode(os.lstat(outside)) == 0o644 and harness.md5(outside) == before, "the outside file changed")
    ends_cleanly(run)
    return "the hard-linked backup refused and said, the outside file unchanged (644); the update over the " \
        "hard-linked executable backed it up as a copy, the outside one unchanged (755); A at release 3"


def preloaded(run, *shims):
    """The environment that preloads the shims of tests/faults/preload.c (ks-fault-preload, built
    beside the program in the ASan leg) into the program, the named ones turned on."""
    lib = os.path.join(os.path.dirname(os.path.abspath(run.exe)), "ks-fault-preload.so")
    if not os.path.exists(lib):
        raise Skipped("no %s beside the program (the ASan leg builds it)" % lib)
    env = {"LD_PRELOAD": lib,
           "ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0")))}
    env.update({shim: "1" for shim in shims})
    return env


def leftover_without_mount_ids(run):
    """On a kernel whose statx tells no mount id (before 5.8; a preloaded shim hides it): a
    leftover of this install in a mount namespace of its own whose file was renamed over since it
    started is ended as this install's, and an agent of a file mounted over the install path in
    another mount namespace (removed since) is left alone, told once."""
    if run.wine:
        raise Skipped("mount namespaces and preloaded shims are Linux's")
    env = preloaded(run, "KS_PRELOAD_NO_MNT_ID")
    a1 = run.release(A, "1")
    run.list([(A, "1", a1)])
    run.start(env=env)
    check(run.runs((A,)), "A not running at start:\n" + run.err()[-2000:])
    with open("/proc/%d/maps" % run.proc.pid) as f:
        check(env["LD_PRELOAD"] in f.read(), "the shim is not loaded into the program")
    path = run.path("bin", A + ".exe")
    procs = []
    try:
        mounted = agent_mounted_over_the_path(run, procs)
        if mounted is None:
            raise Skipped("no agent of a file mounted over the install path (unshare and mount need root)")
        staged, backup = run.path("bin", ".staged"), path + ".bak"
        shutil.copy(path, staged)
        os.chmod(staged, 0o755)
        procs.append(in_own_mount_namespace("exec %s --host-id=9" % staged))
        leftover = procs[-1]
        check(within(20, lambda: exe_of(leftover.pid) == staged), "the leftover did not start")
        # Named as the backup of the release before, then renamed over by another file.
        shutil.copy(path, backup + ".new")
        os.rename(staged, backup)
        os.rename(backup + ".new", backup)
        os.unlink(backup)
        check(within(20, lambda: leftover.poll() is not None), "this install's leftover not ended:\n" + run.err()[-2000:])
        check("unable to adopt pid %d " % leftover.pid in run.err(), "the leftover ended, not by the program:\n" +
              run.err()[-1500:])
        time.sleep(3)
        check(mounted.poll() is None, "the other install's agent was ended:\n" + run.err()[-2000:])
        told = run.count("pid %d (%s.exe) runs another file at %s, not this install's; left alone" % (mounted.pid, A, path))
        check(told == 1, "the other install's agent told %d times:\n%s" % (told, run.err()[-1500:]))
        check("unable to tell" not in run.err(), "a process that could be told said to be one that could not:\n" +
              run.err()[-1500:])
        ends_cleanly(run)
        return "without mount ids: the renamed-over leftover ended as this install's; the mounted file's agent left " \
            "alone, told once"
    finally:
        for q in procs:
            if q.poll() is None:
                q.kill()
                q.wait()


def stat_mode(st):
    return st.st_mode & 0o7777


# --- the wall clock -------------------------------------------------------------------------------

# Shifts the wall clock of the process it is preloaded into by the seconds written in the file that
# KS_WALL_OFFSET_FILE names (read again at most every 50 ms): clock_gettime for CLOCK_REALTIME and
# its coarse form, gettimeofday and time. The steady clock is untouched. Raw system calls only (no
# allocation, no dlsym), so that it also sits beside the sanitizer's runtime, which must come
# first in the list of libraries unless told not to check (verify_asan_link_order=0).
WALL_SHIFT = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_s, next_look_ns;

static void look(void) {
  struct timespec m;
  if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &m) != 0) return;
  long long now = m.tv_sec * 1000000000LL + m.tv_nsec;
  if (now < __atomic_load_n(&next_look_ns, __ATOMIC_RELAXED)) return;
  __atomic_store_n(&next_look_ns, now + 50000000LL, __ATOMIC_RELAXED);
  const char* path = getenv("KS_WALL_OFFSET_FILE");
  if (!path) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = 0;
  __atomic_store_n(&offset_s, strtoll(buf, NULL, 10), __ATOMIC_RELAXED);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = (int)syscall(SYS_clock_gettime, id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    look();
    ts->tv_sec += __atomic_load_n(&offset_s, __ATOMIC_RELAXED);
  }
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0 && tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}
"""


def wall_clock_stepped(run):
    if run.wine:
        raise Skipped("the wall clock is shifted by a library preloaded into a Linux process")
    source, shim, offset = run.path("wallshift.c"), run.path("wallshift.so"), run.path("wall.offset")
    with open(source, "w") as f:
        f.write(WALL_SHIFT)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim, source], capture_output=True, text=True)
    if built.returncode != 0:
        raise Skipped("no C compiler for the clock shim: %s" % built.stderr[-500:])
    shift = lambda seconds: open(offset, "w").write(str(seconds))
    shift(0)
    sums = {n: run.release(n, "1") for n in (A, B)}
    run.list([(n, "1", sums[n]) for n in (A, B)])
    # The test's certificate begins now: a clock set back would find it not yet valid.
    run.start(["-skip-certs", "-host-discovery-interval=4s"],
              env={"LD_PRELOAD": shim, "KS_WALL_OFFSET_FILE": offset,
                   "ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0")))})
    check(run.runs((A, B)), "agents not running: %s\n%s" % (run.running(), run.err()[-2000:]))
    reqs = lambda method, path: sum(1 for r in run.sim.requests() if r["method"] == method and r["path"] == path)
    checkins = lambda: reqs("POST", CHECKIN)
    rounds = lambda: reqs("PUT", "/hosts")  # each round registers what it found in one batch
    check(within(30, lambda: checkins() >= 1 and rounds() >= 2), "no check-in or round before the step:\n" +
          run.err()[-2000:])
    seen = []
    for total, label in ((-3600, "back an hour"), (-3690, "back 90 s more"), (3600, "forward two hours from there")):
        c, r = checkins(), rounds()
        t = time.monotonic()
        shift(total)
        # Check-ins every 2 s and rounds every 4 s, each noticed within its interval of the step.
        check(within(15, lambda: checkins() >= c + 2 and rounds() >= r + 1),
              "after a step %s: %d check-in(s), %d round(s) in 15 s\n%s" % (
                  label, checkins() - c, rounds() - r, run.err()[-2000:]))
        seen.append("%s: check-ins and rounds again after %.1f s" % (label, time.monotonic() - t))
        if total > 0:
            # One tick for the windows jumped over, not one each: about three check-ins in 6 s.
            c = checkins()
            time.sleep(6)
            check(checkins() - c <= 5, "a burst of %d check-ins in 6 s after the step forward" % (checkins() - c))
    check(run.proc.poll() is None, "the program ended")
    ends_cleanly(run)
    return "; ".join(seen)


# --- what only the program may change: directories, files and links --------------------------------

NOBODY = 65534


def as_nobody(*cmd):
    """A process of the unprivileged user (setpriv), started in the background."""
    return subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + list(cmd),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def user_dir(run, name, mode=0o755):
    """A directory of the unprivileged user inside the run's directory (which they may enter)."""
    os.chmod(run.dir, 0o755)
    path = run.path(name)
    os.makedirs(path, exist_ok=True)
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)
    return path


SWAP = """import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
for d in (a, b):
    if not os.path.isdir(d):
        os.mkdir(d)
open(sys.argv[3], "w").close()
end = time.monotonic() + 120
while time.monotonic() < end:
    libc.renameat2(-100, a, -100, b, 2)  # RENAME_EXCHANGE
"""


def exchanged_download_dir(run):
    # The user made the download directory's parent first; the download directory in it is the
    # program's own (root, 0700, as a start would have made it), and the user keeps swapping it
    # with a directory of theirs.
    user = user_dir(run, "user")
    os.mkdir(os.path.join(user, "download"), 0o700)
    script = run.path("swap.py")
    with open(script, "w") as f:
        f.write(SWAP)
    ready = os.path.join(user, "ready")
    swapper = as_nobody("/usr/bin/python3", script, os.path.join(user, "download"), os.path.join(user, "mine"), ready)
    try:
        check(within(20, lambda: os.path.exists(ready)), "the swapping user did not start")
        a1 = run.release(A, "1")
        run.list([(A, "1", a1)])
        run.start(["-download-dir=" + os.path.join(user, "download")])
        refusal = "error downloading %s: unable to create dir: directory %s is owned by uid %d, not by uid 0" % (
            A, user, NOBODY)
        check(run.wait_for(refusal, 3), "no refused download:\n" + run.err()[-1500:])
        check(run.count("unable to create directory: directory %s is owned by uid %d" % (user, NOBODY)) >= 1,
              "no word at start about the download directory")
        check(A not in run.running(), "A started from the user's directory")
        check(run.proc.poll() is None, "the agent ended")
    finally:
        swapper.kill()
        swapper.wait()
    written = [os.path.join(d, f) for d, _, files in os.walk(user) for f in files if f != "ready"]
    check(not written, "files in the user's directories: %s" % written)
    ends_cleanly(run)
    return "3 polls while swapped: each download refused (parent owned by uid 65534), nothing written there"


def planted_cache_link(run):
    a1 = run.release(A, "1")
    cache = run.path("dl", "%s.%s" % (A, a1[:6]))
    # Planted once the clean-up at start is over: a link with the very bytes of the release
    # behind it, once trusted by its checksum and moved into the install directory as a link.
    run.list([])
    run.start()
    check(run.wait_for("cleaning up downloads directory"), "no clean-up at start:\n" + run.err()[-1500:])
    os.symlink(run.path("rel", "%s-1" % A), cache)
    run.list([(A, "1", a1)])
    check(run.runs((A,)), "A not running:\n" + run.err()[-1500:])
    exe = run.path("bin", A + ".exe")
    st = os.lstat(exe)
    check(not os.path.islink(exe) and st.st_uid == 0 and st.st_mode & 0o7777 == 0o700,
          "installed A is not the program's own file: link %s, uid %d, mode %o" % (
              os.path.islink(exe), st.st_uid, st.st_mode & 0o7777))
    check(run.count("starting download of %s" % A) >= 1 and run.count("using cached %s" % A) == 0,
          "the link was used as the cached release:\n" + run.err()[-1500:])
    check(not os.path.islink(cache), "the link is still at the cache name")
    ends_cleanly(run)
    return "link not taken as cached: downloaded, installed as a regular file (root, 0700)"


def victim_file(run):
    """A file a planted link points to; untouched() tells whether it still holds its text."""
    path = run.path("victim")
    with open(path, "w") as f:
        f.write("precious\n")
    return path, lambda: harness.read(path) == "precious\n"


def log_link(run):
    victim, untouched = victim_file(run)
    seen = []
    # Another user's open log directory with their link at the log file's name; then the
    # program's own log directory with a link planted there.
    user = user_dir(run, "userlog", 0o777)
    for logdir, text in ((user, "unable to create directory: directory %s is owned by uid %d" % (user, NOBODY)),
                         (run.path("log"), "too many levels of symbolic links")):
        os.symlink(victim, os.path.join(logdir, "ks-steward.log"))
        p = run.start(["-log-type=file", "-log-dir=" + logdir])
        status = run.status(p=p)
        check(status == 6, "ended with %s, not the logging failure:\n%s" % (status, run.err(p)[-1500:]))
        check(text in run.err(p), "not %r:\n%s" % (text, run.err(p)[-1500:]))
        seen.append(run.err(p).strip().splitlines()[-1][-90:])
    check(untouched(), "the link's target was written")
    return "status 6 both times, target untouched: " + " / ".join(seen)


def foreign_install_dir(run):
    user = user_dir(run, "userbin", 0o777)
    a1 = run.release(A, "1")
    run.list([(A, "1", a1)])
    run.start(["-agent-install-dir=" + user])
    refusal = "unable to write the update record %s/update.record for %s 1.0.1: directory %s is owned by uid %d, not " \
        "by uid 0" % (user, A, user, NOBODY)
    check(run.wait_for(refusal, 2), "no refused install:\n" + run.err()[-1500:])
    check(run.count("unable to create directory: directory %s is owned by uid %d" % (user, NOBODY)) >= 1,
          "no word at start about the install directory")
    check(A not in run.running(), "A started from the user's directory")
    check(not os.listdir(user), "files in the user's directory: %s" % os.listdir(user))
    ends_cleanly(run)
    return "install refused (owned by uid 65534, mode 0777), nothing written, nothing run"


def exe_ino(pid):
    """The inode of the file the process runs; None once it has ended (also between two looks)."""
    try:
        return os.stat("/proc/%d/exe" % pid).st_ino
    except OSError:
        return None


def foreign_executable(run):
    a1 = run.release(A, "1")
    exe = run.path("bin", A + ".exe")

    def plant():
        """The right bytes, but another user's file that anyone may write."""
        tmp = exe + ".planted"
        shutil.copyfile(run.path("rel", "%s-1" % A), tmp)
        os.chown(tmp, NOBODY, NOBODY)
        os.chmod(tmp, 0o777)
        os.replace(tmp, exe)
        return os.lstat(exe).st_ino

    def own(planted):
        st = os.lstat(exe)
        if st.st_ino == planted or st.st_uid != 0 or st.st_mode & 0o7777 != 0o700:
            return False
        pids_a = run.running().get(A, set())
        return any(exe_ino(pid) == st.st_ino for pid in pids_a)

    planted = plant()
    run.list([(A, "1", a1)])
    run.start()
    check(within(45, lambda: own(planted)), "A not re-installed as the program's own and run:\n" + run.err()[-1500:])
    refusal = "refusing installed %s: file %s is owned by uid %d, not by uid 0" % (A, exe, NOBODY)
    check(run.count(refusal) == 1, "the refusal at the start said %d times:\n%s" % (run.count(refusal), run.err()[-1500:]))
    # Planted again while A runs: refused at the next start and installed again.
    planted = plant()
    run.control("exit 0\n", A)
    check(run.wait_for(refusal, 2), "the planted file went unnoticed:\n" + run.err()[-1500:])
    run.control("run\n", A)
    check(within(30, lambda: own(planted)), "A not re-installed and run after the second plant:\n" + run.err()[-1500:])
    ends_cleanly(run)
    return "uid 65534/0777 file with the right bytes refused, said, and replaced by root/0700 (at the start and at a " \
        "restart)"


def abort_trace_link(run):
    victim, untouched = victim_file(run)
    os.symlink(victim, run.path("log", A + ".log"))
    steady(run)
    for name in (A, B):
        for pid in run.running()[name]:
            os.kill(pid, signal.SIGABRT)
    check(within(30, lambda: "trace " in harness.read(run.path("log", B + ".log"))), "B's abort trace not kept")
    check(run.runs((A, B)), "agents not running again after their aborts: %s" % run.running())
    check(untouched(), "A's abort trace went through the link")
    check(os.path.islink(run.path("log", A + ".log")), "the link was removed")
    ends_cleanly(run)
    return "A's trace not written through the link (target untouched); B's kept in its own log"


# --- the table -------------------------------------------------------------------------------------

CASES = [
    ("API down at start", "status 7; agents run once it is up", api_down_at_start),
    ("API down mid-run", "stays up, agents untouched, polls resume", api_down_mid_run),
    ("API answers 503", "stays up, agents untouched, polls resume", api_5xx),
    ("401, account deactivated", "status 0, agents stopped; back when reactivated", api_deactivated),
    ("401, deactivated at the start-up ping", "status 0, 'access unauthorized'", deactivated_at_start("HEAD /ping")),
    ("401, deactivated at the host look-up", "status 0, 'access unauthorized'", deactivated_at_start("GET /hosts")),
    ("API answer slower than its time-out", "poll fails by time-out, agents untouched", api_slow),
    ("malformed JSON agent list", "poll refused, agents untouched",
     bad_list(body='{"data": [{"agent": "ks-os-metrics", "targetHost": 1,,]')),
    ("truncated JSON agent list", "poll refused, agents untouched",
     bad_list(raw="HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
                  '{"data":[{"agent":"ks-steward","targetHost":1,"ver')),
    ("agent list answered 101", "poll refused, agents untouched",
     bad_list(raw="HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
              log="protocol switch (101) that the request did not ask for")),
    ("agent list answered 100, then 101", "poll refused, agents untouched",
     bad_list(raw="HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
              log="protocol switch (101) that the request did not ask for")),
    ("agent list names an unknown program", "list skipped, agents untouched; clean list done", unknown_program),
    ("duplicate entry in the agent list", "list refused, agents untouched", duplicate_entry),
    ("huge agent list", "stays up, agents untouched", huge_list),
    ("10,000 refused entries in the agent list", "a few lines when they change, none at later polls",
     many_refused_entries),
    ("agent list with download paths off the CDN", "nothing fetched, agents untouched", path_off_cdn),
    ("agent list inflating to 80 MB (gzip)", "poll refused at the answer limit, agents untouched", gzip_bomb),
    ("agent list with a stated length of 2 GB", "each poll refused at the answer's head (a few MB sent), agents "
     "untouched", stated_huge_list()),
    ("agent list in gzip with a stated length of 2 GB", "each poll refused at the answer's head (a few MB sent), "
     "agents untouched", stated_huge_list(gzip=True)),
    ("agent list in gzip, 60 MB of spaces after its stream", "each poll refused at the stream's end (a few MB sent), "
     "agents untouched", stated_huge_list(60 << 20, gzip=True, text="gzip: data after the end of the compressed stream")),
    ("start-up ping answered HEAD with a stated length of 64 MiB and a byte", "started, agents run",
     head_ping_states_64_mib),
    ("agent list of empty deflate blocks without end (gzip)", "each poll refused after a few MB, a small share of a "
     "core, agents untouched", endless_empty_blocks_on_the_list),
    ("commands of empty deflate blocks without end (gzip)", "each fetch refused after a few MB, a small share of a "
     "core, agents untouched", endless_empty_blocks_on_the_commands),
    ("release of empty deflate blocks without end (gzip)", "refused, held back, fetched again after the hold; a "
     "small share of a core", held_release(endless_empty_blocks, "bytes read for 0 bytes inflated")),
    ("agent list in gzip of two members", "taken, agents untouched", two_member_list),
    ("agent list followed by garbage", "poll refused, agents untouched",
     bad_list(body=steady_list_then(" x"), log="invalid JSON: ")),
    ("agent list followed by a second JSON document", "poll refused, agents untouched",
     bad_list(body=steady_list_then('\n{"data":[]}'), log="expected end of input")),
    ("header field of 64 KiB to 900 KiB in agent-list answers", "each poll refused, agents untouched; polls go on",
     big_field_in_polls),
    ("header field of 64 KiB to 900 KiB at start (ping, host look-up)", "ping: status 7 after its retries; look-up retried",
     big_field_at_start),
    ("queued command with a line feed and ESC bytes", "its text quoted and cut, no forged line", queued_command_forges_nothing),
    ("outside texts while running: proxy, answers, agent list, commands",
     "escaped and bounded in the log, results as sent", peer_texts_while_running),
    ("outside texts at start: host record, profiling option, proxy", "escaped and bounded; status 7 at start",
     peer_texts_at_start),
    ("queued commands one after another", "each run once", commands_run_once),
    ("outside texts as commands: blank and 4 MiB", "answered once each, the long one refused unsplit",
     blank_and_oversized_commands),
    ("release inflating beyond 1 GiB (gzip)", "refused, held back, fetched again after the hold",
     held_release(inflating_bomb, "download body exceeds the limit of 1 GiB", seconds=120)),
    ("release whose gzip stream is cut short (gzip)", "a cut connection: fetched again at once; a cut stream: "
     "refused, held back, fetched again after the hold", held_release(gzip_cut_short, "error downloading %s: gzip: "
                                                                       "unexpected EOF" % A, heal=True)),
    ("API closes every connection after its answer", "no check-in or poll fails", closes_after_answers),
    ("release that cannot be written (download directory full)", "held back, fetched again after the hold; with "
     "room: installed and run", held_release(download_dir_full, "no space left on device", heal=room_in_the_download_dir,
                                             held="could not be written 1 time(s)")),
    ("host look-up and registration answered without an id", "each retried, nothing asked for host 0; registered once "
     "the answer has an id", host_without_id),
    ("token ending in CR (configuration file, environment)", "status 3, the fault named, the token not shown",
     token_with_control_byte),
    ("configuration file members that name no option", "a WARN line naming each, the program runs",
     unknown_config_members),
    ("configuration file another user could have written", "status 2, the file and why named, nothing sent; a "
     "root 0600 one taken", untrusted_config_files),
    ("SIGHUP while running", "status 0, agents stopped, pid file removed, stop event; ignored under nohup", hangup),
    ("listed release answering 503 at every poll", "'aborting agents update' said once at WARN, agents untouched; "
     "said again for the next release", aborts_said_once),
    ("parameter store echoes the request in its error", "status 2, its text quoted, cut and masked", ssm_echo),
    ("API answers nested 100000 deep", "answers refused, no crash; start and discovery go on", deep_json),
    ("download cut short", "update aborted, old release runs; then updated", faulty_update("cut")),
    ("download corrupted", "update aborted, old release runs; then updated", faulty_update("corrupt")),
    ("download oversized", "update aborted, old release runs; then updated",
     faulty_update("oversize", log="download body exceeds the limit of 1 GiB")),
    ("download redirected to http", "redirect refused, old release runs; then updated",
     faulty_update(log="refusing redirect from https to http", fn=redirect_answer)),
    ("download stalls", "update aborted, old release runs; then updated", faulty_update("stall", hold_ms=4000)),
    ("download answered with a header field of 64 KiB", "update aborted, old release runs; no temporary file left",
     faulty_update(log=FIELD_REFUSED, headers=big_field(65536))),
    ("download answered with a header field of 200 KiB", "update aborted, old release runs; no temporary file left",
     faulty_update(log=FIELD_REFUSED, headers=big_field(204800))),
    ("download answered with a header field of 900 KiB", "update aborted, old release runs; no temporary file left",
     faulty_update(log=FIELD_REFUSED, headers=big_field(921600))),
    ("one listed release answers 503, then a start", "installed agents run at once; served: updated at once",
     installed_agents_run_while_an_update_fails("stop")),
    ("one listed release answers 503, then SIGKILL and a start", "installed agents run at once; served: updated "
     "at once", installed_agents_run_while_an_update_fails("kill")),
    ("one listed release answers 503, then status 31", "installed agents run at once; served: updated at once",
     installed_agents_run_while_an_update_fails("31")),
    ("installed program damaged while its update fails", "never run; once served, updated and started at once",
     damaged_while_the_update_fails),
    ("a new agent's first release answers 503", "its start waits, not tried again; served: runs at once",
     first_release_unavailable),
    ("supervisor's own release corrupted", "not fetched at every poll; the rest of the poll still done",
     corrupt_own_release),
    ("download goes silent for 5 minutes", "ended by the idle time-out, old release runs; then updated",
     download_goes_silent),
    ("shutdown queued while a download trickles", "run at a later poll, status 0 long before the download ends",
     shutdown_during_trickle),
    ("disk full in the install directory", "install rolled back, old release runs; then updated", disk_full),
    ("log file system full, then room again", "the lines meanwhile lost; then one WARN line that counts them, "
     "since when", log_dir_full),
    ("read-only download cache", "update aborted, old release runs; then updated",
     faulty_update(prepare=readonly_cache, heal=writable_cache)),
    ("installed program damaged on disk", "damage found at the restart, release put back", damaged_on_disk),
    ("SIGTERM during a stalled repair download", "status 0 within seconds, no partial file; repaired later",
     stop_in_stalled_repair),
    ("SIGTERM during a hung check-in", "status 0 within seconds, no check-in after it", stop_in_hung_checkin),
    ("wall clock stepped back and forward while running", "check-ins and rounds go on, no burst",
     wall_clock_stepped),
    ("SIGTERM while start-up retries the host look-up", "status 0, pid file removed, stop event",
     signal_in_startup(signal.SIGTERM)),
    ("SIGINT while start-up retries the host look-up", "status 0, pid file removed, stop event",
     signal_in_startup(signal.SIGINT)),
    ("SIGTERM while start-up waits for the API's options", "status 0, pid file removed, stop event",
     signal_in_startup(signal.SIGTERM, while_options=True)),
    ("lock file renamed under a waiting instance", "change noticed, agent starts once the old lock is let go",
     lock_renamed),
    ("instance removed and re-added while its lock is held", "no thread left per cycle; starts once let go",
     lock_wait_cycles),
    ("agent in a crash loop", "restarted with back-off, others untouched, runs again", crash_loop),
    ("agent ignoring TERM", "killed after the delay, restarted; stop status 0", term_ignorer),
    ("agent that forks and exits", "restarted, others untouched, runs again; its children end with it",
     fork_and_exit),
    ("agent whose children leave its group", "setsid and double-forked children end with the agent",
     children_leaving_the_group),
    ("helper started before exec", "its children are left alone by an agent's SIGKILL and the stop, logged once",
     helper_started_before_exec),
    ("helper's short-lived children, downloads failing", "no zombie older than 5 s for a minute, and again after "
     "the last agent's removal", short_children_reaped),
    ("agent of another mount namespace at the install path; agents of paths differing from it in case or by a "
     "backslash, and of a file mounted over it and removed", "left alone through a minute of polls, told once; "
     "this install's leftovers there ended", other_install_at_the_same_path),
    ("two agents, A with a late-made setsid grandchild", "alive while B is killed or exits; ends with A's "
     "kill, update, removal and the stop", late_grandchild),
    ("API asks for a restart at every poll", "restarted each time at once, no restart loop", restart_requests),
    ("agent removed from the list", "stopped, its lock file removed", removed_instance),
    ("%d instances, the usual list again while they start, three times" % MANY, "removed at the poll that reads it, "
     "during an update's downloads too; no start after it; only the two within seconds, their lock files gone",
     removed_many_at_once),
    ("SIGTERM while %d instances start" % MANY, "status 0 within the stop's bounds, no start after it, no agent left",
     stop_while_many_start),
    ("%d instances under a limit of a quarter as many tasks" % LIMITED, "the agents that fit run; refusals in a "
     "few lines, not at every try; polls go on; the usual list heals", task_limit_of_a_quarter),
    ("SIGTERM while a start hangs in its exec", "other programs' starts go on; status 0 within the stop's "
     "bounds, the other agents ended, the held start named", stop_while_a_start_hangs),
    ("lock directory read-only for 5 s", "said once with its back-off; the agent starts once it is writable",
     readonly_lock_dir),
    ("lock directory read-only for 30 s, both agents killed", "said once each; both back within 10 s of its "
     "return", readonly_lock_dir_kills),
    ("low open-file limits", "soft limit raised at start; agents beyond the limit said once", descriptor_limits),
    ("pids limit reached, an agent killed", "no room at the start: status 1; failed starts logged, stays up and "
     "polls; agents run once there is room",
     pids_limit),
    ("SIGTERM at each phase of an update", "status 0, old or new release, nothing lost", signal_phases(signal.SIGTERM)),
    ("SIGINT at each phase of an update", "status 0, old or new release, nothing lost", signal_phases(signal.SIGINT)),
    ("stops at random moments", "status 0 each time, within seconds, no agent left", stops_at_random_moments),
    ("SIGKILL mid-install, started again", "old or new release; orphans replaced, all run", sigkill_mid_install),
    ("SIGKILL between backup and move, CDN down after", "backup put back, all run", killed_between_backup_and_move),
    ("update cut by a kill after the first install, cache kept", "rolled back in both; done from the cache; never "
     "one release beside another", update_cut_by_a_kill("first-install", True)),
    ("update cut by a kill after the last install, cache lost", "rolled back in both; both old while B fails, both "
     "new once served; never one beside another", update_cut_by_a_kill("installs-done", False)),
    ("update cut by a kill after its commit is recorded", "rolled forward in both at once; never one beside another",
     update_cut_by_a_kill("commit-recorded", False)),
    ("interrupted update whose rollback cannot be done (A.exe a mount point), B2 answering 503",
     "no agent at a mixed set, tried again with a back-off; both new once served; nothing left after the stop",
     rollback_that_cannot_be_done),
    ("interrupted update whose backup is a link to a file outside", "refused and said, never followed; the outside "
     "file unchanged", linked_backup),
    ("interrupted update whose backup is immutable (chattr +i), B2 answering 503", "A keeps its executable and "
     "backup, no agent at a mixed set, nothing said removed; rolled back once the flag goes", held_rollback("immutable")),
    ("interrupted update on a read-only install directory, B2 answering 503", "A keeps its executable and backup, no "
     "agent at a mixed set, nothing said removed; rolled back once writable", held_rollback("read-only")),
    ("interrupted update kept (A.exe a mount point), its record removed, then reordered", "written again, said once; "
     "the hold holds through the next try", record_edited_while_kept),
    ("interrupted update kept (A.exe a mount point), the list naming only A at its release 2", "A runs release 2 at "
     "once, B nowhere; the step still tried again", kept_update_of_an_unlisted_program),
    ("interrupted update whose backup is a hard link outside; then an update of an executable hard-linked outside",
     "refused, a backup copy; the outside files keep their mode and bytes", hard_linked_backup_and_executable),
    ("leftover of this install in a mount namespace of its own, renamed over, without statx's mount id",
     "ended as this install's; a file mounted over the path left alone, told once", leftover_without_mount_ids),
    ("update: cold start, an installed release the list does not name, the listed one served",
     "one start of the agent, at the listed release", cold_start("listed-served")),
    ("update: start after a stop, the next release published", "one start of the agent, at the new release",
     cold_start("published-after-stop")),
    ("update: cold start, an installed file no list names, the listed one answering 503",
     "run once the download failed, said so; one start", cold_start("unlisted-503")),
    ("update: an install that fails for a minute", "held back 10 s, doubling, said once a hold; skip-certs said once "
     "a release", failing_install_held_back),
    ("local Redis server that trickles its answers", "agents start, polls go on, stop at once", hostile_redis),
    ("stops in the first round over 250 local servers with 16,000 descriptors each",
     "status 0 within 5 s each time; undisturbed, agents start after the round's 30 s", stops_in_a_round_over_busy_servers),
    ("random stops among silent local Redis ports, a hung first check-in", "status 0 within 10 s each time",
     random_stops_among_hostile_peers),
    ("download directory below a user's, swapped (renameat2)", "every download refused, nothing written there",
     exchanged_download_dir),
    ("link planted at the cache name", "downloaded, installed as a regular file", planted_cache_link),
    ("link at the log file (open and own log directory)", "status 6, the link's target untouched", log_link),
    ("install directory of another user, mode 0777", "install refused, nothing written or run", foreign_install_dir),
    ("executable with the right bytes, another user's, 0777", "installed again as root/0700 before it runs",
     foreign_executable),
    ("link at an agent's log file, agent aborts", "trace not written through the link", abort_trace_link),
]


def run_case(exe, fake, cert, key, proxy, case):
    name, expected, fn = case
    slug = "".join(c if c.isalnum() else "-" for c in name.lower())[:40]
    run = harness.Run(exe, fake, cert, key, proxy, slug)
    t = time.monotonic()
    try:
        seen = fn(run)
        bad = run.half_installed()
        check(not bad, "half-installed: %s" % bad)
        leaks = run.leaked_secrets()
        check(not leaks, "secrets seen: %s" % ", ".join(leaks))
        result = "pass"
    except Skipped as e:
        seen, result = "skipped: %s" % e, "skip"
    except Failed as e:
        seen, result = str(e), "FAIL"
        # A check that shows no output of the program: its last lines (what it was doing when a
        # wait ran out).
        tail = run.last_lines()
        if tail and tail.splitlines()[-1] not in seen:
            seen += "\nthe program's last lines:\n" + tail
    except Exception:  # a fault of the suite itself
        seen, result = traceback.format_exc(), "FAIL"
    finally:
        run.close()
    return name, expected, seen, result, time.monotonic() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("fake")
    p.add_argument("-k", default="", help="only the cases whose fault names this text")
    p.add_argument("-j", type=int, default=min(12, 4 * len(os.sched_getaffinity(0))), help="cases at once")
    p.add_argument("--repeat", type=int, default=1, help="runs of each case (a stress of its random moments)")
    args = p.parse_args()
    cases = [c for c in CASES if args.k.lower() in c[0].lower()] * args.repeat
    if not cases:
        # A ctest entry whose case was renamed would pass having run nothing.
        print("no case matches -k %r" % args.k)
        return 1
    work = tempfile.mkdtemp(prefix="ks-faults-")
    cert, key = harness.make_cert(work)
    proxy = harness.Proxy()
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
            results = list(pool.map(lambda c: run_case(args.exe, os.path.abspath(args.fake), cert, key, proxy, c),
                                    cases))
    finally:
        proxy.stop()
        subprocess.run(["rm", "-rf", work])
    # The failed cases come first, in full (the table shows 600 characters of each): a log that
    # keeps only the head and the tail of a long output still shows them.
    failed = [r for r in results if r[3] == "FAIL"]
    for name, _, seen, _, took in failed:
        print("--- FAIL (%.0f s) %s:\n%s\n" % (took, name, seen))
    print("| fault | expected | seen | result |")
    print("| --- | --- | --- | --- |")
    for name, expected, seen, result, took in results:
        print("| %s | %s | %s | %s (%.0f s) |" % (name, expected, seen.replace("\n", " / ")[:600], result, took))
    skipped = sum(r[3] == "skip" for r in results)
    print("%d cases, %d failed, %d skipped, %.0f s" % (len(results), len(failed), skipped,
                                                       time.monotonic() - started))
    # A skipped case shows in ctest's summary: the entry reads as skipped, not passed.
    return 1 if failed else harness.SKIPPED_STATUS if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
