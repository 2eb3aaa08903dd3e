#!/usr/bin/env python3
"""The Windows executable under Wine against tools/sim-api (HTTPS on Linux loopback): start-up
through the self-test, and the self-delete of this machine's host.

    wine_exe_test.py <ks-steward.exe>
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SERVER = os.path.join(ROOT, "tools", "sim-api", "sim_api.py")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
TOKEN = "0123456789abcdefABCDEF0123456789"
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

    def run_exe(self, *args):
        r = subprocess.run([WINE_RUN, EXE, "-api-uri=" + self.base, "-api-token=" + TOKEN, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        return r.returncode, r.stderr.decode(errors="replace").replace("\r\n", "\n")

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


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
