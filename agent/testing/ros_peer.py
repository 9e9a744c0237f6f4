#!/usr/bin/python3
"""A scripted RouterOS API router for tests.

Speaks the API on 127.0.0.1 (plain TCP, or TLS with --cert/--key, or anonymous-only TLS with
--anon-tls, as an api-ssl service without a certificate does), with a model of the router that a
test loads, inspects and drives over a control port (one JSON object per line each way):

  {"op": "load", "menus": {"/routing/filter/rule": [{...}, ...]}, "clock": "2026-12-26 10:00:00"}
  {"op": "state"}                    -> {"menus": {...}, "clock": "..."}
  {"op": "advance", "seconds": 130}  -> runs the schedulers that come due
  {"op": "fault", "cmd": "/routing/bgp/connection/add", "kind": "trap", "skip": 0, "count": 1}
       kinds: trap (message), stall (after_words), close (after_words), reserved, fatal (message)
  {"op": "log"}                      -> {"log": [[word, ...], ...]} every command sentence received
  {"op": "clear_log"}

The model is as strict as the router where the driver could trip: rows carry ".id" "*1".."*N" in
order; add refuses read-only and unknown attributes ("unknown parameter") and duplicates ("failure:
already have such entry"); remove, set, enable and disable of a missing ".id" trap ("no such
item"); an unknown menu traps "no such command prefix", an unknown verb "no such command"; any
command before login is answered "!fatal" "not logged in"; ".tag" is echoed on every sentence.
Schedulers fire when the clock passes their next run, count "run-count" and run the script forms
the agent writes (remove [find where name="..."], remove [find where comment~"..."], :log).

Run: ros_peer.py --dir DIR [--login plain|challenge] [--user U --password P] [--cert C --key K]
     [--anon-tls] [--listen 127.0.0.1|::1]
Writes DIR/ports ("API CONTROL") once listening.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time

LOCK = threading.RLock()
MENUS = {}
NEXT_ID = {}
CLOCK = [datetime.datetime(2026, 12, 26, 10, 0, 0)]
CLOCK_FORMAT = ["iso"]
LOG = []
FAULTS = []
RESOURCE = {"version": "7.16.2 (stable)", "board-name": "CHR", "cpu-load": "3", "uptime": "1w2d3h4m5s",
            "platform": "MikroTik", "architecture-name": "x86_64"}

# Menus the router has, with what add fills in and what it refuses.
KNOWN = {
    "/routing/filter/rule": {"defaults": {"disabled": "false", "inactive": "false", "invalid": "false", "dynamic": "false"},
                             "required": ["chain"]},
    "/routing/filter/address-list": {"defaults": {"disabled": "false", "dynamic": "false"}, "unique": ["list", "address"]},
    "/routing/filter/num-list": {"defaults": {"disabled": "false", "dynamic": "false"}},
    "/routing/filter/community-list": {"defaults": {"disabled": "false", "dynamic": "false"}},
    "/routing/bgp/connection": {"defaults": {"disabled": "false", "inactive": "false"}, "unique": ["name"],
                                "required": ["name"]},
    "/routing/bgp/template": {"defaults": {"disabled": "false", "builtin": "false"}, "unique": ["name"],
                              "required": ["name"]},
    "/routing/bgp/session": {"readonly_menu": True},
    "/routing/bgp/advertisements": {"readonly_menu": True},
    "/routing/route": {"readonly_menu": True},
    "/ip/firewall/address-list": {"defaults": {"disabled": "false", "dynamic": "false"}, "unique": ["list", "address"],
                                  "required": ["list", "address"]},
    "/ipv6/firewall/address-list": {"defaults": {"disabled": "false", "dynamic": "false"}, "unique": ["list", "address"],
                                    "required": ["list", "address"]},
    "/ip/firewall/filter": {"defaults": {"disabled": "false", "dynamic": "false", "invalid": "false"}},
    "/ipv6/firewall/filter": {"defaults": {"disabled": "false", "dynamic": "false", "invalid": "false"}},
    "/system/scheduler": {"defaults": {"disabled": "false", "run-count": "0", "owner": "admin",
                                       "policy": "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon"},
                          "unique": ["name"], "required": ["name"]},
    "/interface": {}, "/interface/bonding": {}, "/interface/vlan": {}, "/ip/address": {}, "/ipv6/address": {},
    "/ip/vrf": {}, "/ip/route": {}, "/ipv6/route": {}, "/mpls/interface": {}, "/mpls/ldp": {},
    "/routing/ospf/instance": {}, "/routing/ospf/area": {}, "/routing/ospf/interface-template": {},
    "/routing/isis/instance": {}, "/routing/isis/interface-template": {},
}
# Attributes a print shows that an add or set refuses.
READ_ONLY = {"dynamic", "invalid", "inactive", "builtin", "default", "run-count", "next-run", "owner",
             "running", "active", "established", "creation-time", ".about", ".nextid"}


def clock_text():
    c = CLOCK[0]
    if CLOCK_FORMAT[0] == "old":
        return c.strftime("%b/%d/%Y").lower(), c.strftime("%H:%M:%S")
    return c.strftime("%Y-%m-%d"), c.strftime("%H:%M:%S")


def parse_time(date, tm):
    return datetime.datetime.strptime(date + " " + tm, "%Y-%m-%d %H:%M:%S")


def parse_interval(text):
    total = 0
    for num, unit in re.findall(r"(\d+)([wdhms]?)", text):
        total += int(num) * {"w": 604800, "d": 86400, "h": 3600, "m": 60, "s": 1, "": 1}[unit]
    return total


def new_id(menu):
    NEXT_ID[menu] = NEXT_ID.get(menu, 0) + 1
    return "*%X" % NEXT_ID[menu]


# ---- word codec --------------------------------------------------------------------------

def enc_len(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x4000:
        return (n | 0x8000).to_bytes(2, "big")
    if n < 0x200000:
        return (n | 0xC00000).to_bytes(3, "big")
    return (n | 0xE0000000).to_bytes(4, "big")


def enc_word(w):
    b = w.encode() if isinstance(w, str) else w
    return enc_len(len(b)) + b


class Closed(Exception):
    pass


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise Closed()
        out += chunk
    return out


def read_word(conn):
    b = read_exact(conn, 1)[0]
    if b < 0x80:
        n = b
    elif b & 0xC0 == 0x80:
        n = ((b & 0x3F) << 8) | read_exact(conn, 1)[0]
    elif b & 0xE0 == 0xC0:
        n = ((b & 0x1F) << 16) | int.from_bytes(read_exact(conn, 2), "big")
    elif b & 0xF0 == 0xE0:
        n = ((b & 0x0F) << 24) | int.from_bytes(read_exact(conn, 3), "big")
    else:
        raise Closed()
    if n > 1 << 20:
        raise Closed()
    return read_exact(conn, n).decode("utf-8", "replace")


def read_sentence(conn):
    words = []
    while True:
        w = read_word(conn)
        if w == "":
            if words:
                return words
            continue
        words.append(w)


# ---- the model ---------------------------------------------------------------------------

def trap(msg, category=None):
    s = ["!trap"]
    if category is not None:
        s.append("=category=%d" % category)
    s.append("=message=" + msg)
    return s


def matches_queries(row, queries):
    for q in queries:
        if q.startswith("#"):
            continue
        if q.startswith("-"):
            if q[1:] in row:
                return False
            continue
        if "=" in q:
            k, v = q.split("=", 1)
            if row.get(k) != v:
                return False
        elif q not in row:
            return False
    return True


def flag(v):
    return {"yes": "true", "no": "false"}.get(v, v)


def check_unique(menu, row, skip_id=None):
    for other in MENUS.get(menu, []):
        if other.get(".id") == skip_id:
            continue
        keys = KNOWN.get(menu, {}).get("unique", [])
        if keys and all(other.get(k) == row.get(k) for k in keys):
            return False
    return True


def find_rows(menu, ids):
    rows = MENUS.get(menu, [])
    out = []
    for i in ids.split(","):
        hit = [r for r in rows if r.get(".id") == i]
        if not hit:
            return None
        out.extend(hit)
    return out


def run_command(cmd, attrs, queries):
    """Returns the reply sentences (lists of words, without the .tag) of one command."""
    if cmd == "/system/clock/print":
        d, t = clock_text()
        return [["!re", "=time=" + t, "=date=" + d, "=time-zone-autodetect=false", "=time-zone-name=UTC",
                 "=gmt-offset=+00:00", "=dst-active=false"], ["!done"]]
    if cmd == "/system/resource/print":
        if not RESOURCE:
            return [["!done"]]
        return [["!re"] + ["=%s=%s" % kv for kv in RESOURCE.items()], ["!done"]]
    if "/" not in cmd[1:]:
        return [trap("no such command prefix"), ["!done"]]
    menu, verb = cmd.rsplit("/", 1)
    if menu not in KNOWN and menu not in MENUS:
        return [trap("no such command prefix"), ["!done"]]
    rules = KNOWN.get(menu, {})
    rows = MENUS.setdefault(menu, [])
    if verb == "print":
        sel = [r for r in rows if matches_queries(r, queries)]
        if "count-only" in attrs:
            return [["!done", "=ret=%d" % len(sel)]]
        prop = attrs.get(".proplist")
        props = prop.split(",") if prop else None
        out = []
        for r in sel:
            out.append(["!re"] + ["=%s=%s" % (k, v) for k, v in r.items() if props is None or k in props])
        return out + [["!done"]]
    if rules.get("readonly_menu") and verb in ("add", "set", "remove"):
        return [trap("no such command"), ["!done"]]
    if verb == "add":
        row = {".id": None}
        for k, v in attrs.items():
            if k in READ_ONLY or k.startswith("."):
                return [trap("unknown parameter"), ["!done"]]
            row[k] = flag(v) if k == "disabled" else v
        for k in rules.get("required", []):
            if k not in row:
                return [trap("failure: %s not specified" % k, 1), ["!done"]]
        for k, v in rules.get("defaults", {}).items():
            row.setdefault(k, v)
        if menu == "/system/scheduler":
            start = None
            if "start-date" in row and "start-time" in row:
                try:
                    start = parse_time(row["start-date"], row["start-time"])
                except ValueError:
                    return [trap("invalid value for argument start-date"), ["!done"]]
            else:
                row["start-date"], row["start-time"] = clock_text()
                start = CLOCK[0] + datetime.timedelta(seconds=parse_interval(row.get("interval", "0s")))
            row["_next"] = start.strftime("%Y-%m-%d %H:%M:%S")
            row["next-run"] = row["_next"]
        if not check_unique(menu, row):
            return [trap("failure: already have such entry", 1), ["!done"]]
        row[".id"] = new_id(menu)
        rows.append(row)
        return [["!done", "=ret=" + row[".id"]]]
    if verb in ("remove", "set", "enable", "disable"):
        if ".id" not in attrs:
            return [trap("no such item", 1), ["!done"]] if verb == "remove" else [trap("no such item"), ["!done"]]
        hit = find_rows(menu, attrs[".id"])
        if hit is None:
            return [trap("no such item"), ["!done"]]
        if verb == "remove":
            for r in hit:
                rows.remove(r)
            return [["!done"]]
        if verb in ("enable", "disable"):
            for r in hit:
                r["disabled"] = "false" if verb == "enable" else "true"
            return [["!done"]]
        for k in attrs:
            if k != ".id" and (k in READ_ONLY or k.startswith(".")):
                return [trap("unknown parameter"), ["!done"]]
        for r in hit:
            for k, v in attrs.items():
                if k != ".id":
                    r[k] = flag(v) if k == "disabled" else v
        return [["!done"]]
    return [trap("no such command"), ["!done"]]


def split_script(script):
    out, cur, q, esc = [], "", False, False
    for c in script:
        if esc:
            cur += c
            esc = False
        elif c == "\\" and q:
            cur += c
            esc = True
        elif c == '"':
            cur += c
            q = not q
        elif c == ";" and not q:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        out.append(cur.strip())
    return out


def run_script(script):
    """The script forms of the safety scheduler: remove [find where a="x" / a~"re"], :log."""
    for cmd in split_script(script):
        if cmd.startswith(":log"):
            LOG.append(["script-log", cmd])
            continue
        m = re.match(r'^(/\S+(?:\s+[a-z0-9-]+)*?)\s+remove\s+\[\s*find\s+(?:where\s+)?(.*)\]\s*$', cmd)
        if not m:
            m2 = re.match(r'^(/\S+)/remove\s+\[\s*find\s+(?:where\s+)?(.*)\]\s*$', cmd)
            if not m2:
                LOG.append(["script-error", cmd])
                return
            m = m2
        menu = "/".join(p for p in re.split(r"[\s/]+", m.group(1)) if p)
        menu = "/" + menu
        conds = re.findall(r'([a-z.-]+)\s*(=|~)\s*"((?:[^"\\]|\\.)*)"', m.group(2))
        rows = MENUS.get(menu, [])
        keep = []
        for r in rows:
            sel = True
            for k, op, v in conds:
                val = r.get(k)
                if val is None or (op == "=" and val != v) or (op == "~" and not re.search(v, val)):
                    sel = False
            if not sel:
                keep.append(r)
        MENUS[menu] = keep


def run_schedulers():
    while True:
        due = None
        for r in MENUS.get("/system/scheduler", []):
            if r.get("disabled") == "true" or "_next" not in r:
                continue
            nxt = datetime.datetime.strptime(r["_next"], "%Y-%m-%d %H:%M:%S")
            if nxt <= CLOCK[0] and (due is None or nxt < due[0]):
                due = (nxt, r)
        if due is None:
            return
        nxt, r = due
        r["run-count"] = str(int(r.get("run-count", "0")) + 1)
        step = parse_interval(r.get("interval", "0s"))
        if step <= 0:
            r.pop("_next")
        else:
            r["_next"] = (nxt + datetime.timedelta(seconds=step)).strftime("%Y-%m-%d %H:%M:%S")
            r["next-run"] = r["_next"]
        run_script(r.get("on-event", ""))


def visible_menus():
    return {m: [{k: v for k, v in r.items() if not k.startswith("_")} for r in rows] for m, rows in MENUS.items()}


# ---- API sessions ------------------------------------------------------------------------

def take_fault(cmd):
    for f in FAULTS:
        if f.get("cmd", "*") not in ("*", cmd):
            continue
        if f.get("skip", 0) > 0:
            f["skip"] -= 1
            continue
        f["count"] = f.get("count", 1) - 1
        if f["count"] <= 0:
            FAULTS.remove(f)
        return f
    return None


def serve_api(conn, args):
    logged_in = False
    challenge = None
    try:
        while True:
            words = read_sentence(conn)
            cmd = words[0]
            attrs, queries, tag = {}, [], None
            for w in words[1:]:
                if w.startswith("=.tag="):
                    tag = w[len("=.tag="):]
                elif w.startswith("="):
                    k, _, v = w[1:].partition("=")
                    attrs[k] = v
                elif w.startswith("?"):
                    queries.append(w[1:])
            with LOCK:
                LOG.append(words)
                fault = take_fault(cmd) if logged_in else None
            if cmd == "/login":
                if args.login == "challenge" and "response" not in attrs:
                    challenge = secrets.token_bytes(16)
                    reply = [["!done", "=ret=" + challenge.hex()]]
                elif args.login == "challenge":
                    want = "00" + hashlib.md5(b"\x00" + args.password.encode() + challenge).hexdigest()
                    ok = attrs.get("name") == args.user and attrs.get("response") == want
                    reply = [["!done"]] if ok else [trap("invalid user name or password (6)"), ["!done"]]
                    logged_in = ok
                else:
                    ok = attrs.get("name") == args.user and attrs.get("password") == args.password
                    reply = [["!done"]] if ok else [trap("invalid user name or password (6)"), ["!done"]]
                    logged_in = ok
                with LOCK:
                    fault = take_fault("/login")
            elif not logged_in:
                conn.sendall(enc_word("!fatal") + enc_word("not logged in") + b"\x00")
                return
            else:
                with LOCK:
                    if fault and fault["kind"] == "trap":
                        reply = [trap(fault.get("message", "failure: simulated fault")), ["!done"]]
                    else:
                        reply = run_command(cmd, attrs, queries)
            if fault and fault["kind"] == "fatal":
                conn.sendall(enc_word("!fatal") + enc_word(fault.get("message", "session terminated on request")) + b"\x00")
                return
            out = []
            for s in reply:
                if tag is not None:
                    s = s + ["=.tag=" + tag]
                out.extend(s + [""])
            if fault and fault["kind"] in ("stall", "close", "reserved"):
                n = fault.get("after_words", 1)
                data = b"".join(enc_word(w) for w in out[:n])
                if fault["kind"] == "reserved":
                    data += b"\xf0\x00\x00\x00\x00"
                conn.sendall(data)
                if fault["kind"] == "close":
                    return
                if fault["kind"] == "stall":
                    time.sleep(fault.get("seconds", 3600))
                    return
                continue
            conn.sendall(b"".join(enc_word(w) for w in out))
    except (Closed, OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve_control(conn):
    f = conn.makefile("rw")
    for line in f:
        req = json.loads(line)
        op = req.get("op")
        with LOCK:
            if op == "load":
                for m, rows in req.get("menus", {}).items():
                    MENUS[m] = []
                    NEXT_ID[m] = 0
                    for r in rows:
                        r = dict(r)
                        if ".id" not in r:
                            r[".id"] = new_id(m)
                        else:
                            NEXT_ID[m] = max(NEXT_ID[m], int(r[".id"][1:], 16))
                        MENUS[m].append(r)
                if "clock" in req:
                    CLOCK[0] = datetime.datetime.strptime(req["clock"], "%Y-%m-%d %H:%M:%S")
                if "clock_format" in req:
                    CLOCK_FORMAT[0] = req["clock_format"]
                if "resource" in req:
                    RESOURCE.clear()
                    RESOURCE.update(req["resource"])
                resp = {"ok": True}
            elif op == "state":
                resp = {"menus": visible_menus(), "clock": CLOCK[0].strftime("%Y-%m-%d %H:%M:%S")}
            elif op == "advance":
                target = CLOCK[0] + datetime.timedelta(seconds=req["seconds"])
                CLOCK[0] = target
                run_schedulers()
                resp = {"ok": True}
            elif op == "fault":
                FAULTS.append({k: v for k, v in req.items() if k != "op"})
                resp = {"ok": True}
            elif op == "log":
                resp = {"log": LOG}
            elif op == "clear_log":
                del LOG[:]
                resp = {"ok": True}
            else:
                resp = {"error": "unknown op"}
        f.write(json.dumps(resp) + "\n")
        f.flush()


def accept_loop(sock, handler):
    while True:
        try:
            c, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(c,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--login", default="plain")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--anon-tls", action="store_true")
    ap.add_argument("--listen", default="127.0.0.1")
    args = ap.parse_args()

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    elif args.anon_tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.maximum_version = ssl.TLSVersion.TLSv1_2
        tls.set_ciphers("aNULL:@SECLEVEL=0")

    api = socket.socket(socket.AF_INET6 if ":" in args.listen else socket.AF_INET)
    api.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    api.bind((args.listen, 0))
    api.listen(16)
    ctl = socket.socket()
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(4)

    def api_handler(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            try:
                c = tls.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError):
                c.close()
                return
        serve_api(c, args)

    threading.Thread(target=accept_loop, args=(ctl, serve_control), daemon=True).start()
    tmp = os.path.join(args.dir, "ports.tmp")
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (api.getsockname()[1], ctl.getsockname()[1]))
    os.rename(tmp, os.path.join(args.dir, "ports"))
    accept_loop(api, api_handler)


if __name__ == "__main__":
    main()
