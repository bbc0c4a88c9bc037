"""The gateway endpoint of bench/serve_bench.py written with the peers quarn serve is measured
against, one process each:

    python3 bench/serve_peers.py aiohttp PORT UPSTREAM     (aiohttp server + ClientSession)
    python3 bench/serve_peers.py fastapi PORT UPSTREAM     (FastAPI + httpx under uvicorn)

GET /agg asks UPSTREAM for /a/1, /b/2 and /c/3 at once and answers {"a": .., "b": .., "c": ..}
with the three `n` fields. Prints "ready PORT" once it listens.
"""
import asyncio
import sys


def aiohttp_app(upstream):
    import aiohttp
    from aiohttp import web

    async def start(app):
        app["session"] = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))

    async def stop(app):
        await app["session"].close()

    async def aggregate(request):
        session = request.app["session"]

        async def get(path):
            async with session.get(upstream + path) as answer:
                return (await answer.json())["n"]

        a, b, c = await asyncio.gather(get("/a/1"), get("/b/2"), get("/c/3"))
        return web.json_response({"a": a, "b": b, "c": c})

    app = web.Application()
    app.on_startup.append(start)
    app.on_cleanup.append(stop)
    app.router.add_get("/agg", aggregate)
    return app


def fastapi_app(upstream):
    import contextlib

    import httpx
    from fastapi import FastAPI

    clients = {}

    @contextlib.asynccontextmanager
    async def lifespan(app):
        limits = httpx.Limits(max_connections=None, max_keepalive_connections=1000)
        async with httpx.AsyncClient(base_url=upstream, limits=limits) as client:
            clients["upstream"] = client
            yield

    app = FastAPI(lifespan=lifespan)

    @app.get("/agg")
    async def aggregate():
        client = clients["upstream"]
        a, b, c = await asyncio.gather(client.get("/a/1"), client.get("/b/2"), client.get("/c/3"))
        return {"a": a.json()["n"], "b": b.json()["n"], "c": c.json()["n"]}

    return app


def main():
    kind, port, upstream = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    print(f"ready {port}", flush=True)
    if kind == "aiohttp":
        from aiohttp import web
        web.run_app(aiohttp_app(upstream), host="127.0.0.1", port=port, print=None,
                    access_log=None)
    else:
        import uvicorn
        uvicorn.run(fastapi_app(upstream), host="127.0.0.1", port=port, log_level="warning",
                    access_log=False)


if __name__ == "__main__":
    main()
