"""An independent client (python3-websockets) drives the headless agent."""
import asyncio
import json
import sys

import websockets

from agent_process import Agent, free_port

RC = "RC test\nV1 in 0 PULSE(0 1 0 1n 1n 1 2)\nR1 in out 1k\nC1 out 0 1u\n.tran 10u 5m\n.end\n"
# Many tiny steps: runs for minutes unless cancelled.
LONG = "slow\nV1 in 0 SIN(0 1 1k)\nR1 in out 1k\nC1 out 0 1u\n.tran 1n 100 0 1n\n.end\n"


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 60))


def expect_keys(message, keys):
    assert list(message) == keys, f"keys {list(message)} != {keys}: {message}"


async def main(exe):
    port = free_port()
    agent = Agent(exe, port)
    try:
        agent.wait_for(f"WebSocket server listening on 127.0.0.1:{port}")
        ngspice = agent.wait_for("ngspice detected at: ").split("ngspice detected at: ", 1)[1]
        uri = f"ws://127.0.0.1:{port}"

        try:
            async with websockets.connect(uri, origin="http://localhost:3001"):
                raise AssertionError("upgrade from a foreign origin was accepted")
        except websockets.exceptions.InvalidStatusCode as e:
            assert e.status_code == 403, e

        async with websockets.connect(uri, origin="http://localhost:3000") as ws, \
                websockets.connect(uri, origin="http://127.0.0.1:3000") as other:
            await ws.send(json.dumps({"id": "h", "type": "handshake", "origin": "http://localhost:3000",
                                      "version": "1.0", "timestamp": 1}))
            hello = await recv(ws)
            expect_keys(hello, ["id", "type", "timestamp", "success", "agentVersion", "ngspicePath",
                                "capabilities"])
            assert hello["success"] is True and hello["agentVersion"] == "1.0.0"
            assert hello["ngspicePath"] == ngspice
            assert hello["capabilities"] == {"ltspiceAvailable": False, "ngspiceAvailable": True,
                                             "supportedAnalyses": ["transient", "ac", "dc"],
                                             "maxSimulationTime": 120}

            await ws.send(json.dumps({"id": "p", "type": "ping", "timestamp": 1}))
            pong = await recv(ws)
            expect_keys(pong, ["id", "type", "timestamp", "status"])
            assert pong["type"] == "pong" and pong["status"] == "ready"

            await ws.send(json.dumps({"id": "l", "type": "list_libraries", "simulator": "ngspice",
                                      "timestamp": 1}))
            libs = await recv(ws)
            assert list(libs)[:5] == ["id", "type", "timestamp", "success", "libraries"], libs
            assert libs["type"] == "list_libraries_response" and libs["success"] is True
            assert libs["libraries"] == sorted(set(libs["libraries"]))

            await ws.send(json.dumps({"id": "s1", "type": "simulate", "netlist": RC, "simulator": "ngspice",
                                      "timestamp": 1}))
            progress = await recv(ws)
            expect_keys(progress, ["id", "type", "requestId", "timestamp", "stage", "message"])
            assert progress["type"] == "simulation_progress" and progress["requestId"] == "s1"
            result = await recv(ws)
            expect_keys(result, ["id", "type", "requestId", "timestamp", "success", "results", "executionTime",
                                 "simulator"])
            assert result["success"] is True and result["simulator"] == "ngspice", result.get("error")
            results = result["results"]
            assert list(results)[:3] == ["time", "traces", "analysis_type"], list(results)
            assert results["analysis_type"] == "transient"
            out = [t for t in results["traces"] if t["name"] == "v(out)"]
            assert out and list(out[0]) == ["name", "data", "unit"]
            assert abs(out[0]["data"][-1] - 0.9933) < 0.01, out[0]["data"][-1]

            # Cancel a long run from the other connection.
            agent.wait_for("Simulation completed with ngspice")
            await ws.send(json.dumps({"id": "s2", "type": "simulate", "netlist": LONG, "simulator": "ngspice",
                                      "timestamp": 1}))
            assert (await recv(ws))["type"] == "simulation_progress"
            agent.wait_for("ngspice process started with PID: ", new_only=True)
            # The start line comes just before the id is published: a cancel in
            # between signals nothing, so repeat it until one reaches the child.
            for attempt in range(100):
                await other.send(json.dumps({"id": "c", "type": "cancel", "requestId": "s2", "timestamp": 1}))
                cancel = await recv(other)
                expect_keys(cancel, ["id", "type", "requestId", "timestamp", "success"])
                assert cancel["success"] is True and cancel["requestId"] == "s2"
                try:
                    agent.wait_for("Sent kill signals to process", timeout=2, new_only=True)
                    break
                except AssertionError:
                    await asyncio.sleep(0.1)
            else:
                raise AssertionError("no cancel reached the simulator")
            cancelled = await recv(ws)
            expect_keys(cancelled, ["id", "type", "requestId", "timestamp", "success", "error", "executionTime",
                                    "simulator"])
            assert cancelled["error"] == "Simulation cancelled", cancelled
            await ws.send(json.dumps({"id": "p2", "type": "ping", "timestamp": 1}))
            assert (await recv(ws))["status"] == "ready"
        agent.wait_for("Connection closed")
    finally:
        agent.stop()
    print("python client: all checks passed")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
