"""The parts that the fault matrix and the soak benchmark run the agent with: the simulated API
(tools/sim-api) as a child process, an authenticating HTTP proxy on loopback, the agent's
executable with short poll intervals, distinctive secrets in its settings and no discovery but of
its one hand-listed host, and the fake agent installed as the agent programs (its control files
and its report). A Windows executable (a .exe) runs under Wine (scripts/wine-run), with the fake
agent's Windows build.

Python 3 standard library only. Every server listens on 127.0.0.1 and is stopped by its owner.
"""

import base64
import collections
import contextlib
import hashlib
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SIM_API = os.path.join(ROOT, "tools", "sim-api", "sim_api.py")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")

# The secrets seeded into every run's settings; none may appear in a log line or in anything the
# agent sends to the API except where a secret is the point of the request (the bearer token in
# Authorization, a database password in its host's credentials).
TOKEN = "FaultSuiteToken7Q2w9Z4x8C6v1B3n5"
PROXY_USER = "suiteproxy"
PROXY_PASSWORD = "PxPassw0rdFaultSuite7Q2w"
URI_PASSWORD = "UriPassw0rdFaultSuite9Z4x"
AWS_KEY_ID = "AKIAFAULTSUITE7Q2W9Z4"
AWS_SECRET = "awsSecretFaultSuite7Q2w9Z4x8C6v1B3n5m0L"
SECRETS = {"token": TOKEN, "proxy password": PROXY_PASSWORD, "URI password": URI_PASSWORD,
           "AWS key id": AWS_KEY_ID, "AWS secret key": AWS_SECRET}
assert len(TOKEN) == 32 and TOKEN.isalnum()

# The agent programs the cases install (names the agent knows).
AGENTS = ("ks-os-metrics", "ks-aggregator", "ks-mysql-metrics")


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


# A wait of the suite is for what the programs do, and a busy machine (a 2-core one running other
# tests beside) gives them the processor late: a wait of so many seconds is measured in the time
# the watched programs could run, its end moved on by the time their threads spent ready to run
# but waiting for a processor (the run-queue delay of /proc/PID/task/TID/schedstat) while it
# lasted, and by the time the disk held up a synced write (DiskProbe), up to STARVED_BOUND times
# its length. On a machine with processors and a disk to spare those delays are next to nothing,
# and every wait is as long as it says. The watched programs are those of the calling thread's
# Run (the fault matrix runs its cases at once, a thread each), else those watched from any thread
# that has no Run (a test of one program, started from a thread of its own).
STARVED_BOUND = 4
_watched = threading.local()
_watched_anywhere = []


def _watched_pids():
    return getattr(_watched, "pids", _watched_anywhere)


def watch(pid):
    """Counts the process's wait for a processor into the waits (see STARVED_BOUND)."""
    _watched_pids().append(pid)


def run_delay(pid):
    """The seconds that the live threads of the process have waited, ready to run, for a
    processor (0 once it has ended)."""
    total = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


class Starved:
    """How long the watched processes of the calling thread have waited for a processor since this
    was made: the most that any one of them waited (a thread that ended takes its count along, so
    each process's count is the most seen)."""

    def __init__(self):
        self.base = {pid: run_delay(pid) for pid in _watched_pids()}
        self.most = dict(self.base)

    def seconds(self):
        for pid in list(_watched_pids()):
            self.most[pid] = max(self.most.get(pid, 0.0), run_delay(pid))
        return max([self.most[pid] - self.base.get(pid, 0.0) for pid in self.most] + [0.0])


