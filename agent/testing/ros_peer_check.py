#!/usr/bin/python3
"""Drives ros_peer.py with Debian's librouteros, an independent RouterOS API client: both login
forms, print, add, remove and a trap. The peer speaks the protocol as the field's client knows it,
not only as the agent's client does."""

import os
import subprocess
import sys
import tempfile
import time

from librouteros import connect
from librouteros.exceptions import TrapError
from librouteros.login import plain, token


def start(peer, tmp, login):
    d = tempfile.mkdtemp(dir=tmp)
    proc = subprocess.Popen(["/usr/bin/python3", peer, "--dir", d, "--login", login])
    for _ in range(500):
        if os.path.exists(os.path.join(d, "ports")):
            break
        time.sleep(0.02)
    with open(os.path.join(d, "ports")) as f:
        return proc, int(f.read().split()[0])


def check(peer, tmp, login, method):
    proc, port = start(peer, tmp, login)
    try:
        api = connect(host="127.0.0.1", port=port, username="admin", password="secret", login_method=method)
        lists = api.path("ip", "firewall", "address-list")
        rid = lists.add(list="tarn-x", address="192.0.2.0/24")
        rows = list(lists)
        assert [r[".id"] for r in rows] == [rid] and rows[0]["address"] == "192.0.2.0/24", rows
        try:
            lists.add(list="tarn-x", address="192.0.2.0/24")
            raise AssertionError("duplicate add was accepted")
        except TrapError as e:
            assert "already have such entry" in str(e), e
        try:
            tuple(api.path("no", "such", "menu"))
            raise AssertionError("unknown menu was accepted")
        except TrapError as e:
            assert "no such command prefix" in str(e), e
        lists.remove(rid)
        assert list(lists) == []
        clock = list(api.path("system", "clock"))
        assert clock[0]["date"] == "2026-12-26", clock
        tagged = list(api("/system/clock/print", **{".tag": "t1"}))
        assert tagged and all(s.get(".tag") == "t1" for s in tagged), tagged
        try:
            connect(host="127.0.0.1", port=port, username="admin", password="wrong", login_method=method)
            raise AssertionError("a wrong password logged in")
        except TrapError as e:
            assert "invalid user name or password" in str(e), e
    finally:
        proc.kill()
        proc.wait()


def main():
    peer = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        check(peer, tmp, "plain", plain)
        check(peer, tmp, "challenge", token)
    print("ok")


if __name__ == "__main__":
    main()
