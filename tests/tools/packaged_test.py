#!/usr/bin/env python3
"""The packaged form: packaging/systemd/ks-steward.service and the README's install, as a host
gets them.

- `systemd-analyze verify` of the unit, with the program at the unit's ExecStart path under a
  root of its own (skipped where the command is missing);
- the unit's restart rule, as systemd reads Restart= and RestartPreventExitStatus=, for each end
  of the program;
- the install laid out under a temporary root as the README and the unit say (the program at the
  unit's ExecStart path, the token in its EnvironmentFile, the directories the unit makes, the
  unit's options, every default directory of the program moved under the root), run against
  tools/sim-api by a relauncher that starts it again as the unit's rule says: a new release of
  the program itself is installed, the program ends with status 31 and the relaunched process
  runs the new release; the "shutdown" command then ends it with 0, and it is not started again;
  an account deactivated before the start (at the ping, at the host look-up) ends it with 0, and
  it is not started again either.
  Run as a user other than root, the program runs as scripts/demo runs it (root of a user
  namespace, in a mount namespace whose root is a tmpfs holding the temporary root).

    packaged_test.py <ks-steward>
"""

import importlib.machinery
import importlib.util
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "faults"))
import harness  # noqa: E402  (the simulated API as a child process, its certificate, md5)

STEWARD = os.path.abspath(sys.argv[1]) if len(sys.argv) >= 2 else ""
UNIT = os.path.join(ROOT, "packaging", "systemd", "ks-steward.service")
README = os.path.join(ROOT, "README.md")


def parse_unit(path):
    """section -> key -> the values assigned, in order (systemd's syntax: comments, continued
    lines; an empty assignment resets a list)."""
    out, section, pending = {}, None, ""
    with open(path) as f:
        for raw in f:
            line = pending + raw.strip()
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = out.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            values = section.setdefault(key.strip(), [])
            if value.strip():
                values.append(value.strip())
            else:
                values.clear()
    return out


def status_set(words):
    """Exit statuses and signals of RestartPreventExitStatus= or SuccessExitStatus=: numbers, and
    signals (by name) as negative numbers, as subprocess reports a death by signal."""
    out = set()
    for w in words:
        out.add(int(w) if w.isdigit() else -int(getattr(signal, w if w.startswith("SIG") else "SIG" + w)))
    return out


class RestartRule:
    """Whether systemd starts a Type=simple service again after its main process ended with a
    status (negative: the signal that killed it), as the unit's [Service] says."""

    CLEAN_SIGNALS = {-signal.SIGHUP, -signal.SIGINT, -signal.SIGTERM, -signal.SIGPIPE}
    # Restart= value -> the kinds of end it restarts after.
    KINDS = {"no": set(), "always": {"clean", "exit", "signal"}, "on-success": {"clean"},
             "on-failure": {"exit", "signal"}, "on-abnormal": {"signal"}, "on-abort": {"signal"},
             "on-watchdog": set()}

    def __init__(self, service):
        def words(key):
            return " ".join(service.get(key, [])).split()
        self.restart = (service.get("Restart") or ["no"])[-1]
        assert self.restart in self.KINDS, "Restart=%s" % self.restart
        self.prevent = status_set(words("RestartPreventExitStatus"))
        self.force = status_set(words("RestartForceExitStatus"))
        self.success = status_set(words("SuccessExitStatus")) | {0}

    def restarts(self, status):
        if status in self.prevent:
            return False
        if status in self.force:
            return True
        if status in self.success or status in self.CLEAN_SIGNALS:
            kind = "clean"
        else:
            kind = "exit" if status > 0 else "signal"
        return kind in self.KINDS[self.restart]


def execstart(service):
    """The unit's ExecStart= as a command line (without systemd's prefixes such as "-")."""
    argv = shlex.split(service["ExecStart"][-1])
    argv[0] = argv[0].lstrip("-@:+!")
    return argv


def readme_install(dest):
    """The README's `install -m <mode> <source> <dest>` line for the file dest: (mode, source)."""
    with open(README) as f:
        for line in f:
            words = line.split()
            if len(words) >= 5 and words[0] == "install" and words[1] == "-m" and words[-1] == dest:
                return int(words[2], 8), words[-2]
    return None


