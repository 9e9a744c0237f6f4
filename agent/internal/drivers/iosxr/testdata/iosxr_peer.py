#!/usr/bin/python3
"""A scripted IOS XR NETCONF server for the driver tests, run by sshd as the "netconf" subsystem.

It keeps a model of an IOS XR box in STATE_DIR/state.json, shared by every session (one process
per session, serialised by the state file's lock):

  running     committed configuration: model root name -> XML text of that root element
  candidate   the shared candidate in the same form, or null when it holds no changes
  lock        the session holding the candidate lock ({"session", "pid"}) or null
  commits     the configuration before each commit point, oldest first (the commit database)
  pending     a confirmed commit waiting for its confirming commit: {"deadline", "before"}; when
              the deadline passes the box goes back to "before" on its own
  cli         commands received through cli-exec
  faults      {"lock": "held" | "validate": msg | "commit": msg | "edit": {root: msg} |
               "slow": {operation: seconds}}

edit-config merges into the candidate by the models' list keys, as the router does; with
rollback-on-error a failing edit leaves the candidate as it was. validate (and commit) refuse a
policy without its end line and a static route via an interface the candidate lacks. A commit
without changes makes no commit point; roll-back-configuration-last N goes back N commit points
(the rollback element with an input wrapper is an unknown element, as on the router). Unlock
discards uncommitted changes; when the lock owner's session ends, its lock is released and the
candidate discarded. get serves the operational models from TESTDATA_DIR (oper_*.xml);
get-config on them returns empty data. Both apply subtree filters (RFC 6241, list keys kept).

Usage:
  iosxr_peer.py STATE_DIR TESTDATA_DIR    serve one session on stdin/stdout
  iosxr_peer.py show STATE_DIR            print the state as JSON
"""
import copy
import json
import os
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../testing/peers"))
from peerkit import BASE_NS, NetconfPeer, StateFile, message_id, rpc_reply  # noqa: E402

XR = "http://cisco.com/ns/yang/"
OPER = {XR + "Cisco-IOS-XR-ipv4-bgp-oper": "oper_bgp.xml", XR + "Cisco-IOS-XR-shellutil-oper": "oper_system_time.xml"}
ROLLBACK_NS = XR + "Cisco-IOS-XR-cfgmgr-rollback-act"
CLI_NS = XR + "Cisco-IOS-XR-cli-act"
MODULES = [
    ("Cisco-IOS-XR-ipv4-bgp-cfg", "2019-04-05"), ("Cisco-IOS-XR-ipv4-bgp-oper", "2019-04-05"),
    ("Cisco-IOS-XR-policy-repository-cfg", "2017-09-07"), ("Cisco-IOS-XR-ifmgr-cfg", "2017-09-07"),
    ("Cisco-IOS-XR-ip-static-cfg", "2019-01-31"), ("Cisco-IOS-XR-shellutil-oper", "2015-11-09"),
    ("Cisco-IOS-XR-cfgmgr-rollback-act", "2016-04-17"), ("Cisco-IOS-XR-cli-act", "2018-04-09"),
    ("Cisco-IOS-XR-infra-rsi-cfg", "2018-06-15"), ("Cisco-IOS-XR-ipv4-io-cfg", "2018-01-11"),
    ("Cisco-IOS-XR-ipv6-ma-cfg", "2018-01-23"), ("Cisco-IOS-XR-l2-eth-infra-cfg", "2017-05-01"),
]
CAPS = ["urn:ietf:params:netconf:capability:candidate:1.0", "urn:ietf:params:netconf:capability:validate:1.1",
        "urn:ietf:params:netconf:capability:rollback-on-error:1.0",
        "urn:ietf:params:netconf:capability:confirmed-commit:1.1"] + [
    "%s%s?module=%s&amp;revision=%s" % (XR, m, m, r) for m, r in MODULES]

