#!/usr/bin/env python3
"""The soak benchmark: the agent supervising three agents (the fake agent) against the simulated
API for a long run, one of them crashing every few seconds and a new release of all three every
minute. Reports the agent's resident memory and open descriptors at the start and at the end, its
anonymous resident memory (RssAnon: its heap and its own tables, without the mapped files) also at
the half-way point (a leak, or a table that becomes resident bit by bit, grows over the second half
too), the restarts it served and the updates it committed. Not a test: run by hand.

    bench/soak.py KS_STEWARD_EXE KS_FAKE_AGENT_EXE [--minutes 30] [--crash-every 3] [--release-every 60]

The restart pauses grow for an agent that keeps ending soon after its start (up to minutes), so
the crashes rotate among the three and a crash is asked of one that runs.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import harness  # noqa: E402

NAMES = harness.AGENTS


def sample(pid):
    """(VmRSS KiB, open descriptors, threads, RssAnon KiB, seconds since began)."""
    rss = anon = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), anon, time.monotonic()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("fake")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--crash-every", type=float, default=3, help="seconds between crashes")
    p.add_argument("--release-every", type=float, default=60, help="seconds between releases")
    args = p.parse_args()

    with harness.lone_run(args.exe, args.fake, "soak") as run:
        tag = 1
        run.list([(n, str(tag), run.release(n, str(tag))) for n in NAMES])
        run.start()
        if not run.runs(NAMES, 60):
            sys.exit("the agents did not start:\n" + run.err()[-2000:])
        time.sleep(5)
        start = sample(run.proc.pid)
        began = time.monotonic()
        end = began + args.minutes * 60
        next_crash, next_release, turn, crashes = began + args.crash_every, began + args.release_every, 0, 0
        samples = [start]
        while time.monotonic() < end:
            now = time.monotonic()
            if run.proc.poll() is not None:
                sys.exit("the agent ended with %s:\n%s" % (run.proc.returncode, run.err()[-2000:]))
            if now >= next_release:
                tag += 1
                run.list([(n, str(tag), run.release(n, str(tag))) for n in NAMES])
                next_release += args.release_every
            if now >= next_crash:
                live = run.running()
                for i in range(len(NAMES)):
                    name = NAMES[(turn + i) % len(NAMES)]
                    if live.get(name):
                        # The running agent reads its control file every 10 ms; its successor,
                        # started at least 100 ms later, finds none and runs.
                        run.control("crash\n", name)
                        time.sleep(0.05)
                        os.remove(run.path("control.%s.exe" % name))
                        crashes += 1
                        turn = (turn + i + 1) % len(NAMES)
                        break
                next_crash += args.crash_every
            time.sleep(0.1)
            if len(samples) < 2 or now - began >= len(samples) * 60:
                samples.append(sample(run.proc.pid))
        final = sample(run.proc.pid)
        log = run.err()
        started = log.count("started new process")
        updates = sum(1 for l in log.splitlines() if "] updated " in l and " to 1.0." in l)
        print("soak: %.1f min, %d agents, a crash asked every %.0f s (%d asked), a release of all every %.0f s"
              % (args.minutes, len(NAMES), args.crash_every, crashes, args.release_every))
        print("  resident memory: %d KiB at start, %d KiB at end (peak sampled %d KiB)"
              % (start[0], final[0], max(s[0] for s in samples + [final])))
        half = min(samples + [final], key=lambda x: abs(x[4] - (began + (final[4] - began) / 2)))
        print("  anonymous resident memory (RssAnon): %d KiB at start, %d KiB at %.0f min, %d KiB at end "
              "(%+d KiB over the second half)" % (start[3], half[3], (half[4] - began) / 60, final[3], final[3] - half[3]))
        print("  open descriptors: %d at start, %d at end; threads: %d at start, %d at end"
              % (start[1], final[1], start[2], final[2]))
        print("  restarts served: %d after crashes (%d agent starts in all); updates committed: %d (%d releases of %d)"
              % (started - len(NAMES) - updates, started, updates, tag - 1, len(NAMES)))
        status = run.stop()
        print("  stop: status %s" % status)


if __name__ == "__main__":
    main()
