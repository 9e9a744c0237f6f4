#!/usr/bin/python3
"""The NETCONF side of the scripted IOS XE router, a subsystem of the test sshd:

    iosxe_nc_peer.py STATE_DIR PEERKIT_DIR

It works on the same model as the command-line emulator (iosxe_peer.py, beside it): command-line
blocks (cisco-ia cli-config-data-block) are applied line by line with the same refusals; native
edits delete managed lists with operation="delete"; save-config copies running to startup; the
cli exec of configure replace restores startup. Edits go to the candidate when the router
announces :candidate (commit copies it, discard-changes drops it), else to running with
rollback-on-error. A lock held by another session is refused.

State used besides the emulator's: "nc_caps" (extra capabilities), "candidate", "locks",
"oper" (replies of the operational gets by container), "nc_save_fail", switches.replace_fail.
"""
import copy
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written beside the scripts

sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iosxe_peer as emu  # noqa: E402
from peerkit import NetconfPeer, message_id, rpc_error, rpc_reply  # noqa: E402

NATIVE_NS = "http://cisco.com/ns/yang/Cisco-IOS-XE-native"
CANDIDATE = "urn:ietf:params:netconf:capability:candidate:1.0"
CISCO_IA = "http://cisco.com/yang/cisco-ia?module=cisco-ia&revision=2019-01-01"
MODULES = [
    "http://cisco.com/ns/yang/Cisco-IOS-XE-native?module=Cisco-IOS-XE-native&revision=2023-07-01",
    "http://cisco.com/ns/yang/Cisco-IOS-XE-route-map?module=Cisco-IOS-XE-route-map&revision=2023-03-01",
    "http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper?module=Cisco-IOS-XE-bgp-oper&revision=2023-02-01",
    "urn:ietf:params:netconf:capability:rollback-on-error:1.0",
]


def unescape(s):
    return s.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&apos;", "'").replace("&amp;", "&")


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def top_lines(nodes, prefix):
    return [n["line"] for n in nodes if n["line"].startswith(prefix)]


def native_view(nodes, hostname):
    """The native-YANG form of the model's lists (enough for the readers and the clean-up)."""
    out = ["<native xmlns=\"%s\"><version>17.9</version><hostname>%s</hostname>" % (NATIVE_NS, esc(hostname))]
    comm = []
    for line in top_lines(nodes, "ip community-list "):
        w = line.split()
        kind = w[2] if w[2] in ("standard", "expanded") else "standard"
        name = w[3] if w[2] in ("standard", "expanded") else w[2]
        comm.append("<%s><name>%s</name></%s>" % (kind, esc(name), kind))
    pl = {}
    for line in top_lines(nodes, "ip prefix-list "):
        w = line.split()
        pl.setdefault(w[2], []).append(w)
    out.append("<ip>")
    if comm:
        out.append('<community-list xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp">%s</community-list>' % "".join(comm))
    if pl:
        out.append("<prefix-list>")
        for name, entries in pl.items():
            out.append("<prefixes><name>%s</name>" % esc(name))
            for w in entries:
                if "seq" in w and ("permit" in w or "deny" in w):
                    i = w.index("seq")
                    out.append("<seq><no>%s</no><action>%s</action><ip>%s</ip></seq>" % (w[i + 1], w[i + 2], w[i + 3]))
            out.append("</prefixes>")
        out.append("</prefix-list>")
    out.append("</ip>")
    rms = []
    for line in top_lines(nodes, "route-map "):
        name = line.split()[1]
        if name not in rms:
            rms.append(name)
    for name in rms:
        out.append('<route-map xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-route-map"><name>%s</name>'
                   "<route-map-without-order-seq><name>%s</name></route-map-without-order-seq></route-map>"
                   % (esc(name), esc(name)))
    out.append("</native>")
    return "".join(out)