# List entries and their keys: entries of the same name merge when their keys are equal.
KEYS = {
    "prefix-set": ["set-name"], "community-set": ["set-name"], "large-community-set": ["set-name"],
    "as-path-set": ["set-name"], "route-policy": ["route-policy-name"],
    "interface-configuration": ["active", "interface-name"], "regular-address": ["address"],
    "vrf-prefix": ["prefix", "prefix-length"], "vrf-next-hop-interface-name": ["interface-name"],
    "vrf-next-hop-next-hop-address": ["next-hop-address"],
    "vrf-next-hop-interface-name-next-hop-address": ["interface-name", "next-hop-address"],
    "instance": ["instance-name"], "instance-as": ["as"], "four-byte-as": ["as"], "global-af": ["af-name"],
    "sourced-network": ["network-addr", "network-prefix"], "aggregate-address": ["aggregate-addr", "aggregate-prefix"],
    "neighbor": ["neighbor-address"], "neighbor-af": ["af-name"], "rpki-server": ["server"],
    "neighbor-group": ["neighbor-group-name"], "neighbor-group-af": ["af-name"], "vrf": ["vrf-name"], "mtu": ["owner"],
    "af-data": ["af-name"],
}
# Children the router writes first whatever the order they were merged in.
FIRST = {"bgp-entity": ["neighbor-groups"]}


def ns_of(tag):
    return tag[1:].split("}")[0] if tag.startswith("{") else ""


def local(tag):
    return tag.split("}")[-1]


def key_of(el):
    names = KEYS.get(local(el.tag))
    if not names:
        return None
    vals = []
    for n in names:
        kid = next((c for c in el if local(c.tag) == n), None)
        vals.append((kid.text or "").strip() if kid is not None else None)
    return tuple(vals)


def merge(dst, src):
    for c in src:
        k = key_of(c)
        match = next((d for d in dst if d.tag == c.tag and key_of(d) == k), None)
        if match is None:
            dst.append(copy.deepcopy(c))
        elif len(c) == 0:
            match.text = c.text
        else:
            merge(match, c)
    order = FIRST.get(local(dst.tag))
    if order:
        kids = sorted(list(dst), key=lambda e: 0 if local(e.tag) in order else 1)
        for e in list(dst):
            dst.remove(e)
        dst.extend(kids)


def to_xml(el, parent_ns=""):
    ns = ns_of(el.tag)
    attr = ' xmlns="%s"' % ns if ns != parent_ns else ""
    inner = escape(el.text.strip()) if el.text and el.text.strip() else ""
    inner += "".join(to_xml(c, ns) for c in el)
    return "<%s%s>%s</%s>" % (local(el.tag), attr, inner, local(el.tag))


def text_of(el):
    return (el.text or "").strip()


def subtree(data, filt):
    """RFC 6241 subtree filtering of `data` by `filt` (same tag): a copy of what it selects, or None."""
    kids = list(filt)
    if not kids:
        return copy.deepcopy(data) if not text_of(filt) or text_of(data) == text_of(filt) else None
    content = [k for k in kids if len(k) == 0 and text_of(k)]
    others = [k for k in kids if k not in content]
    for c in content:
        if not any(d.tag == c.tag and text_of(d) == text_of(c) for d in data):
            return None
    if not others:
        return copy.deepcopy(data)
    out = ET.Element(data.tag)
    selected = False
    # A selected list entry comes with its keys, as YANG servers write it.
    keys = KEYS.get(local(data.tag), [])
    for d in data:
        if local(d.tag) in keys and not any(d.tag == c.tag for c in content):
            out.append(copy.deepcopy(d))
            continue
        if any(d.tag == c.tag for c in content):
            out.append(copy.deepcopy(d))
            continue
        for o in others:
            if o.tag == d.tag:
                r = subtree(d, o)
                if r is not None:
                    out.append(r)
                    selected = True
                    break
    return out if selected else None


def rpc_error(tag, message, error_type="application", info="", path=""):
    path_el = "<error-path>%s</error-path>" % path if path else ""
    info_el = "<error-info>%s</error-info>" % info if info else ""
    return ("<rpc-error><error-type>%s</error-type><error-tag>%s</error-tag><error-severity>error</error-severity>"
            "%s<error-message xml:lang=\"en\">%s</error-message>%s</rpc-error>"
            % (error_type, tag, path_el, escape(message), info_el))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except (OSError, TypeError):
        return False


DEFAULTS = {"running": {}, "candidate": None, "lock": None, "commits": [], "cli": [], "faults": {}, "pending": None}


def run_timers(d):
    p = d["pending"]
    if p and time.time() >= p["deadline"]:
        # Not confirmed in time: the router rolls the confirmed commit back itself.
        d["commits"].append(d["running"])
        d["running"] = p["before"]
        d["pending"] = None
        d["counters"]["auto_rollbacks"] = d["counters"].get("auto_rollbacks", 0) + 1


