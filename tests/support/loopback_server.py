#!/usr/bin/python3
"""A loopback HTTP or HTTPS file server for the download and update tests.

Usage: loopback_server.py ROOT LOG [--tls DIR]

Serves the files below ROOT on 127.0.0.1 at a free port, which it prints as the first line of
standard output once it listens. Every request is appended to LOG as one JSON line (method,
path, Range header, and the request line's target, which shows an absolute address when the
request came through as to a proxy). With --tls it first makes a test certificate authority
and a server certificate for 127.0.0.1 and localhost in DIR (ca.crt is the one clients trust)
and serves HTTPS.

ROOT/rules.json, read again at every request, bends the answer for a path:
  {"/file": {"ignore_range": true,       answer 200 with the whole file to a Range request
             "range_from": 5,            answer a Range request with 206 from this offset instead
             "drop_after": 1000,         announce the full length, send this many bytes, close
             "no_length": true,          send the body without a length, ending it by closing
             "status": 404,              answer with this status and no body
             "redirect": "/other",       answer 302 to this path
             "chunk": 4096, "delay": 0.01}}   send in chunks of this size with a pause between
The server ends when its standard input closes.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(folder, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", ca_key, "-out", ca_crt, "-days", "2",
            "-subj", "/CN=Orvel test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-new", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
            "-out", crt, "-days", "2", "-extfile", ext)
    return crt, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def rules(self):
        try:
            with open(os.path.join(self.server.root, "rules.json")) as f:
                return json.load(f).get(self.path_only(), {})
        except FileNotFoundError:
            return {}

    def path_only(self):
        target = self.path
        if "://" in target:  # a proxy request names the whole address
            target = "/" + target.split("://", 1)[1].split("/", 1)[1]
        return target.split("?", 1)[0]

    def record(self):
        entry = {"method": self.command, "path": self.path_only(), "target": self.path,
                 "range": self.headers.get("Range")}
        with self.server.log_lock, open(self.server.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.record()
        rules = self.rules()
        if "status" in rules:
            self.send_response(rules["status"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "redirect" in rules:
            self.send_response(302)
            self.send_header("Location", rules["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(self.server.root, self.path_only().lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        start = 0
        asked = self.headers.get("Range")
        if asked and not rules.get("ignore_range"):
            start = int(asked.split("=", 1)[1].split("-", 1)[0])
            start = rules.get("range_from", start)
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200)
        length = size - start
        if rules.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        if "drop_after" in rules:
            self.close_connection = True
        self.end_headers()
        count = min(length, rules.get("drop_after", length))
        with open(path, "rb") as f:
            f.seek(start)
            if "chunk" in rules:
                while count > 0:
                    block = f.read(min(rules["chunk"], count))
                    self.wfile.write(block)
                    self.wfile.flush()
                    count -= len(block)
                    time.sleep(rules.get("delay", 0))
            else:
                self.wfile.flush()
                self.connection.sendfile(f, start, count)
        if "drop_after" in rules:
            self.connection.shutdown(socket.SHUT_RDWR)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that stop or break off mid-answer are what the tests are about


def main():
    root, log = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.root, server.log, server.log_lock = root, log, threading.Lock()
    if len(sys.argv) > 3 and sys.argv[3] == "--tls":
        crt, key = make_certificates(sys.argv[4])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
