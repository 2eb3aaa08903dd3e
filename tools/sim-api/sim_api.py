#!/usr/bin/env python3
"""The simulated service API: an HTTPS server on 127.0.0.1 speaking the service's REST API under
/api/v2, with its state in memory, a record of every request and per-path scripted answers.

Python 3 standard library only. See README.md beside this file for the routes and the /_sim/
control interface. The first line written to stdout is one JSON object:
    {"port": <port>, "ca": "<CA certificate path>", "base": "https://127.0.0.1:<port>/api"}
"""

import argparse
import base64
import gzip
import hashlib
import itertools
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PREFIX = "/api/v2"
SIM_PREFIX = "/_sim/"
# Published releases are served below this path, without a token (the agent's download address).
CDN_PREFIX = "/cdn/"
MAX_BODY = 64 << 20

# The token accepted when no --token is given: of the form the agent's self-test accepts.
DEFAULT_TOKEN = "SimApiTestToken00000000000000000"

# A program may hold a release slot: this marker and 64 bytes after it. Publishing writes
# "<agent> <version>" into the slot (NUL-padded), so every release is a file of its own.
RELEASE_MARKER = b"KS-DEMO-RELEASE:"
RELEASE_SLOT = 64


def stamp_release(data, agent, version):
    """The file's bytes with the release written into its slot (unchanged without a slot)."""
    at = data.find(RELEASE_MARKER)
    if at < 0:
        return data
    text = ("%s %s" % (agent, version)).encode()[:RELEASE_SLOT - 1]
    start = at + len(RELEASE_MARKER)
    return data[:start] + text.ljust(RELEASE_SLOT, b"\0") + data[start + RELEASE_SLOT:]


def make_test_ca(directory):
    """Writes a self-signed P-256 CA certificate that also names 127.0.0.1 and localhost, so that
    it serves as the server's own certificate; returns (cert path, key path)."""
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=sim-api test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,digitalSignature,keyCertSign",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def json_answer(value, status=200):
    return status, {"Content-Type": "application/json"}, compact(value)


EMPTY = (200, {}, b"")


def not_found(what="not found"):
    return json_answer({"error": what}, 404)


