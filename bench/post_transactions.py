#!/usr/bin/env python3
"""Counts the write transactions that one `jestrel post` makes in jokes.db.

Every committed write transaction bumps the file change counter in the
database header (bytes 24-27), so reading it before and after a command
counts that command's writes exactly. Facebook is a loopback stand-in that
accepts (or refuses) the post; nothing reaches the internet.

    bench/post_transactions.py build-test/bin/jestrel
"""
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading

PAGE_ID = "104938776612345"


class Graph(http.server.BaseHTTPRequestHandler):
    accept = True

    def do_POST(self):  # noqa: N802 - the server's naming
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if Graph.accept:
            body, status = {"id": PAGE_ID + "_1"}, 200
        else:
            body, status = {"error": {"message": "(#200) refused", "code": 200}}, 400
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def change_counter(db):
    with open(db, "rb") as f:
        f.seek(24)
        return struct.unpack(">I", f.read(4))[0]


def main():
    jestrel = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-test/bin/jestrel")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Graph)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, JESTREL_HOME=home,
                   JESTREL_GRAPH_BASE_URL="http://127.0.0.1:%d" % server.server_port,
                   FACEBOOK_PAGE_ID=PAGE_ID, FACEBOOK_PAGE_ACCESS_TOKEN="token")

        def run(*args):
            return subprocess.run([jestrel, *args], env=env, capture_output=True, text=True)

        for key, value in [("enabled_platforms", '["facebook"]'), ("dry_run", "false"), ("image_mode", "off"),
                           ("ai_provider", "offline")]:
            run("config", "set", key, value)
        db = os.path.join(home, "jokes.db")
        for n, accept in enumerate([True, False], start=1):
            run("add", "Benchmark joke number %d, told once" % n)
            run("approve", str(n))
            Graph.accept = accept
            before = change_counter(db)
            result = run("post", str(n))
            after = change_counter(db)
            outcome = "accepted" if accept else "refused"
            print("post to 1 network, %s: %d write transactions (exit %d)" % (outcome, after - before,
                                                                             result.returncode))
    server.shutdown()


if __name__ == "__main__":
    main()