class UnitTest(unittest.TestCase):
    def setUp(self):
        self.unit = parse_unit(UNIT)
        self.service = self.unit["Service"]

    def test_restart_rule_starts_again_after_an_update_or_a_crash_and_never_after_a_stop(self):
        rule = RestartRule(self.service)
        restarted = {31: True, 1: True, 7: True, 125: True,
                     -signal.SIGKILL: True, -signal.SIGSEGV: True, -signal.SIGABRT: True,
                     0: False, 2: False, 3: False, 4: False, 5: False, 6: False, 9: False,
                     -signal.SIGTERM: False, -signal.SIGINT: False}
        self.assertEqual({s: rule.restarts(s) for s in restarted}, restarted)
        # Not in a tight loop, nor stopped for good by systemd's start limit.
        self.assertGreaterEqual(float(self.service["RestartSec"][-1]), 1)
        self.assertEqual(self.unit["Unit"].get("StartLimitIntervalSec"), ["0"])

    def test_the_unit_starts_the_file_the_program_installs_its_releases_to(self):
        if not os.access(STEWARD, os.X_OK):
            self.skipTest("needs the ks-steward executable")
        defaults = option_defaults(STEWARD)
        exe = execstart(self.service)[0]
        self.assertEqual(exe, os.path.join(defaults["agent-install-dir"], program_name(STEWARD) + ".exe"))
        self.assertIsNotNone(readme_install(exe), "the README installs no file at %s" % exe)

    def test_systemd_analyze_verifies_the_unit(self):
        tool = shutil.which("systemd-analyze")
        if not tool:
            self.skipTest("no systemd-analyze here")
        system = next((d for d in ("/usr/lib/systemd/system", "/lib/systemd/system")
                       if os.path.isfile(os.path.join(d, "multi-user.target"))), None)
        if not system:
            self.skipTest("no systemd units here (multi-user.target)")
        with tempfile.TemporaryDirectory(prefix="ks-packaged-verify-") as root:
            # The units it names (multi-user.target, network-online.target, ...) and the program
            # at its ExecStart path: verify looks for both below the root.
            shutil.copytree(system, under(root, system), symlinks=True)
            exe = under(root, execstart(self.service)[0])
            os.makedirs(os.path.dirname(exe))
            shutil.copy(STEWARD if os.access(STEWARD, os.X_OK) else "/bin/true", exe)
            unit = under(root, "/etc/systemd/system/ks-steward.service")
            os.makedirs(os.path.dirname(unit))
            shutil.copy(UNIT, unit)
            r = subprocess.run([tool, "verify", "--man=no", "--root=" + root, unit], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            # A setting it cannot parse is only a message ("...:31: Failed to parse service restart
            # specifier, ignoring: ..."), with status 0; the units it copied are not this test's.
            text = r.stdout.decode(errors="replace")
            self.assertEqual((r.returncode, [l for l in text.splitlines() if "ks-steward" in l]), (0, []), text)


def demo_script():
    """scripts/demo as a module (its main runs only as a script)."""
    path = os.path.join(ROOT, "scripts", "demo")
    spec = importlib.util.spec_from_loader("demo", importlib.machinery.SourceFileLoader("demo", path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def under(root, path):
    """path (absolute, as on the host) below root; a trailing "/" is kept."""
    assert path.startswith("/"), path
    return root + path


def help_json(exe):
    out = subprocess.run([exe, "-help-json"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return json.loads(out.stdout)


def option_defaults(exe):
    return {o["name"]: o["default"] for o in help_json(exe)["options"]}


def program_name(exe):
    """The name the program goes by (in the agent list, and so in its install path)."""
    return help_json(exe)["name"]


class Relauncher(threading.Thread):
    """Starts the command, and again each time the rule says, after a short pause (the unit's
    RestartSec= is for a host; here the rule is what counts). ends: (pid, status) of each run."""

    def __init__(self, argv, env, rule, log_dir):
        super().__init__(daemon=True)
        self.argv, self.env, self.rule, self.log_dir = argv, env, rule, log_dir
        self.ends, self.current = [], None
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            with open(os.path.join(self.log_dir, "start.%d.err" % len(self.ends)), "wb") as err:
                self.current = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=err,
                                                stderr=err)
            harness.watch(self.current.pid)  # the waits for it are as long as a busy machine needs
            status = self.current.wait()
            self.ends.append((self.current.pid, status))
            if not self.rule.restarts(status):
                return
            self.stopped.wait(0.2)

    def stop(self):
        self.stopped.set()
        p = self.current
        if p and p.poll() is None:
            p.kill()
            p.wait()
        self.join(timeout=30)


class InstalledHostTest(unittest.TestCase):
    def setUp(self):
        if not os.access(STEWARD, os.X_OK):
            self.skipTest("needs the ks-steward executable")
        self.root = tempfile.mkdtemp(prefix="ks-packaged-")
        self.work = os.path.join(self.root, "test")  # the test's own files, outside the layout
        self.files = os.path.join(self.work, "files")  # what /_sim/release publishes
        os.makedirs(self.files)
        self.cert, key = harness.make_cert(self.work)
        self.sim = harness.Sim(self.cert, key, extra=("--files", self.files))
        self.loop = None

    def tearDown(self):
        if self.loop:
            self.loop.stop()
        self.sim.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def lay_out(self, unit):
        """The host as the README and the unit make it, below self.root; the command line and the
        environment the unit starts the program with, redirected there."""
        service = unit["Service"]
        argv = execstart(service)
        exe = under(self.root, argv[0])
        install = readme_install(argv[0])
        self.assertIsNotNone(install, "the README installs no file at %s" % argv[0])
        mode = install[0]
        os.makedirs(os.path.dirname(exe))
        shutil.copyfile(STEWARD, exe)
        os.chmod(exe, mode)
        # Debian's /run/lock (any user may make what is in it) and the links to /run.
        os.makedirs(under(self.root, "/run/lock"))
        os.chmod(under(self.root, "/run/lock"), 0o1777)
        os.makedirs(under(self.root, "/var"))
        os.symlink(under(self.root, "/run"), under(self.root, "/var/run"))
        os.symlink(under(self.root, "/run/lock"), under(self.root, "/var/lock"))
        # What systemd makes before a start, with the modes the unit gives.
        for key, base in (("RuntimeDirectory", "/run"), ("LogsDirectory", "/var/log"),
                          ("CacheDirectory", "/var/cache"), ("StateDirectory", "/var/lib")):
            mode = int((service.get(key + "Mode") or ["0755"])[-1], 8)
            for name in " ".join(service.get(key, [])).split():
                path = under(self.root, os.path.join(base, name))
                os.makedirs(path, exist_ok=True)
                os.chmod(path, mode)
        # The token file, as the README writes it.
        env_file = under(self.root, service["EnvironmentFile"][-1].lstrip("-"))
        os.makedirs(os.path.dirname(env_file), mode=0o700)
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("KS_API_TOKEN=%s\n" % harness.TOKEN)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": self.cert}
        with open(env_file) as f:
            env.update(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith("#"))

        # The unit's options with their paths below the root; every other option whose default
        # is a path (the install, lock, log and pid directories, the configuration files) too.
        defaults = option_defaults(STEWARD)
        cmd = [exe]
        given = set()
        for arg in argv[1:]:
            name, _, value = arg.lstrip("-").partition("=")
            given.add(name)
            cmd.append("-%s=%s" % (name, under(self.root, value) if value.startswith("/") else value))
        for name, value in sorted(defaults.items()):
            if name not in given and value.startswith("/"):
                cmd.append("-%s=%s" % (name, ",".join(under(self.root, v) for v in value.split(","))))
        # The operator's configuration file: the simulated API, a short poll, no discovery.
        conf = under(self.root, defaults["config-file"].split(",")[0])
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump({"api-uri": self.sim.base, "cdn-uri": "https://127.0.0.1:%d/cdn/" % self.sim.port,
                       "config-poll-interval": "1s", "host-discovery-limit": 0}, f)
        for extra in defaults["config-file"].split(",")[1:]:
            with open(under(self.root, extra), "w") as f:
                f.write("{}\n")
        if os.geteuid() != 0:
            # As the demo runs it: root of a user namespace, in a root of its own that holds this one.
            os.makedirs(os.path.join(self.work, "ns-root"), exist_ok=True)
            cmd = demo_script().confined(cmd, os.path.join(self.work, "ns-root"), [self.root])
        self.log_file = os.path.join(under(self.root, defaults["log-dir"]), program_name(STEWARD) + ".log")
        return exe, cmd, env

    def log(self):
        return harness.read(self.log_file)

    def release(self, version, data):
        name = "ks-steward-" + version
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)
        return self.sim.call("POST", "/_sim/release", {"agent": "ks-steward", "version": version, "file": name})

    def test_a_new_release_is_run_after_status_31_and_a_shutdown_stays_stopped(self):
        unit = parse_unit(UNIT)
        exe, cmd, env = self.lay_out(unit)
        with open(STEWARD, "rb") as f:
            first = f.read()
        self.release("1.0.0", first)
        self.loop = Relauncher(cmd, env, RestartRule(unit["Service"]), self.work)
        self.loop.start()
        self.assertTrue(harness.within(60, lambda: "all agents are up to date" in self.log()
                                       or self.loop.ends), self.log() + self.err(0))
        self.assertEqual(self.loop.ends, [], self.err(0))

        # A release of its own with other bytes (an ELF file ignores a tail).
        new = self.release("9.9.9", first + b"\nrelease 9.9.9\n")["checksum"]
        self.assertTrue(harness.within(90, lambda: len(self.loop.ends) >= 1), self.log())
        self.assertEqual(self.loop.ends[0][1], 31, self.log() + self.err(0))
        self.assertIn("restarting to version 9.9.9 (%s)" % new, self.log())
        self.assertEqual(harness.md5(exe), new)
        self.assertEqual(sorted(os.listdir(os.path.dirname(exe))), ["ks-steward.exe"])

        # Started again, from the installed file: the new release runs and is up to date.
        def running_new():
            p = self.loop.current
            try:
                return p.pid != self.loop.ends[0][0] and p.poll() is None and \
                    harness.md5("/proc/%d/exe" % p.pid) == new
            except OSError:
                return False
        self.assertTrue(harness.within(30, running_new), self.log())
        self.assertTrue(harness.within(60, lambda: self.log().count("all agents are up to date") >= 2
                                       and self.log().rfind("all agents are up to date") > self.log().rfind(
                                           "restarting to version")), self.log())
        self.assertEqual(self.log().count("supervisor restart required"), 1, self.log())

        # The API's "shutdown": a clean end, after which it is not started again.
        self.sim.call("POST", "/_sim/command", {"agent": "ks-steward", "command": "shutdown"})
        self.assertTrue(harness.within(60, lambda: len(self.loop.ends) >= 2), self.log() + self.err(1))
        self.assertEqual([s for _, s in self.loop.ends], [31, 0], self.log() + self.err(1))
        harness.within(10, lambda: not self.loop.is_alive())
        self.assertFalse(self.loop.is_alive(), "started again after the shutdown")

    def test_a_host_deactivated_before_the_start_stays_stopped(self):
        # The start-up's ping, then its host look-up, answered as for a deactivated account: the
        # run ends with 0 and the unit's rule does not start it again.
        unit = parse_unit(UNIT)
        exe, cmd, env = self.lay_out(unit)
        for n, key in enumerate(("HEAD /ping", "GET /hosts")):
            with self.subTest(key):
                self.sim.call("POST", "/_sim/reset")
                self.sim.call("POST", "/_sim/tokens", {"tokens": [harness.TOKEN]})
                self.sim.script(key, status=401, headers={"X-KS-Status-Reason": "deactivated"},
                                body={"error": "deactivated"})
                self.loop = Relauncher(cmd, env, RestartRule(unit["Service"]), self.work)
                self.loop.start()
                harness.within(60, lambda: not self.loop.is_alive())
                self.assertFalse(self.loop.is_alive(), "started again: %s" % self.loop.ends)
                self.assertEqual([s for _, s in self.loop.ends], [0], self.log() + self.err(0))
                self.assertEqual(self.log().count("access unauthorized; stopping service"), n + 1, self.log())

    def err(self, n):
        return harness.read(os.path.join(self.work, "start.%d.err" % n))


if __name__ == "__main__":
    harness.unittest_main(argv=sys.argv[:1])
