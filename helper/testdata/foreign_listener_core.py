#!/usr/bin/python3
# Stands in for the proxy core in a readiness test: it stays up, but the
# listeners on its inbound port belong to another process (another user who
# took the port first), whose pid it writes to $FOREIGN_PID_FILE.
import json
import os
import socket
import sys
import time

config = json.load(sys.stdin)
port = config["inbounds"][0]["port"]
if os.fork() == 0:
    os.setsid()
    # Not the core's output: the applier reads that to its end.
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    held = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(family, kind)
            s.bind((host, port))
            if kind == socket.SOCK_STREAM:
                s.listen(8)
            held.append(s)
    with open(os.environ["FOREIGN_PID_FILE"] + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.environ["FOREIGN_PID_FILE"] + ".tmp", os.environ["FOREIGN_PID_FILE"])
    time.sleep(60)
    sys.exit(0)
time.sleep(60)
