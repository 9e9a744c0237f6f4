#!/usr/bin/python3
"""Talks to the scripted eAPI router with pyeapi, as an independent client of the protocol.

usage: pyeapi_check.py HOST PORT USER PASSWORD CA_FILE check|loop N
check: prints one JSON object with what pyeapi saw; loop: N "show version" exchanges, prints
the exchanges per second.
"""
import json
import ssl
import sys
import time

import pyeapi
from pyeapi.eapilib import CommandError


def main():
    host, port, user, password, ca_file, mode = sys.argv[1:7]
    ctx = ssl.create_default_context(cafile=ca_file)  # pyeapi would skip verification without it
    conn = pyeapi.client.connect(transport="https", host=host, port=int(port), username=user,
                                 password=password, context=ctx, timeout=10)
    node = pyeapi.client.Node(conn)
    if mode == "loop":
        n = int(sys.argv[7])
        start = time.monotonic()
        for _ in range(n):
            node.run_commands(["show version"])
        print(json.dumps({"per_second": n / (time.monotonic() - start)}))
        return
    out = {}
    out["model"] = node.run_commands(["show version"])[0]["modelName"]
    node.run_commands(["configure session py1", "hostname py-host", "commit"])
    text = node.run_commands(["show running-config"], encoding="text")[0]["output"]
    out["hostname_in_running"] = "hostname py-host" in text
    try:
        node.run_commands(["show bogus thing"])
        out["error"] = None
    except CommandError as e:
        out["error"] = {"code": e.error_code, "text": e.error_text}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