class DiskProbe:
    """Times a synced write of one block every PERIOD on the file system of a folder, on a thread of
    its own: the programs sync what an update writes (its record, every executable it installs, a
    download), and on a disk that other programs keep busy one sync may take seconds. What the
    probe's syncs took beyond FAST counts as time the programs could not go on, as the run-queue
    delay does (see STARVED_BOUND). One probe per file system, started by the first Run there."""

    PERIOD = 0.5
    FAST = 0.05
    _probes = {}
    _lock = threading.Lock()

    def __init__(self, folder):
        self.path = os.path.join(folder, ".ks-disk-probe-%d" % os.getpid())
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.unlink(self.path)  # written and synced all the same, and nothing is left behind
        self.done = collections.deque()  # (start, seconds) of each sync
        self.since = None  # the start of the sync under way
        self.mu = threading.Lock()
        threading.Thread(target=self.loop, daemon=True).start()

    @classmethod
    def start(cls, folder):
        dev = os.stat(folder).st_dev
        with cls._lock:
            if dev not in cls._probes:
                cls._probes[dev] = cls(folder)

    @classmethod
    def stalled(cls, since):
        """The most seconds that a probe's syncs have taken beyond FAST since then."""
        with cls._lock:
            probes = list(cls._probes.values())
        return max([p.stalled_since(since) for p in probes] + [0.0])

    def loop(self):
        block = b"\0" * 4096
        while True:
            with self.mu:
                self.since = time.monotonic()
            try:
                os.pwrite(self.fd, block, 0)
                os.fdatasync(self.fd)
            except OSError:
                return
            now = time.monotonic()
            with self.mu:
                self.done.append((self.since, now - self.since))
                self.since = None
                while self.done and self.done[0][0] < now - 3600:
                    self.done.popleft()
            time.sleep(self.PERIOD)

    def stalled_since(self, since):
        # Of each sync, what lay beyond FAST and after since (the one under way too).
        with self.mu:
            spans = [(at, at + took) for at, took in self.done if at + took > since]
            if self.since is not None:
                spans.append((self.since, time.monotonic()))
        return sum(max(0.0, end - max(at + self.FAST, since)) for at, end in spans)


def within(seconds, pred, step=0.05):
    """Whether pred() holds before the time is up (polled); the time as the watched programs had
    it (see STARVED_BOUND and DiskProbe)."""
    start = time.monotonic()
    starved = Starved()
    end = start + seconds
    while True:
        if pred():
            return True
        now = time.monotonic()
        if now >= end:
            end = start + min(seconds + starved.seconds() + DiskProbe.stalled(start), seconds * STARVED_BOUND)
            if now >= end:
                return bool(pred())
        time.sleep(step)


