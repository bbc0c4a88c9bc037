"""A small local shop API for the demo: users, their orders, a stock service that is rate
limited on its first call, and a product catalog shaped like many public APIs: it wants a
versioned Accept header and pages its answers with a `Link: <...>; rel="next"` header. Every
answer takes 200 ms, so concurrent requests show in the time.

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
PRODUCTS = [{"sku": 100 + n, "name": name}
            for n, name in enumerate(["kettle", "teapot", "mug", "saucer", "spoon"])]
CATALOG_TYPE = "application/vnd.shop.v2+json"
PAGE_SIZE = 2
stock_calls = 0
stock_lock = threading.Lock()


def catalog(query, headers):
    """One page of the catalog, with the headers that say how to get the next."""
    if headers.get("Accept") != CATALOG_TYPE:
        return 406, {"error": f"send Accept: {CATALOG_TYPE}"}, {}
    page = int(re.search(r"(?:^|&)page=(\d+)", query)[1]) if "page=" in query else 1
    items = PRODUCTS[(page - 1) * PAGE_SIZE:page * PAGE_SIZE]
    if not items:
        return 404, {"error": "no such page"}, {}
    extra = {"X-Total-Count": str(len(PRODUCTS))}
    if page * PAGE_SIZE < len(PRODUCTS):
        extra["Link"] = f'</catalog?page={page + 1}>; rel="next"'
    return 200, items, extra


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
        path, _, query = self.path.partition("?")
        extra = {}
        if path == "/catalog":
            status, body, extra = catalog(query, self.headers)
        else:
            status, body = answer(path)
        data = json.dumps(body).encode()
        self.send_response(status)
        for name, value in extra.items():
            self.send_header(name, value)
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
