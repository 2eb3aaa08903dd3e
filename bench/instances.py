#!/usr/bin/env python3
"""The cost of many instances, measured on the running agent: the agent against the simulated API
(the fault matrix's parts, tests/faults/harness.py) with the fake agent installed, its usual two
agents, then a list that adds N instances of one program (target hosts 1000 on), then the usual
list again, then the long list again and a stop. Run by bench/instances_bench.cpp (BM_ManyInstances),
or by hand:

    bench/instances.py KS_STEWARD_EXE KS_FAKE_AGENT_EXE [--instances 2000]

Prints one "key value" line per figure:
    all_run_s         from the long list's poll to the last of its agents started
    start_threads_max the agent's threads at most while they started (sampled every 0.1 s)
    run_threads, run_fds, run_rss_kib, run_anon_kib
                      the agent's threads, open descriptors, resident memory and its anonymous
                      part with all of them running (3 s after the last start)
    base_threads, base_fds, base_rss_kib, base_anon_kib
                      the same with the usual two running, before the long list
    all_ended_s       from the usual list's poll to the last removed agent gone
    removal_threads_max  the agent's threads at most meanwhile (sampled every 0.1 s)
    stop_s            from SIGTERM, with all of them running again, to the agent's end (status 0)
    stop_left         agents still running after the stop (0)
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import harness  # noqa: E402

A, B = "ks-os-metrics", "ks-aggregator"


def status(pid):
    """(threads, open descriptors, VmRSS KiB, RssAnon KiB)."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else "0"
    return (int(fields["Threads"]), len(os.listdir("/proc/%d/fd" % pid)), int(fields["VmRSS"]),
            int(fields.get("RssAnon", 0)))


def children(pid):
    """The live (not yet ended) children of the process, as its threads list them."""
    kids = set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids.update(f.read().split())
        except OSError:
            pass
    return sum(1 for k in kids if harness.alive(int(k)))


def agents(run):
    """The live processes that run a program of the install directory (not a pid of the fake
    agents' report, which the system may have given to another process since)."""
    prefix = run.path("bin") + "/"
    n = 0
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/exe" % entry).startswith(prefix) and run.alive(int(entry)):
                n += 1
        except OSError:
            pass
    return n


def wait(what, pred, seconds, run, sample=None):
    """Waits for pred(), calling sample() meanwhile; the seconds it took (exits on a time-out)."""
    t = time.monotonic()
    while not pred():
        if time.monotonic() - t > seconds:
            sys.exit("%s: not within %d s\n%s" % (what, seconds, run.last_lines()))
        if run.proc.poll() is not None:
            sys.exit("%s: the agent ended with %s\n%s" % (what, run.proc.returncode, run.last_lines()))
        if sample:
            sample()
        time.sleep(0.1)
    return time.monotonic() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("fake")
    p.add_argument("--instances", type=int, default=2000)
    args = p.parse_args()
    n = args.instances

    with harness.lone_run(args.exe, args.fake, "instances") as run:
        # The many agents read their control file once a second, not 100 times.
        run.control("poll 1000\nrun\n", B)
        sums = {name: run.release(name, "1") for name in (A, B)}
        usual = [(name, "1", sums[name]) for name in (A, B)]
        many = [{"agent": B, "targetHost": h, "version": "1.0.1", "checksum": sums[B], "cdnPath": "%s/1" % B,
                 "running": True} for h in range(1000, 1000 + n)]
        run.list(usual)
        run.start()
        if not run.runs((A, B), 60):
            sys.exit("the usual agents did not start:\n" + run.last_lines())
        time.sleep(3)
        pid = run.proc.pid
        base = status(pid)

        def starts():
            return run.count("): started new process")

        def long_list_runs(before):
            began = run.count("checking current config")
            run.list(usual + many)
            wait("the long list's poll", lambda: run.count("checking current config") > began, 30, run)
            most = [0]
            took = wait("all started", lambda: starts() >= before + n, 600, run,
                        lambda: most.__setitem__(0, max(most[0], status(pid)[0])))
            wait("all running", lambda: children(pid) >= n + 2, 60, run)
            return took, most[0]

        all_run, threads_max = long_list_runs(starts())
        time.sleep(3)
        running = status(pid)

        began = run.count("checking current config")
        run.list(usual)
        wait("the usual list's poll", lambda: run.count("checking current config") > began, 30, run)
        most = [0]
        all_ended = wait("all removed ended", lambda: children(pid) <= 2, 120, run,
                         lambda: most.__setitem__(0, max(most[0], status(pid)[0])))
        removal_threads_max = most[0]

        long_list_runs(starts())
        time.sleep(3)
        t = time.monotonic()
        code = run.stop(seconds=120)
        stop = time.monotonic() - t
        if code != 0:
            sys.exit("the stop ended with %s\n%s" % (code, run.last_lines()))
        left = agents(run)

        figures = [("instances", n), ("all_run_s", all_run), ("start_threads_max", threads_max),
                   ("base_threads", base[0]), ("base_fds", base[1]), ("base_rss_kib", base[2]),
                   ("base_anon_kib", base[3]), ("run_threads", running[0]), ("run_fds", running[1]),
                   ("run_rss_kib", running[2]), ("run_anon_kib", running[3]), ("all_ended_s", all_ended),
                   ("removal_threads_max", removal_threads_max),
                   ("stop_s", stop), ("stop_left", left)]
        for name, value in figures:
            print("%s %s" % (name, round(value, 2) if isinstance(value, float) else value))


if __name__ == "__main__":
    main()
