#!/usr/bin/env python3
"""End-to-end test of tools/sim-api: starts the server, talks to it over TLS with its CA."""

import base64
import gzip
import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sim-api",
                      "sim_api.py")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import harness  # noqa: E402  (its unittest_main)
TOKEN = {"Authorization": "Bearer SimApiTestToken00000000000000000"}


class SimAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Files that /_sim/release may publish: one with a release slot, one without.
        cls.files = tempfile.mkdtemp(prefix="sim-api-files-")
        with open(os.path.join(cls.files, "slotted"), "wb") as f:
            f.write(b"head" + b"KS-DEMO-RELEASE:" + b"unstamped".ljust(64, b"\0") + b"tail")
        with open(os.path.join(cls.files, "plain"), "wb") as f:
            f.write(b"plain bytes")
        cls.proc = subprocess.Popen([sys.executable, SERVER, "--files", cls.files],
                                    stdout=subprocess.PIPE)
        line = cls.proc.stdout.readline()
        if not line:
            raise RuntimeError("sim-api exited with %s before serving" % cls.proc.wait())
        info = json.loads(line)
        cls.port = info["port"]
        cls.tls = ssl.create_default_context(cafile=info["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=60)
        cls.proc.stdout.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.call("POST", "/_sim/reset")[0], 200)

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def test_bearer_token(self):
        for headers, want in [({}, 401),
                              ({"Authorization": "Bearer wrong"}, 401),
                              ({"Authorization": "SimApiTestToken00000000000000000"}, 401),
                              (TOKEN, 200)]:
            with self.subTest(headers=headers):
                self.assertEqual(self.call("GET", "/api/v2/hosts", headers=headers)[0], want)
        # The plain ping needs no token; the authenticated one does.
        self.assertEqual(self.call("HEAD", "/api/v2/ping")[0], 200)
        self.assertEqual(self.call("HEAD", "/api/v2/ping?auth=1")[0], 401)
        # The token is asked before the path is looked at: a path the API lacks answers 401
        # without one, 404 with one; outside /api/v2 alike.
        for path in ["/api/v2/nothing/here", "/elsewhere", "/api/v2/hosts/7/agents"]:
            with self.subTest(path=path):
                self.assertEqual(self.call("GET", path)[:3:2], (401, b'{"error":"unauthorized"}'))
                self.assertEqual(self.call("GET", path, headers=TOKEN)[0], 404)

    def test_agent_list_with_expires(self):
        json_body = dict(TOKEN, **{"Content-Type": "application/json"})
        self.assertEqual(self.call("POST", "/api/v2/hosts", b'{"uuid":"u-1"}', json_body)[0], 200)
        agents = [{"agent": "ks-steward", "targetHost": 1, "running": True}]
        self.assertEqual(self.call("PUT", "/api/v2/hosts/1/agents", json.dumps(agents), json_body)[0],
                         200)
        self.assertEqual(json.loads(self.call("GET", "/api/v2/hosts/1/agents", headers=TOKEN)[2]),
                         {"data": agents})
        self.call("POST", "/_sim/state", json.dumps({"expires": {"1": 30}}))
        self.assertEqual(json.loads(self.call("GET", "/api/v2/hosts/1/agents", headers=TOKEN)[2]),
                         {"data": agents, "expires": 30})
        self.assertEqual(self.call("POST", "/api/v2/hosts", b'{"uuid":"u-2"}', json_body)[0], 200)
        self.assertEqual(json.loads(self.call("GET", "/api/v2/hosts/2/agents", headers=TOKEN)[2]),
                         {"data": []})

    def test_gzip_bodies_state_and_record(self):
        sent = json.dumps({"uuid": "u-1", "name": "db1"}).encode()
        status, headers, body = self.call(
            "POST", "/api/v2/hosts", gzip.compress(sent),
            dict(TOKEN, **{"Content-Encoding": "gzip", "Content-Type": "application/json",
                           "Accept-Encoding": "gzip"}))
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(json.loads(gzip.decompress(body)), {"uuid": "u-1", "name": "db1", "id": 1})

        # Found by uuid, not by another; without Accept-Encoding the answer is plain.
        status, headers, body = self.call("GET", "/api/v2/hosts?uuid=u-1", headers=TOKEN)
        self.assertIsNone(headers["Content-Encoding"])
        self.assertEqual([h["id"] for h in json.loads(body)["data"]], [1])
        self.assertEqual(json.loads(self.call("GET", "/api/v2/hosts?uuid=u-2", headers=TOKEN)[2]),
                         {"data": []})

        records = json.loads(self.call("GET", "/_sim/requests")[2])
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in records],
                         [("POST", "/hosts", ""), ("GET", "/hosts", "uuid=u-1"),
                          ("GET", "/hosts", "uuid=u-2")])
        self.assertEqual(records[0]["inflated"], sent.decode())
        self.assertIn(["Content-Encoding", "gzip"], records[0]["headers"])

    def test_scripted_answers(self):
        checkin = "/api/v2/hosts/1/agents/a/checkin"
        for script in [{"key": "POST /hosts/1/agents/a/checkin", "status": 401,
                        "headers": {"X-KS-Status-Reason": "deactivated"}},
                       {"key": "GET /hosts?uuid=x", "status": 503, "body": {"error": "busy"}},
                       {"key": "GET /hosts", "status": 500},
                       {"key": "GET /ping", "drop": True}]:
            self.assertEqual(self.call("POST", "/_sim/script", json.dumps(script))[0], 200)

        status, headers, _ = self.call("POST", checkin, b"{}", TOKEN)
        self.assertEqual((status, headers["X-KS-Status-Reason"]), (401, "deactivated"))
        # The key with the query wins over the bare path; other paths keep the state's answers.
        status, _, body = self.call("GET", "/api/v2/hosts?uuid=x", headers=TOKEN)
        self.assertEqual((status, json.loads(body)), (503, {"error": "busy"}))
        self.assertEqual(self.call("GET", "/api/v2/hosts?uuid=y", headers=TOKEN)[0], 500)
        self.assertEqual(self.call("GET", "/api/v2/installtokens", headers=TOKEN)[0], 200)
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call("GET", "/api/v2/ping", headers=TOKEN)
        # Scripted requests are recorded too, and the script left the state alone.
        paths = [r["path"] for r in json.loads(self.call("GET", "/_sim/requests")[2])]
        self.assertEqual(paths, ["/hosts/1/agents/a/checkin", "/hosts", "/hosts", "/installtokens",
                                 "/ping"])
        self.assertEqual(json.loads(self.call("GET", "/_sim/state")[2])["checkins"], {})

    def test_raw_answer_cut_short_or_stalled(self):
        raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"
        for script in [{"key": "GET /cdn/short", "raw": raw},
                       {"key": "GET /cdn/stall", "raw": raw, "hold_ms": 3000}]:
            self.assertEqual(self.call("POST", "/_sim/script", json.dumps(script))[0], 200)
        with self.assertRaises(http.client.IncompleteRead):
            self.call("GET", "/cdn/short")
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=0.5)
        try:
            conn.request("GET", "/cdn/stall")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.read(3), b"abc")
            with self.assertRaises(TimeoutError):
                r.read(1)
        finally:
            conn.close()

    def test_raw_answer_repeated_until_the_client_leaves(self):
        script = {"key": "GET /cdn/endless", "raw": "HTTP/1.1 200 OK\r\n\r\n",
                  "repeat_base64": base64.b64encode(b"\0\0\0\xff\xff").decode()}
        self.assertEqual(self.call("POST", "/_sim/script", json.dumps(script))[0], 200)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        try:
            conn.request("GET", "/cdn/endless")
            r = conn.getresponse()
            self.assertEqual(r.read(100000), b"\0\0\0\xff\xff" * 20000)
        finally:
            conn.close()
        record = json.loads(self.call("GET", "/_sim/requests")[2])[-1]
        self.assertGreaterEqual(record["sent"], 100000)

    def test_raw_answer_of_bytes(self):
        raw = b"HTTP/1.1 201 \x9b\xff\r\nContent-Length: 2\r\n\r\n\xfe\x00"
        script = {"key": "POST /hosts/1/agents/ks-steward/checkin", "raw_base64": base64.b64encode(raw).decode()}
        self.assertEqual(self.call("POST", "/_sim/script", json.dumps(script))[0], 200)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        try:
            conn.request("POST", "/api/v2/hosts/1/agents/ks-steward/checkin", body=b"{}", headers=TOKEN)
            r = conn.getresponse()
            self.assertEqual((r.status, r.reason.encode("latin-1"), r.read()), (201, b"\x9b\xff", b"\xfe\x00"))
        finally:
            conn.close()

    def test_releases_and_commands_over_the_agent_list(self):
        json_body = dict(TOKEN, **{"Content-Type": "application/json"})
        self.call("POST", "/api/v2/hosts", b'{"uuid":"u-1"}', json_body)
        stored = [{"agent": "ks-steward", "targetHost": 1, "version": "1.0"},
                  {"agent": "ks-aggregator", "targetHost": 1}]
        self.call("PUT", "/api/v2/hosts/1/agents", json.dumps(stored), json_body)

        def control(path, body):
            status, _, answer = self.call("POST", "/_sim/" + path, json.dumps(body))
            return status, json.loads(answer)

        status, rel = control("release", {"agent": "ks-os-metrics", "version": "1.1.0",
                                          "file": "slotted"})
        self.assertEqual(status, 200)
        self.assertEqual(rel["cdnPath"], "ks-os-metrics/1.1.0/slotted")
        status, _, served = self.call("GET", "/cdn/" + rel["cdnPath"])
        self.assertEqual(status, 200)
        self.assertEqual(served, b"head" + b"KS-DEMO-RELEASE:" +
                         b"ks-os-metrics 1.1.0".ljust(64, b"\0") + b"tail")
        self.assertEqual(hashlib.md5(served).hexdigest(), rel["checksum"])
        plain = control("release", {"agent": "ks-steward", "version": "1.0", "file": "plain"})[1]
        self.assertEqual(self.call("GET", "/cdn/" + plain["cdnPath"])[2], b"plain bytes")
        self.assertEqual(self.call("GET", "/cdn/nothing/here")[0], 404)
        control("release", {"agent": "ks-aggregator", "remove": True})
        self.assertEqual(control("command", {"agent": "ks-steward", "command": "fetchlog 10"}),
                         (200, {"id": 1, "command": "fetchlog 10"}))

        listed = json.loads(self.call("GET", "/api/v2/hosts/1/agents", headers=TOKEN)[2])["data"]
        self.assertEqual(listed, [
            {"agent": "ks-steward", "targetHost": 1, "version": "1.0", "checksum": plain["checksum"],
             "cdnPath": plain["cdnPath"], "running": True, "commandsPending": 1},
            {"agent": "ks-os-metrics", "targetHost": 1, "version": "1.1.0",
             "checksum": rel["checksum"], "cdnPath": rel["cdnPath"], "running": True}])
        # A command reported back is no longer pending: neither counted nor listed, so a program
        # that runs what it is given runs it once; the state keeps it with its result.
        self.assertEqual(control("command", {"agent": "ks-steward", "command": "fetchlog 20"})[1],
                         {"id": 2, "command": "fetchlog 20"})
        commands = "/api/v2/hosts/1/agents/ks-steward/commands"

        def listed_commands():
            status, _, answer = self.call("GET", commands, headers=TOKEN)
            self.assertEqual(status, 200)
            return json.loads(answer)["data"]

        def pending():
            agents = json.loads(self.call("GET", "/api/v2/hosts/1/agents", headers=TOKEN)[2])
            return agents["data"][0].get("commandsPending", 0)

        self.assertEqual(listed_commands(), [{"id": 1, "command": "fetchlog 10"},
                                             {"id": 2, "command": "fetchlog 20"}])
        self.assertEqual(pending(), 2)
        self.call("PUT", commands + "/1", b'{"id":1,"command":"fetchlog 10","result":""}', json_body)
        self.assertEqual(listed_commands(), [{"id": 2, "command": "fetchlog 20"}])
        self.assertEqual(pending(), 1)
        self.call("PUT", commands + "/2", b'{"id":2,"command":"fetchlog 20","result":"failed"}',
                  json_body)
        self.assertEqual((listed_commands(), pending()), ([], 0))
        state = json.loads(self.call("GET", "/_sim/state")[2])
        self.assertEqual([c.get("result") for c in state["commands"]["1/ks-steward"]], ["", "failed"])

        for body in [{"agent": "a", "version": "1", "file": "../sim_api.py"},
                     {"agent": "a", "version": "1", "file": "/etc/passwd"},
                     {"agent": "a", "version": "1", "file": "missing"},
                     {"agent": "a/b", "version": "1", "file": "plain"},
                     {"agent": "a", "version": "1/2", "file": "plain"},
                     {"agent": "a", "file": "plain"}]:
            with self.subTest(body=body):
                self.assertEqual(control("release", body)[0], 400)
        self.assertEqual(control("command", {"agent": "a", "command": "x", "host": 9})[0], 400)


if __name__ == "__main__":
    harness.unittest_main()