class Box(NetconfPeer):
    def __init__(self, state_dir):
        with emu.state() as st:
            caps = MODULES + st.data.get("nc_caps", [])
        # Capabilities are XML text: the "&" between URL parameters is written "&amp;".
        super().__init__(state_dir, capabilities=[esc(c) for c in caps], defaults=emu.DEFAULTS)
        self.candidate = CANDIDATE in caps

    def end(self):
        with emu.state() as st:
            locks = st.data.setdefault("locks", {})
            for ds in [d for d, s in locks.items() if s == self.id]:
                del locks[ds]

    def error(self, mid, message, tag="operation-failed"):
        return rpc_reply(mid, rpc_error(esc(message), tag=tag))

    def apply_lines(self, d, text, tree_key):
        """Applies command lines to st.data[tree_key] as the shell would; the first refusal."""
        st = self.st
        session = emu.Session(None, st)
        session.mode = "config"
        saved = st.data["running"]
        st.data["running"] = st.data[tree_key]
        try:
            for raw in text.split("\n"):
                line = raw.strip()
                if not line or line.startswith("!"):
                    continue
                out = session.configure(line, st)
                if out and out.lstrip().startswith(("%", "^")) or "% " in (out or ""):
                    return out.strip().splitlines()[-1]
            return None
        finally:
            st.data[tree_key] = st.data["running"]
            if tree_key != "running":
                st.data["running"] = saved

    def delete_native(self, d, payload, tree_key):
        tree = d[tree_key]
        for kind, name in re.findall(r'<(standard|expanded) operation="delete"><name>([^<]*)</name>', payload):
            name = unescape(name)
            tree[:] = [n for n in tree if not re.match(r"ip community-list (%s )?%s " % (kind, re.escape(name)), n["line"] + " ")]
        for name in re.findall(r'<prefixes operation="delete"><name>([^<]*)</name>', payload):
            name = unescape(name)
            tree[:] = [n for n in tree if not n["line"].startswith("ip prefix-list %s " % name)]
        for name in re.findall(r'<route-map-without-order-seq operation="delete"><name>([^<]*)</name>', payload):
            name = unescape(name)
            tree[:] = [n for n in tree if not n["line"].startswith("route-map %s " % name)
                       and n["line"] != "route-map %s" % name]
        d.setdefault("native_edits", []).append(payload)

    def handle(self, request):
        # Clients write the base namespace with a prefix ("<nc:lock>") or as the default one.
        request = re.sub(r"<(/?)[A-Za-z_][\w.-]*:", r"<\1", request)
        mid = message_id(request)
        with emu.state() as st:
            self.st = st
            d = st.data
            locks = d.setdefault("locks", {})
            if d.get("candidate") is None:
                d["candidate"] = copy.deepcopy(d["running"])
            m = re.search(r"<lock>\s*<target>\s*<(running|candidate)/>", request)
            if m:
                holder = locks.get(m.group(1))
                if holder is not None and holder != self.id:
                    return rpc_reply(mid, rpc_error("Lock failed, lock is already held", tag="lock-denied"))
                locks[m.group(1)] = self.id
                return rpc_reply(mid, "<ok/>")
            m = re.search(r"<unlock>\s*<target>\s*<(running|candidate)/>", request)
            if m:
                if locks.get(m.group(1)) != self.id:
                    return self.error(mid, "Unlock failed, lock not held", tag="operation-failed")
                del locks[m.group(1)]
                return rpc_reply(mid, "<ok/>")
            if "<edit-config>" in request:
                target = re.search(r"<target>\s*<(running|candidate)/>", request).group(1)
                if target == "candidate" and not self.candidate:
                    return self.error(mid, "candidate datastore not supported")
                key = "candidate" if target == "candidate" else "running"
                before = copy.deepcopy(d[key])
                config = re.search(r"<config\b[^>]*>(.*)</config>", request, re.S).group(1)
                refused = None
                if "<native" in config:
                    self.delete_native(d, config, key)
                for block in re.findall(r"<cli-config-data-block[^>]*>(.*?)</cli-config-data-block>", config, re.S):
                    d.setdefault("cli_blocks", []).append(unescape(block))
                    refused = refused or self.apply_lines(d, unescape(block), key)
                if refused:
                    d[key] = before  # rollback-on-error
                    return self.error(mid, "inconsistent value: Device refused one or more commands: " + refused)
                return rpc_reply(mid, "<ok/>")
            if "<commit/>" in request:
                if d.get("commit_fail"):
                    return self.error(mid, "commit failed: SYNC in progress")
                d["running"] = copy.deepcopy(d["candidate"])
                return rpc_reply(mid, "<ok/>")
            if "<discard-changes/>" in request:
                d["candidate"] = copy.deepcopy(d["running"])
                d["discards"] = d.get("discards", 0) + 1
                return rpc_reply(mid, "<ok/>")
            if "<save-config" in request:
                if d.get("nc_save_fail"):
                    if "cisco-ia" in request:
                        return rpc_reply(mid, '<result xmlns="http://cisco.com/yang/cisco-ia">Save running-config FAILED</result>')
                    return self.error(mid, "save-config failed: nvram busy")
                d["startup"] = copy.deepcopy(d["running"])
                d["startup_hostname"] = d["hostname"]
                if "cisco-ia" in request:
                    return rpc_reply(mid, '<result xmlns="http://cisco.com/yang/cisco-ia">Save running-config successful</result>')
                return rpc_reply(mid, "<ok/>")
            m = re.search(r"<exec>([^<]*)</exec>", request)
            if m:
                cmd = unescape(m.group(1)).strip()
                if cmd == "configure replace nvram:startup-config force":
                    d["replaces"] = d.get("replaces", 0) + 1
                    if d["switches"].get("replace_fail"):
                        text = "%Error: Rollback aborted: 'no router bgp 65000' failed\nRollback aborted after 1 passes"
                    else:
                        d["running"] = copy.deepcopy(d["startup"])
                        d["candidate"] = copy.deepcopy(d["startup"])
                        d["hostname"] = d.get("startup_hostname", d["hostname"])
                        text = "Total number of passes: 1\nRollback Done"
                    return rpc_reply(mid, '<result xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-rpc">%s</result>' % esc(text))
                return self.error(mid, "unknown exec command")
            if "<get-config>" in request or "<get>" in request:
                if "bgp-state-data" in request or "<interfaces" in request:
                    key = "bgp-state-data" if "bgp-state-data" in request else "interfaces"
                    return rpc_reply(mid, "<data>%s</data>" % d.get("oper", {}).get(key, ""))
                return rpc_reply(mid, "<data>%s</data>" % native_view(d["running"], d["hostname"]))
            if "<close-session" in request:
                self.framing.write_message(rpc_reply(mid, "<ok/>"))
                return None
            return self.error(mid, "operation not supported", tag="operation-not-supported")


if __name__ == "__main__":
    Box(sys.argv[1]).run()
