#!/usr/bin/env python3
"""The fault suite's own parts: which processes a run takes for its fake agents. A pid that the
system gave to another process since, or the id of another process's thread (which has a
/proc/ID of its own, reachable though /proc does not list it), is no agent of the run."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class RunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ks-harness-test-")
        cls.cert, cls.key = harness.make_cert(cls.work)
        cls.proxy = harness.Proxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # No program runs: the fake agents are the report's, written here.
        self.run = harness.Run(sys.executable, sys.executable, self.cert, self.key, self.proxy, "harness-test")
        self.addCleanup(self.run.close)

    def report(self, *records):
        """Appends fake agents' records: (pid, program, start time or None) a start, or a line."""
        with open(self.run.path("report"), "a") as f:
            for r in records:
                if isinstance(r, str):
                    f.write(r + "\n")
                    continue
                pid, program, since = r
                f.write("start %d\n" % pid + ("since %d\n" % since if since is not None else "") +
                        "arg %s\nend %d\n" % (self.run.path("bin", program + ".exe"), pid))

    def process(self):
        """A live process of our own: it and its start time."""
        p = subprocess.Popen(["sleep", "60"])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p, harness.stat_of(p.pid)[2]

    def test_another_processs_thread_is_no_agent(self):
        # The worst case: the report names a thread's id with the thread's own start time.
        started, done = threading.Event(), threading.Event()
        tid = []

        def idle():
            tid.append(threading.get_native_id())
            started.set()
            done.wait()
        t = threading.Thread(target=idle)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(done.set)
        started.wait()
        self.assertNotEqual(tid[0], os.getpid())
        self.assertIsNotNone(harness.stat_of(tid[0]), "a thread's id has a /proc/ID of its own")
        self.report((tid[0], "ks-os-metrics", harness.stat_of(tid[0])[2]), "fork %d %d" % (os.getpid(), tid[0]))
        self.assertEqual(self.run.running(), {})
        self.assertFalse(self.run.alive(tid[0]))
        self.assertFalse(harness.alive(tid[0]))

    def test_a_pid_given_to_another_process_is_no_agent(self):
        p, since = self.process()
        # An agent of that pid started before, and its child: both ended, the pid is another's now.
        self.report((p.pid, "ks-os-metrics", since - 1), "fork 1 %d %d" % (p.pid, since - 1))
        self.assertEqual(self.run.running(), {})
        self.assertFalse(self.run.alive(p.pid))
        # The agent that runs at that pid now.
        self.report((p.pid, "ks-aggregator", since))
        self.assertEqual(self.run.running(), {"ks-aggregator": {p.pid}})
        self.assertTrue(self.run.alive(p.pid))

    def test_a_start_without_its_time_is_known_by_its_pid(self):
        # A fake agent that cannot tell its start (a Windows one): any live process of the pid.
        p, _ = self.process()
        self.report((p.pid, "ks-os-metrics", None))
        self.assertEqual(self.run.running(), {"ks-os-metrics": {p.pid}})
        p.kill()
        p.wait()
        self.assertEqual(self.run.running(), {})


if __name__ == "__main__":
    harness.unittest_main()
