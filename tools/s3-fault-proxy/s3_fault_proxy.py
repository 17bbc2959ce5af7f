#!/usr/bin/env python3
"""A scriptable HTTP proxy between the S3 client and an S3 store, for the
fault tests of the S3 layer (standard library only).

    s3_fault_proxy.py --port P --upstream HOST:PORT --rules RULES --counts COUNTS

Every request re-reads RULES, a JSON list of rules tried in order:
    {"method": "GET" or "*", "key": "substring of the path" or "*",
     "action": ..., "times": n (the rule is spent after n matches; absent or
     -1: never spent)}
Actions: "pass"; "503" (SlowDown); "500" (InternalError); "nosuchkey" (404
NoSuchKey, not passed on, as a store that lost the key answers); "delay:MS" (wait,
then pass); "cut:N" (pass, send the headers and N bytes of the body, close);
"reset" (close the connection at once with a reset); "hold:PATH" (wait until
the file PATH exists, then pass: keeps requests in flight for as long as a
test needs, however slow the machine); "nosuchupload" (pass,
then answer 404 NoSuchUpload); "etag:VALUE" (pass with the ETag replaced).
A request no rule matches passes. After every request COUNTS holds a JSON
object of request counts by "METHOD path" (the path without its query).
The Host header goes upstream as the client sent it, so signatures hold.
"""
import argparse
import http.client
import json
import os
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOCK = threading.Lock()
COUNTS = {}
SPENT = {}

ERRORS = {
    "503": (503, "SlowDown", "Please reduce your request rate."),
    "500": (500, "InternalError", "We encountered an internal error."),
    "nosuchupload": (404, "NoSuchUpload", "The specified upload does not exist."),
    "nosuchkey": (404, "NoSuchKey", "The specified key does not exist."),
}


def load_rules():
    try:
        with open(ARGS.rules) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def pick(method, path):
    rules = load_rules()
    with LOCK:
        for i, r in enumerate(rules):
            if r.get("method", "*") not in ("*", method):
                continue
            key = r.get("key", "*")
            if key != "*" and key not in path:
                continue
            times = r.get("times", -1)
            tag = json.dumps(r, sort_keys=True) + str(i)
            if times >= 0 and SPENT.get(tag, 0) >= times:
                continue
            SPENT[tag] = SPENT.get(tag, 0) + 1
            return r.get("action", "pass")
    return "pass"


def count(method, path):
    with LOCK:
        k = method + " " + path.split("?", 1)[0]
        COUNTS[k] = COUNTS.get(k, 0) + 1
        tmp = ARGS.counts + ".tmp"
        with open(tmp, "w") as f:
            json.dump(COUNTS, f)
        import os
        os.replace(tmp, ARGS.counts)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def error_answer(self, status, code, message):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, message)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":  # a HEAD answer has no body
            self.wfile.write(body)

    def upstream(self, body):
        conn = http.client.HTTPConnection(ARGS.upstream, timeout=60)
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in self.headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        if body:
            conn.send(body)
        resp = conn.getresponse()
        data = resp.read()
        headers = resp.getheaders()
        conn.close()
        return resp.status, headers, data

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        count(self.command, self.path)
        action = pick(self.command, self.path)
        if action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if action in ("503", "500", "nosuchkey"):
            self.error_answer(*ERRORS[action])
            return
        if action.startswith("hold:"):
            while not os.path.exists(action.split(":", 1)[1]):
                time.sleep(0.02)
        if action.startswith("delay:"):
            time.sleep(int(action.split(":", 1)[1]) / 1000.0)
        status, headers, data = self.upstream(body)
        if action == "nosuchupload":
            self.error_answer(*ERRORS[action])
            return
        self.send_response(status)
        for k, v in headers:
            if k.lower() in ("transfer-encoding", "connection", "server", "date"):
                continue
            if k.lower() == "content-length" and self.command != "HEAD":
                continue
            if k.lower() == "etag" and action.startswith("etag:"):
                v = '"' + action.split(":", 1)[1] + '"'
            self.send_header(k, v)
        if self.command != "HEAD":
            self.send_header("Content-Length", str(len(data)))
        if action.startswith("cut:"):
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if action.startswith("cut:"):
            self.wfile.write(data[:int(action.split(":", 1)[1])])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--upstream", required=True)
    p.add_argument("--rules", required=True)
    p.add_argument("--counts", required=True)
    ARGS = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    srv.daemon_threads = True
    srv.serve_forever()


if __name__ == "__main__":
    main()
