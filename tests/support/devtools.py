"""A tiny DevTools-protocol client for page tests (headless Chromium and
QtWebEngine's remote debugging port)."""

import asyncio
import json
import urllib.request

import websockets


class DevToolsError(Exception):
    pass


class Page:
    """One page target: send commands, collect events."""

    def __init__(self, ws):
        self._ws = ws
        self._next_id = 0
        self._waiting = {}
        self.events = []
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def connect(cls, ws_url):
        ws = await websockets.connect(ws_url, max_size=None, ping_interval=None)
        return cls(ws)

    async def _read(self):
        try:
            async for text in self._ws:
                msg = json.loads(text)
                if "id" in msg:
                    fut = self._waiting.pop(msg["id"], None)
                    if fut and not fut.done():
                        fut.set_result(msg)
                else:
                    self.events.append(msg)
        except websockets.ConnectionClosed:
            pass
        for fut in self._waiting.values():
            if not fut.done():
                fut.set_exception(DevToolsError("connection closed"))

    async def send(self, method, timeout=30, **params):
        self._next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self._waiting[self._next_id] = fut
        await self._ws.send(json.dumps({"id": self._next_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, timeout)
        if "error" in msg:
            raise DevToolsError(f"{method}: {msg['error']}")
        return msg.get("result", {})

    async def evaluate(self, expression, timeout=30):
        """Value of a JavaScript expression (promises are awaited)."""
        result = await self.send("Runtime.evaluate", timeout=timeout, expression=expression,
                                 awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression[:80]}...: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=30, interval=0.05):
        """Polls until the expression is truthy; returns its value."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            try:
                value = await self.evaluate(expression)
                if value:
                    return value
            except DevToolsError:
                pass  # e.g. while a navigation replaces the context
            if loop.time() > deadline:
                raise TimeoutError(f"waited {timeout} s for: {expression}")
            await asyncio.sleep(interval)

    def console_calls(self):
        return [e["params"] for e in self.events if e.get("method") == "Runtime.consoleAPICalled"]

    async def close(self):
        await self._ws.close()
        self._reader.cancel()


def page_targets(port, host="127.0.0.1"):
    with urllib.request.urlopen(f"http://{host}:{port}/json/list", timeout=10) as reply:
        return [t for t in json.load(reply) if t.get("type") == "page"]
