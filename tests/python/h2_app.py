"""An ASGI app for the HTTP/2 test: answers every request with the protocol version it saw."""
import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = json.dumps({"version": scope["http_version"], "path": scope["path"]}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
