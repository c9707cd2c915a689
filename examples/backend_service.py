"""A small stand-in for the product's backend service.

It answers on a ZeroMQ REP socket bound to 127.0.0.1 at the port the launcher hands over in QLDESK_ZMQ_PORT:
the launcher's readiness request ("commands") and the frontend's request for the simulated acquisition's
settings. It stops on SIGTERM.
"""
import json
import os
import signal

import zmq

COMMANDS = {
    "commands": "get all possible commands",
    "acquisition": "settings of the simulated acquisition",
}
ACQUISITION = {"channels": 8, "srate": 250.0, "seconds": 4.0, "seed": 20260301, "line_hz": 50.0}


def reply_to(request):
    try:
        command = json.loads(request).get("command")
    except (ValueError, AttributeError):
        return {"error": "request is not a JSON object"}
    if command == "commands":
        return {"commands": COMMANDS}
    if command == "acquisition":
        return ACQUISITION
    return {"error": f"unknown command {command!r}"}


def main():
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    context = zmq.Context()
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind(f"tcp://127.0.0.1:{os.environ['QLDESK_ZMQ_PORT']}")
    poller = zmq.Poller()
    poller.register(socket, zmq.POLLIN)
    while not stopping:
        if dict(poller.poll(200)).get(socket):
            socket.send_string(json.dumps(reply_to(socket.recv())))
    socket.close()
    context.term()


if __name__ == "__main__":
    main()
