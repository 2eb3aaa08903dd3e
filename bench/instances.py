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
    removal_s, late_starts, cycle_ended_s
                      three times the long list, then the usual list once a tenth of its agents have
                      started: the most seconds from the usual list to its removal said, the most
                      starts of removed instances said after it (at most the one under way), the
                      most seconds to the last removed agent gone
    stop_s            from SIGTERM, with all of them running again, to the agent's end (status 0)
    stop_left         agents still running after the stop (0)
    limited_tasks, limited_run, limited_lines_per_min, limited_heal_s
                      (where a pids control group can be made) a run in a group whose limit is a
                      quarter of the instances: the limit, the agents running once their starts have
                      settled, the program's log lines about instances a minute after that (their
                      starts and failures; not the polls' own), and the seconds from the
                      usual list to only the usual two running
    held_stop_s, held_left
                      (with --preload, the fault matrix's shims) all of them running, one start
                      held in its exec: from SIGTERM to the agent's end (status 0), and the agents
                      still running after it (0)
"""

import argparse
import os
import re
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


def many(sums, n):
    return [{"agent": B, "targetHost": h, "version": "1.0.1", "checksum": sums[B], "cdnPath": "%s/1" % B,
             "running": True} for h in range(1000, 1000 + n)]


def starts(run):
    return run.count("): started new process")


def usual_agents(run, group=None, preload=None):
    """Starts the agent (in a pids group when one is given, with the shims when preload is) with its
    usual two agents; their checksums by name."""
    # The many agents read their control file once a second, not 100 times.
    run.control("poll 1000\nrun\n", B)
    sums = {name: run.release(name, "1") for name in (A, B)}
    run.list([(name, "1", sums[name]) for name in (A, B)])
    env = {"LD_PRELOAD": preload, "ASAN_OPTIONS": "verify_asan_link_order=0",
           "KS_PRELOAD_HOLD_SPAWN": run.path("hold")} if preload else None
    run.start(group=group, env=env)
    if not run.runs((A, B), 60):
        sys.exit("the usual agents did not start:\n" + run.last_lines())
    return sums


def removal_cycles(run, sums, n, cycles=3):
    """The long list, then the usual list once a tenth of its agents have started, cycles times:
    (the most seconds to the removal said, the most starts said after it, the most seconds to the
    last removed agent gone)."""
    usual = [(name, "1", sums[name]) for name in (A, B)]
    pid = run.proc.pid
    most = [0.0, 0, 0.0]
    for _ in range(cycles):
        before = starts(run)
        run.list(usual + many(sums, n))
        wait("a tenth started", lambda: starts(run) >= before + n // 10, 120, run)
        mark = len(run.err())
        run.list(usual)
        said = wait("the removal said", lambda: "removing instance" in run.err()[mark:], 60, run)
        gone = wait("all removed ended", lambda: children(pid) <= 2, 120, run) + said
        log = run.err()[mark:]
        late = log[log.find("removing instance"):].count("): started new process")
        most = [max(most[0], said), max(most[1], late), max(most[2], gone)]
    return most


def limited(args, n):
    """The run under a limit on tasks of a quarter of the instances (None where no group can be
    made): (limit, agents running, log lines a minute, seconds to heal)."""
    group, why = harness.PidsGroup.make("ks-bench-%d" % os.getpid())
    if not group:
        print("# no task limit measured: %s" % why, file=sys.stderr)
        return None
    try:
        with harness.lone_run(args.exe, args.fake, "instances-limited") as run:
            sums = usual_agents(run, group=group)
            limit = n // 4
            group.limit(limit)
            run.list([(name, "1", sums[name]) for name in (A, B)] + many(sums, n))
            # Settled: no more agents for 5 s in a row (or 3 minutes).
            t, last, seen = time.monotonic(), time.monotonic(), 0
            while time.monotonic() - last < 5 and time.monotonic() - t < 180:
                now = agents(run)
                if now > seen:
                    seen, last = now, time.monotonic()
                time.sleep(0.2)
            mark = len(run.err())
            time.sleep(30)
            lines = 2 * sum(1 for l in run.err()[mark:].splitlines() if re.search(r"\(\d+\): |could not start", l))
            run.list([(name, "1", sums[name]) for name in (A, B)])
            heal = wait("healed", lambda: agents(run) <= 2, 120, run)
            group.limit("max")
            if run.stop(seconds=120) != 0:
                sys.exit("the stop of the limited run failed\n" + run.last_lines())
            return limit, seen, lines, heal
    finally:
        group.remove()


def held(args, n):
    """All of them running, one start held in its exec, then SIGTERM: (seconds to the end, agents left)."""
    with harness.lone_run(args.exe, args.fake, "instances-held") as run:
        sums = usual_agents(run, preload=args.preload)
        pid = run.proc.pid
        run.list([(name, "1", sums[name]) for name in (A, B)] + many(sums, n))
        wait("all running", lambda: children(pid) >= n + 2, 600, run)
        with open(run.path("hold"), "w") as f:
            f.write(A)
        a = next(iter(run.running()[A]))
        run.kill_own(a)
        wait("the start held", lambda: os.path.exists(run.path("hold.held")), 60, run)
        t = time.monotonic()
        code = run.stop(seconds=120)
        took = time.monotonic() - t
        if code != 0:
            sys.exit("the stop with a held start ended with %s\n%s" % (code, run.last_lines()))
        return took, agents(run)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("fake")
    p.add_argument("--instances", type=int, default=2000)
    p.add_argument("--preload", help="the fault matrix's shims (ks-fault-preload.so): measure a held start")
    args = p.parse_args()
    n = args.instances

    with harness.lone_run(args.exe, args.fake, "instances") as run:
        sums = usual_agents(run)
        usual = [(name, "1", sums[name]) for name in (A, B)]
        long = usual + many(sums, n)
        time.sleep(3)
        pid = run.proc.pid
        base = status(pid)

        def long_list_runs(before):
            began = run.count("checking current config")
            run.list(long)
            wait("the long list's poll", lambda: run.count("checking current config") > began, 30, run)
            most = [0]
            took = wait("all started", lambda: starts(run) >= before + n, 600, run,
                        lambda: most.__setitem__(0, max(most[0], status(pid)[0])))
            wait("all running", lambda: children(pid) >= n + 2, 60, run)
            return took, most[0]

        all_run, threads_max = long_list_runs(starts(run))
        time.sleep(3)
        running = status(pid)

        began = run.count("checking current config")
        run.list(usual)
        wait("the usual list's poll", lambda: run.count("checking current config") > began, 30, run)
        most = [0]
        all_ended = wait("all removed ended", lambda: children(pid) <= 2, 120, run,
                         lambda: most.__setitem__(0, max(most[0], status(pid)[0])))
        removal_threads_max = most[0]
        removal, late, cycle_ended = removal_cycles(run, sums, n)

        long_list_runs(starts(run))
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
               ("removal_threads_max", removal_threads_max), ("removal_s", removal), ("late_starts", late),
               ("cycle_ended_s", cycle_ended), ("stop_s", stop), ("stop_left", left)]
    lim = limited(args, n)
    if lim:
        figures += [("limited_tasks", lim[0]), ("limited_run", lim[1]), ("limited_lines_per_min", lim[2]),
                    ("limited_heal_s", lim[3])]
    if args.preload:
        took, left = held(args, n)
        figures += [("held_stop_s", took), ("held_left", left)]
    for name, value in figures:
        print("%s %s" % (name, round(value, 2) if isinstance(value, float) else value))


if __name__ == "__main__":
    main()
