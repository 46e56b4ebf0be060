#!/usr/bin/env python3
"""A loopback HTTPS server for the updater's tests and benchmark.

  update_server.py ROOT CERT KEY LOG [HANG_UPS]

Prints its port on the first line of standard output, then serves until killed:
  /files/NAME       the file ROOT/NAME
  /truncated/NAME   announces ROOT/NAME's full length, sends half of it and hangs up
  /slow/NAME        announces ROOT/NAME's full length, then sends it 4 bytes every 0.1 s
  /paced/NAME       announces ROOT/NAME's full length, then sends it in 80 pieces, one every 0.1 s
  /stalled/NAME     announces ROOT/NAME's full length, sends its first 1024 bytes, then nothing
  /redirect/URL     a redirect to URL
  /status/CODE      an error page with that status
Every request path is appended to LOG, one per line. When a client hangs up during a slow, paced
or stalled body, "PATH SECONDS" is appended to HANG_UPS, SECONDS the system's monotonic clock
(CLOCK_MONOTONIC) when the server saw the connection end.
"""
import http.server
import os
import select
import ssl
import sys
import time


def main():
    root, cert, key, log = sys.argv[1:5]
    hang_ups = sys.argv[5] if len(sys.argv) > 5 else os.devnull

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def hung_up(self, wait):
            """Whether the client has closed the connection, waiting up to `wait` seconds."""
            readable, _, _ = select.select([self.connection], [], [], wait)
            if not readable:
                return False
            try:
                return self.connection.recv(1) == b""
            except (OSError, ValueError):
                return True

        def report_hang_up(self):
            with open(hang_ups, "a") as f:
                f.write(f"{self.path} {time.monotonic()}\n")

        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.path + "\n")
            kind, _, name = self.path.lstrip("/").partition("/")
            if kind == "redirect":
                self.send_response(302)
                self.send_header("Location", name)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if kind == "status":
                body = b"server error\n"
                self.send_response(int(name))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            path = os.path.join(root, os.path.basename(name))
            kinds = ("files", "truncated", "slow", "paced", "stalled")
            if kind not in kinds or not os.path.isfile(path):
                self.send_error(404)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if kind in ("slow", "paced"):
                # Until the client gives up or the body is complete.
                piece = 4 if kind == "slow" else -(-size // 80)
                with open(path, "rb") as f:
                    while chunk := f.read(piece):
                        try:
                            self.wfile.write(chunk)
                        except OSError:
                            self.report_hang_up()
                            return
                        if self.hung_up(0.1):
                            self.report_hang_up()
                            return
                return
            if kind == "stalled":
                with open(path, "rb") as f:
                    self.wfile.write(f.read(1024))
                while not self.hung_up(None):
                    pass
                self.report_hang_up()
                return
            sent = size if kind == "files" else size // 2
            with open(path, "rb") as f:
                while sent > 0:
                    chunk = f.read(min(sent, 1 << 20))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    sent -= len(chunk)
            if kind == "truncated":
                self.close_connection = True

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that give up mid-body (the size-limit tests) are expected

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
