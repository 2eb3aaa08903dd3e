#!/usr/bin/env python3
"""The demo of `make run`, headless: scripts/demo with the given ks-steward and demo agent in a
folder of its own, its discovery off; both demo agents must run at the releases the simulated API
lists, and a stop must leave no process of the demo behind.

    demo_test.py <ks-steward> <ks-demo-agent>
"""

import hashlib
import json
import os
import pwd
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "faults"))
import harness  # noqa: E402  (its waits)
STEWARD, AGENT = (os.path.abspath(a) for a in sys.argv[1:3]) if len(sys.argv) >= 3 else ("", "")
AGENTS = ("ks-aggregator", "ks-os-metrics")
TOKEN = "SimApiTestToken00000000000000000"  # the demo's


def within(seconds, pred):
    """pred()'s first true answer before the time is up (as harness.within measures it for the
    demo's processes), else its last."""
    got = [None]

    def holds():
        got[0] = pred()
        return got[0]
    harness.within(seconds, holds, step=0.1)
    return got[0]


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def processes_of(folder):
    """pid -> executable of every process whose executable or command line names the folder."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode(errors="replace")
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[-1].split()[0] == "Z":
                    continue
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if folder in exe or folder in cmdline:
            found[int(entry)] = exe
    return found


def no_discovery(exe):
    """The environment entries that turn off every discovery driver of the executable (those its
    -all-known-drivers lists): the demo's discovery would look at the database servers this
    machine happens to run, which the test did not start."""
    names = subprocess.run([exe, "-all-known-drivers"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120, check=True).stdout.decode().split()
    assert names, "%s -all-known-drivers listed no driver" % exe
    return {"KS_USE_DRV_" + n.upper().replace("-", "_"): "false" for n in names}


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-demo-test-")
        self.folder = os.path.join(self.dir, "demo")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in processes_of(self.folder):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def state(self):
        with open(os.path.join(self.folder, "sim.json")) as f:
            sim = json.load(f)
        tls = ssl.create_default_context(cafile=sim["ca"])
        with urllib.request.urlopen(sim["control"] + "state", context=tls, timeout=30) as r:
            return json.loads(r.read())

    def running(self):
        """Agent name -> md5 of the running executable, for the agents running now."""
        out = {}
        for exe in processes_of(os.path.join(self.folder, "bin")).values():
            name = os.path.basename(exe)
            if name.endswith(".exe"):
                with open(exe, "rb") as f:
                    out[name[:-4]] = hashlib.md5(f.read()).hexdigest()
        return out

    def test_agents_run_at_the_listed_releases_and_a_stop_leaves_nothing(self):
        self.run_demo(STEWARD, AGENT)

    def test_as_another_user_it_runs_in_a_root_of_its_own(self):
        """Run as root, the test runs the demo as nobody too (with copies of its own), which starts
        the supervisor in a user and a mount namespace whose root is a tmpfs of its own; run as
        another user, the test above already does."""
        if os.geteuid() != 0:
            self.skipTest("the test above runs the demo as a user other than root")
        self.need_executables()
        user = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o711)
        home = os.path.join(self.dir, "nobody")
        os.mkdir(home, 0o755)
        steward, agent = (shutil.copy2(exe, home) for exe in (STEWARD, AGENT))
        for path in (home, steward, agent):
            os.chown(path, user.pw_uid, user.pw_gid)
        self.folder = os.path.join(home, "demo")
        drop = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        # An interpreter the user may run, on the sources it may read, in a user namespace: where
        # there is none, there is nothing to see.
        why = ""
        for python in dict.fromkeys((sys.executable, "/usr/bin/python3")):
            probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--", python,
                                    os.path.join(ROOT, "tools", "sim-api", "sim_api.py"), "--help"],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60, **drop)
            if probe.returncode == 0:
                return self.run_demo(steward, agent, python=python, **drop)
            why += probe.stderr.decode(errors="replace")
        self.skipTest("nobody cannot run the demo here: " + why)

    def need_executables(self):
        if not (os.access(STEWARD, os.X_OK) and os.access(AGENT, os.X_OK)):
            self.skipTest("needs the ks-steward and ks-demo-agent executables")

    def run_demo(self, steward, agent, python=sys.executable, **drop):
        self.need_executables()
        # Its output (the logs it follows too) goes to a file, which no reader has to keep up with.
        out_path = os.path.join(self.dir, "demo.out")
        with open(out_path, "wb") as out:
            self.proc = subprocess.Popen(
                [python, os.path.join(ROOT, "scripts", "demo"), "--dir", self.folder,
                 "--steward", steward, "--agent", agent, "--poll", "1s", "--every", "1"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=dict(os.environ, **no_discovery(STEWARD)), **drop)
        harness.watch(self.proc.pid)
        self.assertTrue(within(60, lambda: os.path.exists(os.path.join(self.folder, "sim.json"))
                               or self.proc.poll() is not None), "no sim.json")
        if self.proc.poll() is not None:
            self.fail("the demo ended: " + read(out_path))
        releases = self.state()["releases"]
        want = {name: releases[name]["checksum"] for name in AGENTS}
        watched = set()

        def all_running():
            for pid, exe in processes_of(self.folder).items():  # the supervisor, once it runs
                if exe == steward and pid not in watched:
                    watched.add(pid)
                    harness.watch(pid)
            return self.running() == want and self.running()
        got = within(60, lambda: all_running() or self.proc.poll() is not None and "the demo ended: " + read(out_path))
        self.assertEqual(got, want, got if isinstance(got, str) else "")
        # Each agent says which release it is.
        logs = os.path.join(self.folder, "log")
        for name in AGENTS:
            self.assertTrue(within(30, lambda: "%s 1.0.0 (pid" % name in read(
                os.path.join(logs, name + ".log"))), name)
        self.assertTrue(processes_of(self.folder))
        # The token reaches the supervisor (and its agents) in the environment, never on a command
        # line.
        ours = {pid: exe for pid, exe in processes_of(self.folder).items()
                if exe == steward or exe.startswith(self.folder + os.sep)}
        self.assertIn(steward, ours.values())
        self.assertEqual([pid for pid in ours if TOKEN in read("/proc/%d/cmdline" % pid)], [])

        self.proc.send_signal(signal.SIGTERM)
        within(90, lambda: self.proc.poll() is not None)
        self.proc.wait(timeout=1)
        output = read(out_path)
        self.assertEqual(self.proc.returncode, 0, output)
        self.assertEqual(processes_of(self.folder), {})
        # The verdict comes last, after the last log lines of the agents and the supervisor.
        self.assertTrue(output.endswith("\ndemo: stopped; no process left\n"), output[-2000:])
        self.assertRegex(output, r"\nks-steward +[^\n]* has finished\n")
        for name in AGENTS:
            self.assertIn("stopping on signal 15", read(os.path.join(logs, name + ".log")))
            self.assertRegex(output, r"\n%s +[^\n]*stopping on signal 15" % name)


if __name__ == "__main__":
    harness.unittest_main(argv=sys.argv[:1])
