"""A small local shop API for the demo: users, their orders, and a stock service that is rate
limited on its first call. Every answer takes 200 ms, so concurrent requests show in the time.

    python3 examples/demo_api.py PORT
"""
import http.server
import json
import re
import socketserver
import sys
import threading
import time

USERS = {1: {"id": 1, "name": "Ann", "email": "ann@example.com"},
         2: {"id": 2, "name": "Bob", "email": None}}
ORDERS = [
    {"id": 11, "total": 120.5, "status": "shipped"},
    {"id": 12, "total": 15.0, "status": "cancelled"},
    {"id": 13, "total": 89.99, "status": "paid"},
    {"id": 14, "total": 240.0, "status": "paid"},
    {"id": 15, "total": 42.0, "status": "shipped"},
]
stock_calls = 0
stock_lock = threading.Lock()


def answer(path):
    global stock_calls
    if match := re.fullmatch(r"/users/(\d+)", path):
        user = USERS.get(int(match[1]))
        return (200, user) if user else (404, {"error": "no such user"})
    if re.fullmatch(r"/users/\d+/orders", path):
        return 200, ORDERS
    if re.fullmatch(r"/stock/\d+", path):
        with stock_lock:
            stock_calls += 1
            first = stock_calls == 1
        return (429, {"error": "slow down"}) if first else (200, 17)
    return 404, {"error": "no route"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        time.sleep(0.2)
        status, body = answer(self.path.split("?", 1)[0])
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    print(f"demo API on http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
