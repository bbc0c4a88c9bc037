"""Front-end and analysis speed: quarn.check on generated programs of 1 MB and 10 MB, side by
side with CPython's compile() on Python source of the same size, in one run.

    python3 bench/check_bench.py [--sizes 1,10] [--repeat 5]

Reports seconds per run (best of --repeat), MB/s, the per-byte speed ratio against compile() at
1 MB, and the linearity of check (time at 10 MB over time at 1 MB; 10.0 is perfectly linear).
"""
import argparse
import gc
import time

import quarn

MB = 1_000_000


def quarn_unit(i):
    """One self-contained slice of a realistic program: an endpoint, a contract, two flows that
    call each other, fetches with pipelines, a fallible binding matched with retries, a budget."""
    return f"""
endpoint svc{i} {{
  base: "https://svc{i}.example.com/v1"
  auth: Bearer($TOKEN_{i})
  timeout: 5s
  retry: 2 backoff(exponential)
  cache: ttl(30s)
}}

contract Item{i} {{
  id: Int where (> 0)
  name: String where (length in 1..80)
  price: Float where (>= 0)
  tags: String[]
  owner: User{i}?
}}

type User{i} {{
  id: Int
  login: String
  email: Email?
}}

flow load_items{i}(category: String, page: Int) -> Item{i}[] budget(requests: 3) {{
  fetch svc{i} /categories/{{category}}/items params {{ page: page, size: 50 }}
    | filter(.price > 10 and .name != "")
    | sort(by: .price desc)
    | take(20)
    -> items: Item{i}[]
  return items
}}

flow summary{i}(user: Int) -> String budget(requests: 8) {{
  fetch svc{i} /users/{{user}} -> owner: Result<User{i}, NotFound>
  let first = load_items{i}("books", 1)
  let second = load_items{i}("games", 2)
  match owner {{
    Ok(u) => {{ log "owner {{u.login}} of {{user}}" }}
    Err(NotFound) => {{ log "no owner {{user}}" }}
    Err(e) => {{ log "failed: {{e}}" }}
  }}
  return "done {{user}}"
}}

fetch svc{i} /status -> status{i}: Result<Int, ServerError>
let report{i} = match status{i} {{
  Ok(code) => summary{i}(code * 2 + 1)
  Err(e) => "unavailable"
}}
log report{i}
"""


def python_unit(i):
    """A slice of ordinary Python of similar density: a class, functions, comprehensions."""
    return f'''
class Service{i}:
    """Client for service {i}."""

    def __init__(self, base="https://svc{i}.example.com/v1", token=None, timeout=5.0):
        self.base = base
        self.token = token
        self.timeout = timeout
        self.cache = {{}}

    def load_items(self, category, page=1):
        items = self.get(f"/categories/{{category}}/items", page=page, size=50)
        items = [item for item in items if item["price"] > 10 and item["name"] != ""]
        items.sort(key=lambda item: item["price"], reverse=True)
        return items[:20]

    def summary(self, user):
        try:
            owner = self.get(f"/users/{{user}}")
        except KeyError:
            return f"no owner {{user}}"
        first = self.load_items("books", 1)
        second = self.load_items("games", 2)
        print(f"owner {{owner['login']}} has {{len(first)}} items")
        return f"done {{user}}"


def report_{i}(service, status):
    if status.get("ok"):
        return service.summary(status["code"] * 2 + 1)
    return "unavailable"
'''


def generate(unit, size):
    parts, total, i = [], 0, 0
    while total < size:
        text = unit(i)
        parts.append(text)
        total += len(text)
        i += 1
    return "".join(parts)


def best_time(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,10", help="program sizes in MB, comma separated")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    sizes = [float(s) for s in args.sizes.split(",")]

    results = {}
    print(f"{'size':>6} {'quarn.check':>12} {'MB/s':>8} {'compile()':>11} {'MB/s':>8} {'ratio':>7}")
    for size in sizes:
        src = generate(quarn_unit, int(size * MB))
        py = generate(python_unit, int(size * MB))
        diagnostics = quarn.check(src)
        check_time = best_time(lambda: quarn.check(src), args.repeat)
        # compile() grows faster than linearly on huge modules; it is only compared at 1 MB.
        compile_time = best_time(lambda: compile(py, "<bench>", "exec"), max(1, args.repeat // 2))
        check_rate = len(src) / MB / check_time
        compile_rate = len(py) / MB / compile_time
        results[size] = check_time
        print(f"{size:>5.0f}M {check_time:>11.4f}s {check_rate:>8.1f} {compile_time:>10.4f}s "
              f"{compile_rate:>8.1f} {check_rate / compile_rate:>6.1f}x"
              f"   ({len(diagnostics)} diagnostics)")
    if len(sizes) >= 2:
        small, large = sizes[0], sizes[-1]
        growth = results[large] / results[small]
        print(f"linearity: check time at {large:.0f} MB / at {small:.0f} MB = {growth:.2f} "
              f"(input grew {large / small:.0f}x)")


if __name__ == "__main__":
    main()