class Box(NetconfPeer):
    def __init__(self, state_dir, testdata):
        super().__init__(state_dir, capabilities=CAPS, defaults=DEFAULTS)
        self.testdata = testdata

    def state(self):
        st = StateFile(self.state_dir, self.defaults)
        return st

    def end(self):
        with self.state() as st:
            lock = st.data["lock"]
            if lock and lock["session"] == self.id:
                # The owner went away: the router releases its lock and drops its changes.
                st.data["lock"] = None
                st.data["candidate"] = None

    def handle(self, request):
        mid = message_id(request)
        try:
            rpc = ET.fromstring(request)
        except ET.ParseError as e:
            return rpc_reply(mid, rpc_error("malformed-message", "XML parse error: %s" % e, "rpc"))
        op = rpc[0] if len(rpc) else None
        if op is None:
            return rpc_reply(mid, rpc_error("missing-element", "empty rpc", "rpc"))
        name = local(op.tag)
        with self.state() as st:
            slow = st.data["faults"].get("slow", {}).get(name)
        if slow:
            time.sleep(slow)
        if name == "close-session":
            self.framing.write_message(rpc_reply(mid, "<ok/>"))
            return None
        with self.state() as st:
            d = st.data
            run_timers(d)
            lock = d["lock"]
            if lock and lock["session"] != self.id and not pid_alive(lock.get("pid")):
                d["lock"] = lock = None
                d["candidate"] = None
            body = self.dispatch(d, lock, name, op)
        return rpc_reply(mid, body)

    def locked_by_other(self, lock):
        return lock is not None and lock["session"] != self.id

    def dispatch(self, d, lock, name, op):
        faults = d["faults"]
        if name == "lock":
            if faults.get("lock") == "held" or self.locked_by_other(lock):
                holder = lock["session"] if lock else 99
                return rpc_error("lock-denied", "Lock failed, lock is already held", "protocol",
                                 "<session-id>%d</session-id>" % holder)
            d["lock"] = {"session": self.id, "pid": os.getpid()}
            return "<ok/>"
        if name == "unlock":
            if lock is None or lock["session"] != self.id:
                return rpc_error("operation-failed", "Unlock failed, session does not hold the lock", "protocol")
            d["lock"] = None
            d["candidate"] = None
            return "<ok/>"
        if name == "discard-changes":
            if self.locked_by_other(lock):
                return rpc_error("in-use", "Candidate is locked by another session", "protocol")
            d["candidate"] = None
            return "<ok/>"
        if name == "edit-config":
            return self.edit(d, lock, op)
        if name == "validate":
            msg = faults.get("validate") or self.check(d["candidate"] or d["running"])
            return rpc_error("invalid-value", msg) if msg else "<ok/>"
        if name == "commit":
            if self.locked_by_other(lock):
                return rpc_error("in-use", "Candidate is locked by another session", "protocol")
            msg = faults.get("commit") or self.check(d["candidate"] or d["running"])
            if msg:
                return rpc_error("operation-failed", msg)
            cand = d["candidate"]
            before = d["running"]
            if cand is not None and cand != d["running"]:
                d["commits"].append(d["running"])
                d["running"] = cand
            d["candidate"] = None
            if any(local(c.tag) == "confirmed" for c in op):
                timeout = next((c.text for c in op if local(c.tag) == "confirm-timeout"), None) or "600"
                if d["pending"] is None:
                    d["pending"] = {"before": before}
                d["pending"]["deadline"] = time.time() + int(timeout)
            else:
                d["pending"] = None  # a plain commit confirms a pending one
            return "<ok/>"
        if name == "cancel-commit":
            if d["pending"] is None:
                return rpc_error("operation-failed", "No confirmed commit is pending")
            d["pending"]["deadline"] = 0
            run_timers(d)
            return "<ok/>"
        if name == "roll-back-configuration-last" and ns_of(op.tag) == ROLLBACK_NS:
            count = next((c.text for c in op if local(c.tag) == "count"), None)
            if count is None or not count.strip().isdigit() or int(count) < 1:
                return rpc_error("missing-element", "count is required", "protocol",
                                 "<bad-element>count</bad-element>")
            n = int(count)
            if self.locked_by_other(lock):
                return rpc_error("in-use", "Configuration is locked by another session", "protocol")
            if n > len(d["commits"]):
                return rpc_error("operation-failed", "Rollback to %d commits back is not possible" % n)
            target = d["commits"][-n]
            d["commits"].append(d["running"])
            d["running"] = target
            return "<ok/>"
        if name == "cli-exec" and ns_of(op.tag) == CLI_NS:
            cmd = next((c.text or "" for c in op if local(c.tag) == "command"), "")
            d["cli"].append(cmd)
            return '<result xmlns="%s">\n%s\n</result>' % (CLI_NS, escape(cmd))
        if name == "get-config":
            return self.get(d["running"], op, oper=False)
        if name == "get":
            return self.get(d["running"], op, oper=True)
        return rpc_error("unknown-element", "Unknown element is specified", "protocol",
                         "<bad-element>%s</bad-element>" % name)

    def edit(self, d, lock, op):
        if self.locked_by_other(lock):
            return rpc_error("in-use", "Candidate is locked by another session", "protocol")
        target = next((c for c in op if local(c.tag) == "target"), None)
        if target is None or not any(local(c.tag) == "candidate" for c in target):
            return rpc_error("invalid-value", "edit-config is only supported on the candidate", "protocol")
        config = next((c for c in op if local(c.tag) == "config"), None)
        cand = copy.deepcopy(d["candidate"] if d["candidate"] is not None else d["running"])
        for root in (config if config is not None else []):
            key = local(root.tag)
            msg = d["faults"].get("edit", {}).get(key)
            if msg or not ns_of(root.tag).startswith(XR):
                # rollback-on-error: the candidate stays as it was.
                return rpc_error("invalid-value", msg or "Unknown namespace", path=key)
            cur = ET.fromstring(cand[key]) if key in cand else ET.Element(root.tag)
            merge(cur, root)
            cand[key] = to_xml(cur)
        d["candidate"] = cand
        return "<ok/>"

    def check(self, cfg):
        rp = cfg.get("routing-policy")
        if rp:
            for el in ET.fromstring(rp).iter():
                body = (el.text or "").strip()
                lines = [ln.strip() for ln in body.splitlines() if ln.strip()]
                kind = local(el.tag)
                if kind == "rpl-route-policy" and (not lines or lines[-1] != "end-policy"):
                    return "'RPL' detected the 'fatal' condition 'end-policy missing'"
                if kind in ("rpl-prefix-set", "rpl-community-set", "rplas-path-set",
                            "large-community-set-as-text") and (not lines or lines[-1] != "end-set"):
                    return "'RPL' detected the 'fatal' condition 'end-set missing'"
        st = cfg.get("router-static")
        if st:
            known = set()
            if cfg.get("interface-configurations"):
                known = {(e.text or "").strip() for e in ET.fromstring(cfg["interface-configurations"]).iter()
                         if local(e.tag) == "interface-name"}
            for e in ET.fromstring(st).iter():
                if local(e.tag) == "interface-name":
                    name = (e.text or "").strip()
                    if name != "Null0" and name not in known:
                        return "'ip-static' detected the 'warning' condition 'Interface %s does not exist'" % name
        return None

    def get(self, running, op, oper):
        filt = next((c for c in op if local(c.tag) == "filter"), None)
        if filt is None:
            return "<data>%s</data>" % "".join(running.values())
        out = []
        for r in filt:
            ns = ns_of(r.tag)
            if ns in OPER:
                if not oper:
                    continue  # get-config: configuration only
                with open(os.path.join(self.testdata, OPER[ns])) as f:
                    text = f.read().strip()
            elif local(r.tag) in running and ET.fromstring(running[local(r.tag)]).tag == r.tag:
                text = running[local(r.tag)]
            else:
                continue
            if len(r) == 0:
                out.append(text)  # the whole model, in the router's own layout
                continue
            sel = subtree(ET.fromstring(text), r)
            if sel is not None:
                out.append(to_xml(sel))
        return "<data>%s</data>" % "".join(out)


def main():
    if sys.argv[1] == "show":
        with StateFile(sys.argv[2], DEFAULTS) as st:
            run_timers(st.data)
            print(json.dumps(st.data))
        return
    Box(sys.argv[1], sys.argv[2]).run()


if __name__ == "__main__":
    main()