def stat_of(pid):
    """(state, parent, start time) of /proc/PID/stat, the start time its field 22 (clock ticks after
    the boot); None when it cannot be read."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def process_start(pid):
    """When the live process of that id started (stat_of's start time); None when no process of
    that id lives: none, a zombie, or a thread of another process (a thread's id has a /proc/ID of
    its own, reachable though /proc does not list it)."""
    st = stat_of(pid)
    if st is None or st[0] in ("Z", "X"):
        return None
    try:
        with open("/proc/%d/status" % pid) as f:
            tgid = next(int(l.split()[1]) for l in f if l.startswith("Tgid:"))
    except (OSError, StopIteration, IndexError, ValueError):
        return None
    # Read again: the one of the first read, not a later owner of the id.
    again = stat_of(pid)
    return st[2] if tgid == pid and again and again[2] == st[2] else None


def alive(pid, since=()):
    """Whether a process of that id lives (process_start), and when start times are given, one
    that started at one of them: a process that took the id of one that ended is not it."""
    start = process_start(pid)
    return start is not None and (not since or start in since)


class Report:
    """The fake agents' report (see tests/fake-agent), read on from where it was left as it grows:
    each start (pid, program name), when each pid named started (an agent's since line, a child's
    on its fork line), the children left running and the agents about to exit."""

    def __init__(self, path):
        self.path = path
        self.offset, self.rest = 0, b""
        self.starts = []    # (pid, program name, start time or None) in order
        self.since = {}     # pid -> the start times of the processes of that pid it names
        self.forks = []     # (agent pid, child pid)
        self.exits = set()  # pids
        self.pending = None  # [pid, start time] of a start whose first argument is still to come
        self.lock = threading.Lock()

    def update(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except OSError:
                return self
            self.offset += len(data)
            lines = (self.rest + data).split(b"\n")
            self.rest = lines.pop()  # a record still being written
            for line in lines:
                self.take(line.decode("utf-8", "replace"))
        return self

    def take(self, line):
        key, _, value = line.partition(" ")
        try:
            if key == "start":
                self.pending = [int(value), None]
            elif key == "since" and self.pending:
                self.pending[1] = int(value)
                self.since.setdefault(self.pending[0], set()).add(int(value))
            elif key == "arg" and self.pending:
                pid, since = self.pending
                self.starts.append((pid, re.split(r"[/\\]", value)[-1].rsplit(".exe", 1)[0], since))
                self.pending = None
            elif key == "fork":
                f = value.split()
                self.forks.append((int(f[0]), int(f[1])))
                if len(f) > 2:
                    self.since.setdefault(int(f[1]), set()).add(int(f[2]))
            elif key == "exit":
                self.exits.add(int(value.split()[0]))
        except (ValueError, IndexError):
            pass


def make_cert(directory):
    """A self-signed P-256 certificate for 127.0.0.1 that every simulated API of a run serves (so
    that one restarted on the same port is trusted as before); (cert, key)."""
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=fault suite CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,digitalSignature,keyCertSign",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def without_credentials(text):
    """A request body with every "credentials" member taken out of its JSON (a discovered
    database host is registered with its credentials: their proper place)."""
    def strip(v):
        if isinstance(v, dict):
            return {k: strip(x) for k, x in v.items() if k != "credentials"}
        if isinstance(v, list):
            return [strip(x) for x in v]
        return v
    try:
        return json.dumps(strip(json.loads(text)))
    except ValueError:
        return text


# The status of a test run that skipped some of what it was asked for and failed nothing, which
# ctest shows as skipped (KS_SKIP_STATUS of cmake/ks.cmake, the entries' SKIP_RETURN_CODE).
SKIPPED_STATUS = 77


def unittest_main(argv=None):
    """Runs the calling script's unittest cases as unittest.main does, and ends the process: 1 when
    one failed, else SKIPPED_STATUS when one was skipped, else 0."""
    result = unittest.main(argv=argv, exit=False).result
    sys.exit(1 if not result.wasSuccessful() else SKIPPED_STATUS if result.skipped else 0)


def under_wine(exe):
    """Whether the executable is a Windows one, run under Wine."""
    return exe.endswith(".exe")


def command(exe):
    """The command line that runs the executable."""
    return [WINE_RUN, exe] if under_wine(exe) else [exe]


# Where a case's folders go under Wine: not in /tmp, since the program judges every directory above
# its own as Windows shows it, and Wine shows the sticky /tmp as a folder that everyone may change.
# Wine shows root's /run as the running user's alone.
WINE_SCRATCH = "/run"


def windows_path(path):
    """The path as a Windows program under Wine names it (the Z: drive is the root)."""
    return "Z:" + path.replace("/", "\\")


_drivers = {}


def discovery_off(exe, keep=()):
    """The options that turn off every discovery driver of the executable (those its
    -all-known-drivers lists) but the kept ones: a run must not look at the database servers that
    the machine it runs on happens to have."""
    if exe not in _drivers:
        out = subprocess.run(command(exe) + ["-all-known-drivers"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120, check=True)
        _drivers[exe] = out.stdout.decode().split()
        assert _drivers[exe], "%s -all-known-drivers listed no driver" % exe
    return ["-use-drv-%s=false" % d for d in _drivers[exe] if d not in keep]


class Sim:
    """One simulated API on 127.0.0.1 (a child process) and its control interface."""

    def __init__(self, cert, key, port=0, extra=()):
        self.cert, self.key = cert, key
        self.extra = list(extra)  # the simulated API's further arguments
        self.tls = ssl.create_default_context(cafile=cert)
        self.proc = None
        # A free port can be taken by another program before the simulated API binds it: a port
        # of our own choice is chosen again then (a later start keeps the port it has).
        for attempt in range(5):
            self.port = port or free_port()
            try:
                self.start()
                return
            except RuntimeError:
                if port or attempt == 4:
                    raise

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, SIM_API, "--port", str(self.port), "--token", TOKEN, "--cert", self.cert,
             "--key", self.key] + self.extra, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        watch(self.proc.pid)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("sim-api ended with %s before serving" % self.proc.wait())
        self.base = json.loads(line)["base"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        if self.proc:
            self.proc.stdout.close()

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("https://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        with urllib.request.urlopen(req, context=self.tls, timeout=60) as r:
            text = r.read()
        return json.loads(text) if text else None

    def script(self, key, **answer):
        self.call("POST", "/_sim/script", dict(answer, key=key))

    def clear(self, key):
        self.call("POST", "/_sim/script", {"key": key, "clear": True})

    def requests(self):
        return self.call("GET", "/_sim/requests")

    def state(self):
        return self.call("GET", "/_sim/state")

    def seed(self, sections):
        return self.call("POST", "/_sim/state", sections)

    def deactivated(self, on):
        self.call("POST", "/_sim/deactivated", {"on": on})


class Proxy:
    """An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests for clients presenting its
    Basic credentials (407 otherwise); any other request answers 502. While `answers` holds
    answers (bytes), each authorised request takes the first of them instead, the last one staying;
    close_tunnels() ends the tunnels open now (their clients connect again)."""

    def __init__(self, user=PROXY_USER, password=PROXY_PASSWORD):
        self.answers = []
        self.tunnels = set()
        self.lock = threading.Lock()
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.uri = "http://%s:%s@127.0.0.1:%d/" % (user, password, self.port)
        self.refused = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        upstream = None
        try:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            verb, target = lines[0].split(" ")[:2]
            fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
            if fields.get("proxy-authorization") != self.auth:
                self.refused += 1
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with self.lock:
                answer = (self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]) if self.answers else None
            if answer is not None:
                conn.sendall(answer)
                return
            host, _, port = target.rpartition(":")
            if verb != "CONNECT" or host not in ("127.0.0.1", "localhost"):
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with self.lock:
                self.tunnels.add(conn)
            conn.settimeout(None)
            upstream.settimeout(None)
            pair = {conn: upstream, upstream: conn}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 300)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except (OSError, ValueError, IndexError):
            pass
        finally:
            with self.lock:
                self.tunnels.discard(conn)
            conn.close()
            if upstream:
                upstream.close()

    def close_tunnels(self):
        with self.lock:
            for conn in self.tunnels:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.sock.close()


class PidsGroup:
    """A control group of its own under the pids controller (cgroup v2 where the controller is
    there, else its v1 hierarchy), whose limit counts every thread and process in it. make() gives
    None and the reason where none can be made (no such controller, no right to make a group)."""

    def __init__(self, path):
        self.path = path

    @staticmethod
    def make(name):
        found = []
        try:
            with open("/proc/self/mounts") as f:
                mounts = [l.split() for l in f]
        except OSError as e:
            return None, "cannot read the mounts: %s" % e
        for m in mounts:
            where, kind, opts = m[1], m[2], m[3].split(",")
            if kind == "cgroup2" and "pids" in read(os.path.join(where, "cgroup.controllers")).split():
                found.append((where, True))
            elif kind == "cgroup" and "pids" in opts:
                found.append((where, False))
        if not found:
            return None, "no pids controller is mounted"
        reasons = []
        for where, v2 in found:
            path = os.path.join(where, name)
            try:
                if v2 and "pids" not in read(os.path.join(where, "cgroup.subtree_control")).split():
                    with open(os.path.join(where, "cgroup.subtree_control"), "w") as f:
                        f.write("+pids")
                os.mkdir(path)
            except OSError as e:
                reasons.append("%s: %s" % (path, e.strerror))
                continue
            if os.path.exists(os.path.join(path, "pids.max")):
                return PidsGroup(path), None
            os.rmdir(path)
            reasons.append("%s has no pids.max" % path)
        return None, "no pids group could be made (%s)" % "; ".join(reasons)

    def enter(self):
        """Moves the calling process in (before its exec)."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def limit(self, n):
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(n))

    def current(self):
        return int(read(os.path.join(self.path, "pids.current")) or 0)

    def remove(self):
        """Kills what is left in it and removes it."""
        self.limit("max")
        for _ in range(100):
            for pid in read(os.path.join(self.path, "cgroup.procs")).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class Run:
    """One case's world: its directory, its simulated API, the releases it serves, the agent
    list, the agent's processes and the fake agents they started.

    Under Wine the program is given Windows paths and no certificate check (the simulated API's
    CA is in no store of the prefix), and only an interrupt stops it cleanly: Wine makes a
    console event of it, while a terminate signal ends a Windows program outright."""

    def __init__(self, exe, fake, cert, key, proxy, name):
        self.exe, self.fake, self.proxy, self.name = exe, fake, proxy, name
        self.wine = under_wine(exe)
        self.stop_signals = (signal.SIGINT,) if self.wine else (signal.SIGTERM, signal.SIGINT)
        self.dir = tempfile.mkdtemp(prefix="ks-fault-%s-" % name, dir=WINE_SCRATCH if self.wine else None)
        DiskProbe.start(os.path.dirname(self.dir))
        for d in ("bin", "dl", "lock", "run", "log", "rel"):
            os.makedirs(os.path.join(self.dir, d))
        with open(fake, "rb") as f:  # before the sim starts: a wrong path leaves no sim behind
            self.fake_bytes = f.read()
        _watched.pids = []  # the waits of this thread are for this run's programs from here on
        self.sim = Sim(cert, key)
        self.cert = cert
        self.self_sum = None
        self.sums = {}          # program -> every checksum of its releases served
        self.procs = []         # every agent process started
        self.report = Report(self.path("report"))
        self.mounts = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def arg_path(self, *parts):
        """A path of this run as the program is given it."""
        path = self.path(*parts)
        return windows_path(path) if self.wine else path

    # --- releases and the agent list ------------------------------------------------------------

    def release(self, name, tag, fault=None, pad=0, **answer):
        """A release of the fake agent (its bytes, pad zero bytes and a tag: an ELF file ignores
        its tail) served at /cdn/<name>/<tag>, spoiled as fault says; its checksum."""
        data = self.fake_bytes + b"\0" * pad + ("\nrelease %s %s\n" % (name, tag)).encode()
        path = self.path("rel", "%s-%s" % (name, tag))
        with open(path, "wb") as f:
            f.write(data)
        script = dict(answer, file=path)
        if fault:
            script["fault"] = fault
        self.sim.script("GET /cdn/%s/%s" % (name, tag), **script)
        total = hashlib.md5(data).hexdigest()
        self.sums.setdefault(name, set()).add(total)
        return total

    def entries(self, agents):
        if self.self_sum is None:
            self.self_sum = md5(self.exe)
        data = [{"agent": "ks-steward", "targetHost": 1, "version": "1.7.919", "checksum": self.self_sum,
                 "cdnPath": "ks-steward/self", "running": True, "isSupervisor": True}]
        for a in agents:
            if isinstance(a, dict):
                data.append(a)
            else:
                name, tag, total = a
                data.append({"agent": name, "targetHost": 1, "version": "1.0.%s" % tag, "checksum": total,
                             "cdnPath": "%s/%s" % (name, tag), "running": True})
        return data

    def list(self, agents, **answer):
        """The agent list of the next polls: the supervisor at its running release, then agents
        ((name, tag, checksum) or a raw entry)."""
        if not answer:
            answer = {"body": {"data": self.entries(agents)}, "headers": {"Content-Type": "application/json"}}
        self.sim.script("GET /hosts/1/agents", **answer)

    # --- the agent's executable -----------------------------------------------------------------

    def args(self, extra=()):
        return command(self.exe) + [
                "-api-token=" + TOKEN, "-api-uri=" + self.sim.base,
                "-cdn-uri=https://127.0.0.1:%d/cdn/" % self.sim.port,
                "-agent-install-dir=" + self.arg_path("bin"), "-download-dir=" + self.arg_path("dl"),
                "-lock-dir=" + self.arg_path("lock"), "-pid-dir=" + self.arg_path("run"),
                "-log-dir=" + self.arg_path("log"),
                "-config-poll-interval=1s", "-config-poll-interval-hold=1s", "-lock-poll-interval=100",
                "-checkin-interval=2s", "-log-type=stderr", "-proxy-uri=" + self.proxy.uri,
                "-drv-manual-host-uri=mysql://root:%s@127.0.0.1:1/db" % URI_PASSWORD] + \
            (["-skip-certs"] if self.wine else []) + discovery_off(self.exe, keep=("manual",)) + list(extra)

    def start(self, extra=(), args=None, nofile=None, env=None, group=None):
        """Starts the executable; nofile: its (soft, hard) open-file limit; env: variables added;
        group: a PidsGroup it starts in (its threads and every process it starts count there).

        A limit the run exhausts does not suit the ASan+UBSan build: its check of an object's
        dynamic type (at a member call or a cast, for a pair of types it has not met yet) reads
        the vtable through a pipe of its own, and while no descriptor is free it takes a sound
        object for one with an "invalid vptr" and ends the process with status 1."""
        env = dict(os.environ, SSL_CERT_FILE=self.cert, AWS_ACCESS_KEY_ID=AWS_KEY_ID,
                   AWS_SECRET_ACCESS_KEY=AWS_SECRET, KS_FAKE_AGENT_REPORT=self.arg_path("report"),
                   KS_FAKE_AGENT_CONTROL=self.arg_path("control"), **(env or {}))
        n = len(self.procs)
        err = open(self.path("err.%d" % n), "wb")
        def before_exec():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
            if group:
                group.enter()
        p = subprocess.Popen(args or self.args(extra), stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env,
                             preexec_fn=before_exec if nofile or group else None)
        err.close()
        watch(p.pid)
        p.log = self.path("err.%d" % n)
        self.procs.append(p)
        return p

    @property
    def proc(self):
        return self.procs[-1]

    def err(self, p=None):
        return read((p or self.proc).log)

    def logs(self):
        return "".join(read(p.log) for p in self.procs)

    def last_lines(self, n=20):
        """The last lines of the latest program's output, for a failed wait's message."""
        return "\n".join(self.err().splitlines()[-n:]) if self.procs else ""

    def count(self, text, p=None):
        return self.err(p).count(text)

    def wait_for(self, text, n=1, seconds=45, p=None):
        return within(seconds, lambda: self.count(text, p) >= n)

    def status(self, seconds=30, p=None):
        """The exit status (a negative signal number for a kill), None while it still runs (the
        seconds as within measures them)."""
        p = p or self.proc
        within(seconds, lambda: p.poll() is not None)
        return p.poll()

    def stop(self, sig=None, seconds=30, p=None):
        """Sends the stop signal (by default the first of stop_signals); the exit status as
        status gives it."""
        (p or self.proc).send_signal(sig or self.stop_signals[0])
        return self.status(seconds, p)

    def wine_teardown_fault(self, status):
        """Whether status is Wine's own fault as it takes the process down after the program's last
        line ("has finished"): a fault of the program itself would end it with the Windows
        exception code instead."""
        return self.wine and status == -signal.SIGSEGV and "has finished" in self.err()

    # --- the fake agents --------------------------------------------------------------------------

    def control(self, text, program=None):
        """Rewrites the fake agents' control file (of one program when named)."""
        path = self.path("control" + ("." + program + ".exe" if program else ""))
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def starts(self):
        """The fake agents' starts in order: (pid, program name)."""
        return [(pid, name) for pid, name, _ in self.report.update().starts]

    def forked(self):
        return [child for _, child in self.forks()]

    def forks(self):
        """The children the fake agents left running: (agent pid, child pid)."""
        return list(self.report.update().forks)

    def exited(self):
        """The fake agents that said they are about to exit: their pids."""
        return set(self.report.update().exits)

    def alive(self, pid):
        """Whether the fake agent (or the child it left) of that pid still runs: a process of that
        id, not another process's thread, started when the report (or, under Wine, running) saw
        it start; a pid the run knows no start of, as any live process of that id."""
        with self.report.lock:
            since = set(self.report.since.get(pid, ()))
        return alive(pid, since)

    def running(self):
        """The live fake agents: program name -> set of pids, each pid a process started when the
        report says its agent started, so that a pid the system gave to another process (or to a
        thread of one) since is none of them. Under Wine the report's pids are Windows ones: the
        agents are the processes that run a program of the install directory, by their Linux pids,
        each known by its start from then on."""
        out = {}
        if self.wine:
            prefix = windows_path(self.path("bin")).encode() + b"\\"
            for pid, argv0 in self.processes():
                start = process_start(pid)
                if argv0.startswith(prefix) and start is not None:
                    with self.report.lock:
                        self.report.since.setdefault(pid, set()).add(start)
                    out.setdefault(argv0[len(prefix):].decode(errors="replace").rsplit(".exe", 1)[0], set()).add(pid)
            return out
        for pid, name, since in list(self.report.update().starts):
            if alive(pid, () if since is None else (since,)):
                out.setdefault(name, set()).add(pid)
        return out

    def runs(self, names, seconds=60):
        """Whether exactly one process of each named program runs before the time is up."""
        return within(seconds, lambda: {k: len(v) for k, v in self.running().items()} == {n: 1 for n in names})

    def installed(self, name):
        """The installed file's MD5, None when there is none (an install may move it away
        between any two looks)."""
        try:
            return md5(self.path("bin", name + ".exe"))
        except FileNotFoundError:
            return None

    # --- checks every case ends with ------------------------------------------------------------

    def half_installed(self):
        """The installed programs whose file is none of the releases served for them."""
        bad = []
        for f in sorted(os.listdir(self.path("bin"))):
            if f.endswith(".exe"):
                name = f[:-4]
                have = self.installed(name)
                if have is not None and have not in self.sums.get(name, set()):
                    bad.append(f)
        return bad

    def leaked_secrets(self):
        """Where a secret showed: in a log line, or in an API request beyond its proper place."""
        found = []
        texts = [("log", self.logs())] + [("log file " + f, read(self.path("log", f)))
                                          for f in os.listdir(self.path("log"))]
        try:
            for r in self.sim.requests():
                where = "%s %s" % (r["method"], r["path"])
                own = r["method"] == "PUT" and r["path"].endswith("/credentials")
                texts.append((where, r["path"] + "?" + r["query"]))
                if not own:
                    texts.append((where + " body", without_credentials(r["inflated"])))
                texts.append((where + " headers", json.dumps([h for h in r["headers"] if h[0].lower() != "authorization"])))
        except OSError:
            pass  # a case that ended with the API down checked its requests before
        for what, secret in SECRETS.items():
            for where, text in texts:
                if secret in text:
                    found.append("%s in %s" % (what, where))
        return sorted(set(found))

    # --- mounts ---------------------------------------------------------------------------------

    def mount(self, *args):
        r = subprocess.run(["mount"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            return r.stderr.decode(errors="replace").strip() or "mount failed"
        if args[-1] not in self.mounts:
            self.mounts.append(args[-1])
        return None

    @staticmethod
    def processes():
        """Every live process: (pid, its first argument)."""
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv0 = f.read().split(b"\0", 1)[0]
            except OSError:
                continue
            if alive(int(entry)):
                out.append((int(entry), argv0))
        return out

    def kill_own(self, pid):
        """Kills a fake agent of this run (or a child it left): only a live process whose command
        line names this run's directory (under Wine in either form), so that a reused pid is never
        hit."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                line = f.read()
                if self.dir.encode() not in line and windows_path(self.dir).encode() not in line:
                    return
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        # A fake agent spawned just before its supervisor's kill may not be in the report yet:
        # every process running from this run's directory goes too.
        mine = set(pid for pid, _ in self.starts()) | set(self.forked())
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                mine.add(int(entry))
        for pid in mine:
            self.kill_own(pid)
        self.sim.stop()
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def lone_run(exe, fake, name):
    """A Run of its own, for a benchmark: its certificate, proxy and folders made here, and all of
    it (the program and its agents too) ended and removed when the block ends."""
    work = tempfile.mkdtemp(prefix="ks-%s-" % name)
    cert, key = make_cert(work)
    proxy = Proxy()
    run = Run(os.path.abspath(exe), os.path.abspath(fake), cert, key, proxy, name)
    try:
        yield run
    finally:
        run.close()
        proxy.stop()
        shutil.rmtree(work, ignore_errors=True)