class State:
    """The simulated API's state, the scripts and the request record, all under one lock."""

    def __init__(self, tokens, files_dirs=()):
        self.lock = threading.Lock()
        self.initial_tokens = set(tokens)
        self.files_dirs = list(files_dirs)  # where published files are read from
        self.reset()

    def reset(self):
        self.tokens = set(self.initial_tokens)
        self.deactivated = False
        self.scripts = {}
        self.requests = []
        self.next_host_id = 1
        self.hosts = {}        # id -> host object
        self.agents = {}       # host id -> array of agents
        self.events = []
        self.checkins = {}     # "<host id>/<agent>" -> status
        self.configs = {}      # "<host id>/<agent>" -> config
        self.current_configs = {}
        self.commands = {}     # "<host id>/<agent>" -> array of commands
        self.credentials = {}  # "<host id>/<type>" -> credentials
        self.variables = {}    # "<host id>" -> variables
        self.logs = {}         # "<host id>/<agent>?<id>" -> text
        self.profiles = {}     # "<host id>/<agent>/<name>" -> profile
        self.expires = {}      # "<host id>" -> seconds the agent list holds
        self.releases = {}     # agent -> published release (or {"removed": true})
        self.files = {}        # download path below CDN_PREFIX -> bytes

    SECTIONS = ("hosts", "agents", "events", "checkins", "configs", "current_configs", "commands",
                "credentials", "variables", "logs", "profiles", "expires", "releases")

    def snapshot(self):
        out = {name: getattr(self, name) for name in self.SECTIONS}
        out["hosts"] = {str(k): v for k, v in self.hosts.items()}
        out["agents"] = {str(k): v for k, v in self.agents.items()}
        out["next_host_id"] = self.next_host_id
        out["tokens"] = sorted(self.tokens)
        out["deactivated"] = self.deactivated
        return out

    def seed(self, data):
        """Replaces the sections named in data; host and agent keys are host ids."""
        for name, value in data.items():
            if name not in self.SECTIONS:
                raise ValueError("unknown section " + repr(name))
            if name in ("hosts", "agents"):
                value = {int(k): v for k, v in value.items()}
            setattr(self, name, value)
        if self.hosts:
            self.next_host_id = max(self.next_host_id, max(self.hosts) + 1)

    def add_host(self, host):
        host = dict(host) if isinstance(host, dict) else {}
        host["id"] = self.next_host_id
        self.next_host_id += 1
        self.hosts[host["id"]] = host
        return host

    def publish(self, data):
        """Publishes a release of an agent from a file of the --files directories, or removes the
        agent from every host's list ("remove": true); the release as stored."""
        agent = data.get("agent")
        if not isinstance(agent, str) or not agent or "/" in agent:
            raise ValueError("agent must be a name")
        if data.get("remove"):
            self.releases[agent] = {"removed": True}
            return self.releases[agent]
        version, name = data.get("version"), data.get("file")
        if not isinstance(version, str) or not version or "/" in version:
            raise ValueError("version must be a text without /")
        # Only a plain file name, looked up in the directories given at start: the control
        # interface needs no token, so it must not serve whatever file it is told.
        if not isinstance(name, str) or not name or name != os.path.basename(name) or name in (".", ".."):
            raise ValueError("file must be a file name in a --files directory")
        for d in self.files_dirs:
            path = os.path.join(d, name)
            if os.path.isfile(path):
                break
        else:
            raise ValueError("no file %r in the --files directories" % name)
        with open(path, "rb") as f:
            body = stamp_release(f.read(), agent, version)
        where = "%s/%s/%s" % (agent, version, name)
        self.files[where] = body
        self.releases[agent] = {"version": version, "checksum": hashlib.md5(body).hexdigest(),
                                "cdnPath": where, "running": data.get("running", True) is not False,
                                "file": name}
        return self.releases[agent]

    def queue_command(self, data):
        """Queues a command for an agent of a host (the lowest host id when none is named)."""
        agent, text = data.get("agent"), data.get("command")
        if not isinstance(agent, str) or not agent or not isinstance(text, str):
            raise ValueError("agent and command must be texts")
        host = data.get("host")
        if host is None:
            if not self.hosts:
                raise ValueError("no host yet")
            host = min(self.hosts)
        if not isinstance(host, int) or host not in self.hosts:
            raise ValueError("no such host %r" % (host,))
        ids = [c.get("id", 0) for cmds in self.commands.values() for c in cmds
               if isinstance(c, dict) and isinstance(c.get("id", 0), int)]
        command = {"id": max(ids, default=0) + 1, "command": text}
        self.commands.setdefault("%d/%s" % (host, agent), []).append(command)
        return command

    def agent_list(self, host_id):
        """The host's agents as stored, with the published releases laid over them (a published
        agent the list lacks is added, a removed one left out) and "commandsPending" counting the
        commands not yet reported back."""
        stored = self.agents.get(host_id, [])
        if not self.releases and not self.commands:
            return stored
        out, seen = [], set()
        for entry in stored if isinstance(stored, list) else []:
            name = entry.get("agent") if isinstance(entry, dict) else None
            if name in self.releases:
                seen.add(name)
                if self.releases[name].get("removed"):
                    continue
                entry = self.release_entry(dict(entry), host_id, self.releases[name])
            out.append(self.with_pending(entry, host_id))
        for name, release in self.releases.items():
            if name not in seen and not release.get("removed"):
                out.append(self.with_pending(self.release_entry({"agent": name}, host_id, release),
                                             host_id))
        return out

    @staticmethod
    def release_entry(entry, host_id, release):
        entry.update({"targetHost": host_id, "version": release["version"],
                      "checksum": release["checksum"], "cdnPath": release["cdnPath"],
                      "running": release["running"]})
        return entry

    def with_pending(self, entry, host_id):
        if not isinstance(entry, dict):
            return entry
        pending = len(self.pending_commands("%d/%s" % (host_id, entry.get("agent"))))
        if pending:
            entry = dict(entry, commandsPending=pending)
        return entry

    def pending_commands(self, key):
        """The agent's commands not yet reported back (no "result"): what the service lists and
        counts as pending; an answered command stays in the state with its result."""
        cmds = self.commands.get(key, [])
        return [c for c in cmds if isinstance(c, dict) and "result" not in c] \
            if isinstance(cmds, list) else []

    def script_for(self, method, path, query):
        key = method + " " + path
        if query and key + "?" + query in self.scripts:
            return self.scripts[key + "?" + query]
        return self.scripts.get(key)

    def handle(self, rec, headers):
        """Answers one API request from the state: (status, header fields, body bytes)."""
        if rec["method"] in ("GET", "HEAD") and rec["path"].startswith(CDN_PREFIX):
            body = self.files.get(urllib.parse.unquote(rec["path"][len(CDN_PREFIX):]))
            if body is None:
                return not_found()
            return 200, {"Content-Type": "application/octet-stream"}, body
        if self.deactivated:
            return 401, {"X-KS-Status-Reason": "deactivated"}, b'{"error":"deactivated"}'
        path, method = rec["path"], rec["method"]
        query = dict(urllib.parse.parse_qsl(rec["query"], keep_blank_values=True))
        auth = headers.get("Authorization", "")
        open_ping = method == "HEAD" and path == "/ping" and "auth" not in query
        if not open_ping and (not auth.startswith("Bearer ") or auth[7:] not in self.tokens):
            return 401, {}, b'{"error":"unauthorized"}'
        body = None
        if rec["inflated_bytes"]:
            try:
                body = json.loads(rec["inflated_bytes"])
            except ValueError:
                if headers.get("Content-Type", "").lower() == "application/json":
                    return json_answer({"error": "bad json"}, 400)
        seg = [urllib.parse.unquote(s) for s in path[1:].split("/")] if path else []

        if path == "/ping":
            return EMPTY
        if method == "GET" and path == "/installtokens":
            return json_answer({"id": 0, "hash": auth[7:], "env": 1})
        if method == "POST" and path == "/events":
            self.events.append(body)
            return EMPTY
        if not seg or seg[0] != "hosts":
            return not_found()
        if len(seg) == 1:
            if method == "GET":
                def text(v):
                    return v if isinstance(v, str) else json.dumps(v, separators=(",", ":"))
                found = [h for h in self.hosts.values()
                         if all(text(h.get(k)) == v for k, v in query.items())]
                return json_answer({"data": found})
            if method == "POST":
                return json_answer(self.add_host(body))
            if method == "PUT" and query.get("multi") == "true":
                data, results = [], []
                items = body.get("data") if isinstance(body, dict) else None
                for item in items if isinstance(items, list) else []:
                    item = item if isinstance(item, dict) else {}
                    host = self.add_host(item.get("host"))
                    agents = item.get("agents") if isinstance(item.get("agents"), list) else []
                    self.agents[host["id"]] = agents
                    data.append({"host": host, "agents": agents})
                    results.append({"statusCode": 200})
                return json_answer({"data": data, "results": results})
        host_id = int(seg[1]) if len(seg) > 1 and seg[1].isdigit() else 0
        if host_id not in self.hosts:
            return not_found("no such host")
        sub = seg[2] if len(seg) > 2 else ""
        if sub == "":
            if method == "DELETE":
                del self.hosts[host_id]
                return EMPTY
            if method == "PUT":
                if isinstance(body, dict):
                    self.hosts[host_id].update(body)
                return EMPTY
        if sub == "config" and method == "GET":
            return json_answer(self.hosts[host_id].get("options", {}))
        if sub == "credentials":
            key = "%d/%s" % (host_id, query.get("type", ""))
            if method == "PUT":
                self.credentials[key] = body
            return json_answer(self.credentials.get(key, {})) if method == "GET" else EMPTY
        if sub == "variables" and method == "PUT":
            self.variables[str(host_id)] = body
            return EMPTY
        if sub != "agents":
            return not_found()
        if len(seg) == 3:
            if method == "GET":
                answer = {"data": self.agent_list(host_id)}
                if str(host_id) in self.expires:
                    answer["expires"] = self.expires[str(host_id)]
                return json_answer(answer)
            if method == "PUT":
                self.agents[host_id] = body
                return json_answer({"status": "ok"})
        key = "%d/%s" % (host_id, seg[3] if len(seg) > 3 else "")
        what = seg[4] if len(seg) > 4 else ""
        if what == "checkin" and method == "POST":
            self.checkins[key] = body
            return EMPTY
        if what == "commands":
            if method == "GET":
                return json_answer({"data": self.pending_commands(key)})
            if method == "PUT" and len(seg) == 6:
                cmds = self.commands.get(key, [])
                for i, c in enumerate(cmds):
                    if isinstance(c, dict) and str(c.get("id", 0)) == seg[5]:
                        cmds[i] = body
                return EMPTY
        if what == "config":
            current = len(seg) > 5 and seg[5] == "current"
            store = self.current_configs if current else self.configs
            if method == "PUT":
                # The current configuration is reported as elements and read back as
                # option -> value.
                flat = body
                if current and isinstance(body, dict) and isinstance(body.get("Elems"), dict):
                    flat = {k: (e.get("value", "") if isinstance(e, dict) else "")
                            for k, e in body["Elems"].items()}
                store[key] = flat
                return json_answer({} if current else body)
            return json_answer(store.get(key, {}))
        if what == "log" and method == "POST":
            self.logs[key + "?" + query.get("id", "")] = rec["inflated"]
            return EMPTY
        if what == "profiles" and method == "POST" and len(seg) == 6:
            self.profiles[key + "/" + seg[5]] = body if isinstance(body, str) else ""
            return EMPTY
        return not_found()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim-api"
    sys_version = ""

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
                if len(data) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, headers, body, gzip_ok):
        gz = bool(body) and gzip_ok and self.command != "HEAD"
        if gz:
            # The fastest level: a release of the sanitizer build is 80 MB, which the default level
            # takes a busy machine longer to compress than the program waits for the header.
            body = gzip.compress(body, compresslevel=1)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if gz:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def dispatch(self):
        state = self.server.state
        target = urllib.parse.urlsplit(self.path)
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            return self.send(400, {}, b'{"error":"bad body"}', False)
        if target.path.startswith(SIM_PREFIX):
            return self.control(target.path[len(SIM_PREFIX):], body)
        inflated = body
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            try:
                inflated = gzip.decompress(body)
            except (OSError, EOFError):
                inflated = body
        path = target.path[len(API_PREFIX):] if target.path.startswith(API_PREFIX) else target.path
        rec = {
            "method": self.command,
            "path": path,
            "query": target.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
            "inflated": inflated.decode("utf-8", "replace"),
            "inflated_bytes": inflated,
            "at": time.monotonic(),  # when it came, on the machine's monotonic clock
        }
        with state.lock:
            state.requests.append(rec)
            script = state.script_for(rec["method"], path, target.query)
            rec["scripted"] = script is not None
            answer = None if script else state.handle(rec, self.headers)
        gzip_ok = "gzip" in self.headers.get("Accept-Encoding", "").lower()
        if script:
            if script.get("delay_ms", 0) > 0:
                time.sleep(script["delay_ms"] / 1000.0)
            if script.get("drop"):
                self.close_connection = True
                return
            if script.get("raw") or script.get("raw_base64"):
                raw = script["raw"].encode() if script.get("raw") else base64.b64decode(script["raw_base64"])
                self.wfile.write(raw)
                self.wfile.flush()
                if script.get("repeat_base64"):
                    self.close_connection = True
                    return self.send_counted(itertools.repeat(base64.b64decode(script["repeat_base64"])), rec)
                if script.get("hold_ms", 0) > 0:
                    time.sleep(script["hold_ms"] / 1000.0)
                self.close_connection = True
                return
            if script.get("file"):
                return self.send_file(script)
            if script.get("stated_length"):
                return self.send_stated(script, rec)
            body = script.get("body", "")
            body = body.encode() if isinstance(body, str) else compact(body)
            answer = (script.get("status", 200), script.get("headers", {}), body)
        self.send(*answer, gzip_ok)

    def send_file(self, script):
        """A download: the bytes of the script's file as application/octet-stream with their
        length, spoiled as its "fault" says, then the connection closed."""
        with open(script["file"], "rb") as f:
            data = f.read()
        fault = script.get("fault", "")
        length = len(data)
        if fault == "corrupt" and data:
            mid = len(data) // 2
            data = data[:mid] + bytes([data[mid] ^ 0xFF]) + data[mid + 1:]
        elif fault == "oversize":
            length = 1 << 32
        elif fault in ("cut", "stall"):
            data = data[:len(data) // 2]
        self.close_connection = True
        self.send_response(script.get("status", 200))
        for k, v in script.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if fault == "trickle":
            # One byte every every_ms (default 1 s) until the whole is sent or the client leaves.
            every = script.get("every_ms", 1000) / 1000.0
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(every)
            except OSError:
                pass
            return
        self.wfile.write(data)
        self.wfile.flush()
        if fault == "stall" and script.get("hold_ms", 0) > 0:
            time.sleep(script["hold_ms"] / 1000.0)

    def send_counted(self, pieces, rec):
        """Writes the pieces in turn until they end or the client leaves; the record's "sent"
        counts the bytes written so far."""
        sent = 0
        try:
            for piece in pieces:
                self.wfile.write(piece)
                sent += len(piece)
                with self.server.state.lock:
                    rec["sent"] = sent
        except OSError:
            pass

    def send_stated(self, script, rec):
        """An answer whose stated length is the script's "stated_length": its body (in gzip when its
        headers say "Content-Encoding: gzip"), then spaces until that many bytes are sent or the
        client leaves (then the connection is closed); the record's "sent" counts the bytes of the
        body written so far."""
        body = script.get("body", "")
        body = body.encode() if isinstance(body, str) else compact(body)
        if any(k.lower() == "content-encoding" and v.lower() == "gzip" for k, v in script.get("headers", {}).items()):
            body = gzip.compress(body)
        length = int(script["stated_length"])
        with self.server.state.lock:
            rec["sent"] = 0
        self.close_connection = True
        self.send_response(script.get("status", 200))
        for k, v in script.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()

        def pieces(fill=b" " * 65536):
            sent = 0
            while sent < length:
                piece = (body[sent:sent + len(fill)] if sent < len(body) else fill)[:length - sent]
                sent += len(piece)
                yield piece
        self.send_counted(pieces(), rec)

    def control(self, name, body):
        state = self.server.state
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self.send(*json_answer({"error": "bad json"}, 400), False)
        with state.lock:
            if self.command == "GET" and name == "requests":
                records = [{k: v for k, v in r.items() if k != "inflated_bytes"}
                           for r in state.requests]
                answer = json_answer(records)
            elif self.command == "GET" and name == "state":
                answer = json_answer(state.snapshot())
            elif self.command == "POST" and name == "state" and isinstance(data, dict):
                try:
                    state.seed(data)
                    answer = json_answer(state.snapshot())
                except (ValueError, AttributeError, TypeError) as e:
                    answer = json_answer({"error": str(e)}, 400)
            elif self.command == "POST" and name == "script" and isinstance(data, dict) \
                    and isinstance(data.get("key"), str):
                key = data.pop("key")
                if data.pop("clear", False):
                    state.scripts.pop(key, None)
                else:
                    state.scripts[key] = data
                answer = EMPTY
            elif self.command == "POST" and name == "tokens" and isinstance(data, dict) \
                    and isinstance(data.get("tokens"), list):
                state.tokens = set(data["tokens"])
                answer = EMPTY
            elif self.command == "POST" and name == "deactivated" and isinstance(data, dict):
                state.deactivated = bool(data.get("on"))
                answer = EMPTY
            elif self.command == "POST" and name in ("release", "command") and isinstance(data, dict):
                try:
                    made = state.publish(data) if name == "release" else state.queue_command(data)
                    answer = json_answer(made)
                except (ValueError, OSError) as e:
                    answer = json_answer({"error": str(e)}, 400)
            elif self.command == "POST" and name == "reset":
                state.reset()
                answer = EMPTY
            else:
                answer = not_found("no such control path")
        self.send(*answer, False)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = dispatch


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, context, state):
        super().__init__(("127.0.0.1", port), Handler)
        self.context = context
        self.state = state

    def get_request(self):
        # The handshake runs on the connection's own thread at its first read, so a client that
        # never completes it cannot stall the accept loop.
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or fails the handshake is the client's affair


