#!/usr/bin/env python3
"""The Windows executable under Wine against tools/sim-api (HTTPS on Linux loopback): start-up
through the self-test, the self-delete of this machine's host, the release the system reports
to the executable (its manifest) with its resources, and the profiles the long-lived program
uploads, as `go tool pprof` reads them.

    wine_exe_test.py <ks-steward.exe>
"""

import base64
import http.client
import json
import os
import re
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SERVER = os.path.join(ROOT, "tools", "sim-api", "sim_api.py")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "faults"))
import harness  # noqa: E402  (its unittest_main)
TOKEN = "0123456789abcdefABCDEF0123456789"
# Where the program's folders go: not in /tmp, since the program judges every directory above its
# own as Windows shows it, and Wine shows the sticky /tmp as a folder that everyone may change.
# Wine shows root's /run as the running user's alone.
SCRATCH = "/run"
EXE = None


class WindowsExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, SERVER, "--token", TOKEN], stdout=subprocess.PIPE)
        line = cls.proc.stdout.readline()
        if not line:
            raise RuntimeError("sim-api exited with %s before serving" % cls.proc.wait())
        info = json.loads(line)
        cls.port, cls.base = info["port"], info["base"]
        cls.tls = ssl.create_default_context(cafile=info["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=60)
        cls.proc.stdout.close()

    def setUp(self):
        self.assertEqual(self.call("POST", "/_sim/reset")[0], 200)
        self.assertEqual(self.call("POST", "/_sim/tokens", {"tokens": [TOKEN]})[0], 200)

    def call(self, method, path, body=None, token=False):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + TOKEN
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def requests(self):
        return json.loads(self.call("GET", "/_sim/requests")[1])

    def run_exe(self, *args, exe=None):
        r = subprocess.run([WINE_RUN, exe or EXE, "-api-uri=" + self.base, "-api-token=" + TOKEN, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        return r.returncode, r.stderr.decode(errors="replace").replace("\r\n", "\n")

    def test_resources(self):
        # The manifest (elevation, the releases up to 10) and the version information are in the
        # executable's resource section.
        rsrc = pe_section(EXE, b".rsrc")
        self.assertIsNotNone(rsrc, "no .rsrc section")
        for text in [b'name="ks-steward"', b'version="1.0.0.0"', b'processorArchitecture="amd64"',
                     b'level="requireAdministrator" uiAccess="false"',
                     b"{e2011457-1546-43c5-a5fe-008deee3d3f0}", b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                     b"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", b"{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                     b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                     "ProductVersion\0".encode("utf-16-le"), "ks-steward.exe".encode("utf-16-le")]:
            self.assertIn(text, rsrc)

    def test_release_is_the_systems(self):
        # A copy of its own, which the prefix reports as Windows 10 (the prefix's setting for
        # that file name alone): without a manifest the system would report 6.2.9200.
        tmp = tempfile.mkdtemp(prefix="ks-release-")
        name = "ks-steward-%d.exe" % os.getpid()
        key = "HKCU\\Software\\Wine\\AppDefaults\\" + name
        try:
            shutil.copy(EXE, os.path.join(tmp, name))
            wine_reg("add", key, "/v", "Version", "/t", "REG_SZ", "/d", "win10", "/f")
            status, err = self.run_exe("-self-delete", "-skip-certs", exe=os.path.join(tmp, name))
            self.assertEqual(status, 1, err)
            found = re.search(r"self delete found hostinfo: \{OS:windows Architecture:amd64 Version:(\S+) ", err)
            self.assertIsNotNone(found, err)
            self.assertRegex(found.group(1), r"^10\.0\.[0-9]+$")
        finally:
            wine_reg("delete", key, "/f")
            shutil.rmtree(tmp, ignore_errors=True)

    def test_self_test(self):
        # The sim's CA is in no root store: the check fails against the system's roots and the
        # built-in bundle alike, and passes with certificate checks off.
        for args, status, line in [
                (["-skip-certs"], 0, "all checks passed\n"),
                ([], 7, "unable to reach API (plain): "),
                (["-override-os-certs"], 7, "unable to reach API (plain): "),
        ]:
            with self.subTest(args=args):
                got, err = self.run_exe("-self-test", *args)
                self.assertEqual(got, status, err)
                self.assertIn(line, err)
                if status:
                    self.assertIn("certificate", err)
        paths = [r["method"] + " " + r["path"] for r in self.requests()]
        self.assertIn("HEAD /ping", paths)
        self.assertIn("GET /installtokens", paths)

    def test_profiles_name_the_programs_functions(self):
        # The long-lived program profiles itself and uploads the profile at the end of the
        # interval; pprof names the program's own functions in it.
        if shutil.which("go") is None:
            self.skipTest("go is not installed: go tool pprof not run")
        for kind, index in [("heap", "alloc_space"), ("cpu", "cpu")]:
            with self.subTest(kind=kind):
                self.setUp()
                tmp = tempfile.mkdtemp(prefix="ks-profile-", dir=SCRATCH)
                try:
                    profile = self.uploaded_profile(tmp, kind)
                    path = os.path.join(tmp, kind + ".pb.gz")
                    with open(path, "wb") as f:
                        f.write(profile)
                    env = dict(os.environ, HOME=tmp, GOCACHE=os.path.join(tmp, "gocache"), PPROF_TMPDIR=tmp)
                    top = subprocess.run(["go", "tool", "pprof", "-top", "-sample_index=" + index, path],
                                         capture_output=True, text=True, timeout=300, env=env)
                    self.assertEqual(top.returncode, 0, top.stderr)
                    self.assertIn("Type: " + index, top.stdout)
                    if kind == "heap" or "Total samples = 0" not in top.stdout:
                        self.assertRegex(top.stdout, r"\bks::[a-z]", top.stdout)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)

    def uploaded_profile(self, tmp, kind):
        """The first profile of that kind that the program uploads, run with its folders in tmp."""
        dirs = {}
        for name in ["bin", "download", "lock", "run", "log"]:
            dirs[name] = windows(os.path.join(tmp, name))
            os.mkdir(os.path.join(tmp, name))
        proc = subprocess.Popen(
            [WINE_RUN, EXE, "-api-uri=" + self.base, "-api-token=" + TOKEN, "-skip-certs", "-hostname=ks-wine-profile",
             "-agent-install-dir=" + dirs["bin"], "-download-dir=" + dirs["download"], "-lock-dir=" + dirs["lock"],
             "-pid-dir=" + dirs["run"], "-log-dir=" + dirs["log"], "-log-type=file", "-profiling=%s/5s" % kind],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                self.assertIsNone(proc.poll(), "the program ended with %s" % proc.returncode)
                profiles = json.loads(self.call("GET", "/_sim/state")[1]).get("profiles", {})
                for key, value in profiles.items():
                    if key.endswith("/ks-steward/" + kind) and value:
                        return base64.b64decode(value)
                time.sleep(1)
            self.fail("no %s profile uploaded" % kind)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def test_nothing_is_made_below_a_parent_others_may_change(self):
        # Wine shows a folder's access list from its Unix mode: everyone may change a 0777 one.
        # Every directory above the program's own is judged before anything is made below it.
        tmp = tempfile.mkdtemp(prefix="ks-parent-", dir=SCRATCH)
        try:
            good, bad = os.path.join(tmp, "good"), os.path.join(tmp, "open")
            os.mkdir(good)
            os.mkdir(bad)
            os.chmod(bad, 0o777)
            refusal = "unable to create directory: directory %s is writable by others (S-1-1-0)" % windows(bad)
            for name, log_only, status, line in [
                    ("every folder", False, 5, "error opening lock file: " + refusal + "\n"),
                    ("the log folder", True, 6, refusal + "\n"),
            ]:
                with self.subTest(name):
                    parent = {d: bad if not log_only or d == "log" else good
                              for d in ["bin", "download", "lock", "run", "log"]}
                    got, err = self.run_exe(
                        "-hostname=ks-wine-parent", "-log-type=file",
                        *["-%s=%s" % (option, windows(os.path.join(parent[d], d))) for option, d in [
                            ("agent-install-dir", "bin"), ("download-dir", "download"), ("lock-dir", "lock"),
                            ("pid-dir", "run"), ("log-dir", "log")]])
                    self.assertEqual(got, status, err)
                    self.assertIn(line, err)
                    self.assertEqual(os.listdir(bad), [], "nothing made in it")
                    if log_only:
                        self.assertEqual(sorted(os.listdir(good)), ["bin", "download", "lock", "run"])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_self_delete(self):
        # Before the host exists: the look-up finds nothing. Its query names this machine.
        status, err = self.run_exe("-self-delete", "-skip-certs")
        self.assertEqual(status, 1, err)
        self.assertIn("failed to look up host during self delete:", err)
        lookups = [r for r in self.requests() if r["method"] == "GET" and r["path"] == "/hosts"]
        self.assertTrue(lookups)
        fields = dict(urllib.parse.parse_qsl(lookups[-1]["query"]))
        self.assertIn("uuid", fields)

        host = dict(fields, type="os", os="windows", arch="amd64", name="wine")
        status, body = self.call("POST", "/api/v2/hosts", host, token=True)
        self.assertEqual(status, 200, body)
        host_id = json.loads(body)["id"]

        status, err = self.run_exe("-self-delete", "-skip-certs")
        self.assertEqual(status, 0, err)
        self.assertIn("starting self delete\n", err)
        self.assertIn("osHost: {ID:%d " % host_id, err)
        self.assertTrue(err.endswith("successfully deleted\n"), err)
        last = self.requests()[-1]
        self.assertEqual(last["method"] + " " + last["path"], "DELETE /hosts/%d" % host_id)


def windows(path):
    """The path as the program under Wine names it (the Z: drive is the root)."""
    return "Z:" + path.replace("/", "\\")


def wine_reg(*args):
    subprocess.run([WINE_RUN, "reg", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=300, check=True)


def pe_section(path, name):
    """The raw bytes of the PE file's section of that name, None when it has none."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    for i in range(count):
        entry = table + 40 * i
        size, offset = struct.unpack_from("<II", data, entry + 16)
        if data[entry:entry + 8].rstrip(b"\0") == name:
            return data[offset:offset + size]
    return None


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    harness.unittest_main()