def main():
    p = argparse.ArgumentParser(description="The simulated service API (HTTPS on 127.0.0.1).")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: any free)")
    p.add_argument("--token", action="append", help="accepted bearer token (repeatable; "
                   "default: %s, 32 letters and digits as the agent's self-test expects)" % DEFAULT_TOKEN)
    p.add_argument("--cert", help="server certificate chain (PEM); default: a test CA made now")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument("--ca", help="CA certificate path to report (default: --cert)")
    p.add_argument("--files", action="append", default=[],
                   help="directory of the files that /_sim/release may publish (repeatable)")
    args = p.parse_args()
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")

    tmp = None
    try:
        if args.cert:
            cert, key, ca = args.cert, args.key, args.ca or args.cert
        else:
            tmp = tempfile.mkdtemp(prefix="sim-api-")
            try:
                cert, key = make_test_ca(tmp)
            except subprocess.CalledProcessError as e:
                sys.exit("sim-api: openssl failed: " + e.stderr.decode(errors="replace"))
            ca = cert
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server(args.port, context, State(args.token or [DEFAULT_TOKEN], args.files))
        port = server.server_address[1]
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print(json.dumps({"port": port, "ca": os.path.abspath(ca),
                          "base": "https://127.0.0.1:%d/api" % port}), flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
