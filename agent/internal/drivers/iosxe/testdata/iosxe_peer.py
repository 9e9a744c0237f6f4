#!/usr/bin/python3
"""A scripted IOS XE router under the test sshd's ForceCommand.

    iosxe_peer.py STATE_DIR PEERKIT_DIR

Every session shares one model in STATE_DIR/state.json (peerkit.StateFile): the running and
startup configuration as a tree of lines, the hostname, show outputs the test sets, recorded
clear commands and the switches below. An exec channel ($SSH_ORIGINAL_COMMAND) runs one command;
a shell gets a raw PTY and is served as IOS does: it echoes what is typed, pages output with
"--More--" until "terminal length 0", keeps configuration sub-modes with their prompts, refuses
lines with a caret line and a "%" message, saves with "write memory" and restores the startup
configuration with a "configure replace" that takes its time.

Switches (state "switches"): "replace_delay" seconds, "replace_fail" true, "split_prompt" (the
prompt in two writes), "joined" (output and prompt in one write), "silent_before_prompt" (no
first prompt), "close_before_prompt", "banner" text, "save_fail" (write memory refused), "exec_fail" {command: times} (exit 1),
"slow_line" {text: seconds} (a line that takes that long before its prompt).
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written beside the scripts
import termios
import time
import tty

STATE_DIR = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from peerkit import StateFile  # noqa: E402

DEFAULTS = {
    "hostname": "pe1-xe",
    "running": [],
    "startup": [],
    "shows": {},
    "clears": [],
    "commands": [],
    "switches": {},
}

SUBMODES = [
    (re.compile(r"^interface \S+$"), "config-if"),
    (re.compile(r"^router bgp \d+$"), "config-router"),
    (re.compile(r"^router (ospf|ospfv3|isis)\b"), "config-router"),
    (re.compile(r"^route-map \S+( (permit|deny))?( \d+)?$"), "config-route-map"),
    (re.compile(r"^ip access-list extended \S+$"), "config-ext-nacl"),
    (re.compile(r"^ip access-list standard \S+$"), "config-std-nacl"),
    (re.compile(r"^ipv6 access-list \S+$"), "config-ipv6-acl"),
    (re.compile(r"^vrf definition \S+$"), "config-vrf"),
    (re.compile(r"^line (con|vty) .*$"), "config-line"),
]
AF = re.compile(r"^address-family \S+( unicast| multicast)?( vrf \S+)?$")
TOP_WORDS = {"hostname", "interface", "router", "route-map", "vrf", "line", "banner", "service", "logging",
             "ntp", "snmp-server", "username", "file", "archive", "segment-routing", "mpls", "ip", "ipv6",
             "no", "end", "exit", "do", "enable", "aaa", "boot", "license", "spanning-tree", "control-plane"}
IP_TOP = {"route", "prefix-list", "community-list", "large-community-list", "as-path", "access-list", "vrf",
          "domain", "name-server", "bgp-community", "http", "ssh", "scp", "tftp"}
SUB_WORDS = {"description", "ip", "ipv6", "shutdown", "no", "neighbor", "bgp", "network", "redistribute",
             "match", "set", "permit", "deny", "remark", "rd", "route-target", "address-family",
             "exit-address-family", "mpls", "channel-group", "encapsulation", "speed", "duplex", "mtu",
             "negotiation", "router-id", "passive-interface", "area", "net", "is-type", "exit", "end",
             "vrf", "continue", "sequence", "transport", "login", "password", "exec-timeout", "ospfv3",
             "default-information", "maximum-paths", "timers", "service-policy", "standby", "vrrp",
             "isis", "bfd", "cdp", "lldp", "load-interval", "carrier-delay", "switchport", "do"}


def state():
    return StateFile(STATE_DIR, DEFAULTS)


def node(line):
    return {"line": line, "children": []}


def find(nodes, line):
    for n in nodes:
        if n["line"] == line:
            return n
    return None


def render(nodes, depth=0):
    out = []
    for n in nodes:
        out.append(" " * depth + n["line"])
        out.extend(render(n["children"], depth + 1))
        if depth == 0 and n["children"]:
            out.append("!")
    return out


def running_text(st):
    body = ["hostname " + st.data["hostname"], "!"] + render(st.data["running"])
    text = "\n".join(body) + "\n"
    return ("Building configuration...\n\nCurrent configuration : %d bytes\n!\n"
            "! Last configuration change at 09:14:02 UTC Tue Mar 4 2025\n!\nversion 17.9\n%send\n"
            % (len(text) + 40, text))


def caret(line, pos):
    prompt_len = 0  # the echo ran on after the prompt; IOS counts the prompt too
    return " " * (prompt_len + pos) + "^\n% Invalid input detected at '^' marker.\n"


def check_line(line):
    """The refusal IOS writes for a configuration line, or None."""
    words = line.split()
    if "@@invalid" in line:
        return caret(line, line.index("@@invalid"))
    if "@@ambiguous" in line:
        return "% Ambiguous command:  \"%s\"\n" % line
    if words[0] == "ip" and len(words) == 2 and words[1] in ("address", "route"):
        return "% Incomplete command.\n"
    if words[0] == "neighbor" and words[-1] == "remote-as":
        return "% Incomplete command.\n"
    if words[:2] == ["ip", "route"] and len(words) >= 4:
        mask = words[3] if words[2] != "vrf" else (words[5] if len(words) > 5 else "")
        try:
            bits = "".join(format(int(p), "08b") for p in mask.split("."))
            if "01" in bits:
                return "%Inconsistent address and mask\n"
        except ValueError:
            return caret(line, line.index(mask) if mask else 0)
    if words[0] == "bad-mask":
        return "% Bad mask 0xFF00FF00 for address 10.0.0.0\n"
    if words[0] == "error-line":
        return "%Error opening tftp://192.0.2.9/none (Timed out)\n"
    return None


class Session:
    def __init__(self, out, st=None):
        self.out = out
        self.paging = True
        self.width = 80
        self.mode = ""  # "" exec, "config", or a sub-mode
        self.path = []  # lines of the open sub-mode nodes, outermost first
        self.stack = []
        if st is not None:
            self.hostname = st.data["hostname"]
            self.switches = dict(st.data["switches"])
            return
        with state() as loaded:
            self.hostname = loaded.data["hostname"]
            self.switches = dict(loaded.data["switches"])

    def prompt(self):
        if not self.mode:
            return self.hostname + "#"
        return "%s(%s)#" % (self.hostname, self.mode)

    # ---- configuration mode --------------------------------------------------------------------

    def resolve(self, st):
        nodes, stack = st.data["running"], []
        for line in self.path:
            n = find(nodes, line)
            if n is None:
                return []
            stack.append(n)
            nodes = n["children"]
        return stack

    def configure(self, line, st):
        self.stack = self.resolve(st)
        try:
            return self.configure_line(line, st)
        finally:
            self.path = [n["line"] for n in self.stack]

    def configure_line(self, line, st):
        words = line.split()
        if not words:
            return ""
        if words[0] == "end":
            self.mode, self.stack = "", []
            return ""
        if words[0] == "do":
            return self.exec_command(" ".join(words[1:]), st)
        if words[0] == "exit":
            if words[-1] == "exit-address-family" or self.mode == "config-router-af":
                self.stack.pop()
                self.mode = "config-router"
            elif self.stack:
                self.stack, self.mode = [], "config"
            else:
                self.mode = ""
            return ""
        refusal = check_line(line)
        if refusal:
            return refusal
        top = self.top_level(words)
        if self.stack and not top:
            if words[0] not in SUB_WORDS:
                return caret(line, 0)
            parent = self.stack[-1]
            if words[0] == "exit-address-family":
                self.stack.pop()
                self.mode = "config-router"
                return ""
            if AF.match(line) and self.mode == "config-router":
                child = find(parent["children"], line) or node(line)
                if child not in parent["children"]:
                    parent["children"].append(child)
                self.stack.append(child)
                self.mode = "config-router-af"
                return ""
            if words[0] == "no":
                rest = " ".join(words[1:])
                parent["children"] = [c for c in parent["children"] if not c["line"].startswith(rest)]
            elif not find(parent["children"], line):
                parent["children"].append(node(line))
            return ""
        # Top level (a top-level command in a sub-mode leaves the sub-mode first).
        self.stack, self.mode = [], "config"
        if words[0] not in TOP_WORDS:
            return caret(line, 0)
        if words[0] == "hostname" and len(words) == 2:
            st.data["hostname"] = self.hostname = words[1]
            return ""
        if words[0] == "no":
            rest = " ".join(words[1:])
            before = len(st.data["running"])
            st.data["running"] = [n for n in st.data["running"] if not n["line"].startswith(rest)]
            if len(st.data["running"]) == before and not words[1:2] == ["ip"]:
                pass
            return ""
        for pattern, mode in SUBMODES:
            if pattern.match(line):
                n = find(st.data["running"], line)
                if n is None:
                    n = node(line)
                    st.data["running"].append(n)
                self.stack, self.mode = [n], mode
                return ""
        if not find(st.data["running"], line):
            st.data["running"].append(node(line))
        return ""

    def top_level(self, words):
        if words[0] in ("hostname", "interface", "route-map", "line", "segment-routing", "banner", "username"):
            return True
        if words[0] == "router" and self.mode != "config-router-af":
            return True
        if words[0] == "vrf" and len(words) > 1 and words[1] == "definition":
            return True
        if words[0] in ("ip", "ipv6") and len(words) > 1 and words[1] in IP_TOP:
            return True
        if words[0] == "mpls" and len(words) > 1 and words[1] in ("ldp", "traffic-eng"):
            return True
        return False

    # ---- exec mode -----------------------------------------------------------------------------

    def exec_command(self, line, st):
        words = line.split()
        if not words:
            return ""
        cmd = " ".join(words)
        shows = st.data["shows"]
        if cmd in shows:
            return shows[cmd]
        if cmd == "terminal length 0":
            self.paging = False
            return ""
        if words[:2] == ["terminal", "width"] or cmd == "terminal no edit":
            return ""
        if len(words) == 2 and "configure".startswith(words[0]) and len(words[0]) >= 4 and "terminal".startswith(words[1]):
            self.mode = "config"
            return "Enter configuration commands, one per line.  End with CNTL/Z.\n"
        if cmd in ("wr", "copy running-config startup-config") or (
                len(words) == 2 and "write".startswith(words[0]) and len(words[1]) >= 3 and "memory".startswith(words[1])):
            if self.switches.get("save_fail"):
                return "Building configuration...\n%Error opening nvram:startup-config (Device or resource busy)\n"
            st.data["startup"] = [dict(n) for n in st.data["running"]]
            st.data["startup_hostname"] = st.data["hostname"]
            return "Building configuration...\n[OK]\n"
        if cmd == "configure replace nvram:startup-config force":
            delay = float(self.switches.get("replace_delay", 0))
            st.data["replaces"] = st.data.get("replaces", 0) + 1
            if delay:
                self.pending_sleep = delay
            if self.switches.get("replace_fail"):
                return ("%Error: Rollback aborted: 'no router bgp 65000' failed\n"
                        "Rollback aborted after 1 passes\n")
            st.data["running"] = [dict(n) for n in st.data["startup"]]
            st.data["hostname"] = st.data.get("startup_hostname", st.data["hostname"])
            return "Total number of passes: 1\nRollback Done\n"
        if cmd == "show running-config":
            return running_text(st)
        if cmd == "show running-config | include hostname":
            return "hostname %s\n" % st.data["hostname"]
        if cmd == "show startup-config":
            return "\n".join(render(st.data["startup"])) + "\n"
        if cmd == "show version":
            return VERSION % st.data["hostname"]
        if words[0] == "clear" and words[1:3] == ["ip", "bgp"]:
            if len(words) < 4:
                return "% Incomplete command.\n"
            st.data["clears"].append(cmd)
            return ""
        if words[0] == "show":
            return "% Invalid input detected at '^' marker.\n" if words[1:2] == ["bogus"] else ""
        return caret(line, 0)

    def run(self, line):
        """Output for one typed line; None ends the session."""
        self.pending_sleep = 0
        with state() as st:
            st.data["commands"].append(line)
            if not self.mode and line.strip() in ("exit", "logout", "quit"):
                return None
            if self.mode:
                out = self.configure(line.strip(), st)
            else:
                out = self.exec_command(line.strip(), st)
        slow = self.switches.get("slow_line", {})
        for text, secs in slow.items():
            if text in line:
                time.sleep(float(secs))
        if self.pending_sleep:
            time.sleep(self.pending_sleep)
        return out


VERSION = """Cisco IOS XE Software, Version 17.09.04a
Cisco IOS Software [Cupertino], Virtual XE Software (X86_64_LINUX_IOSD-UNIVERSALK9-M), Version 17.9.4a, RELEASE SOFTWARE (fc3)
Technical Support: http://www.cisco.com/techsupport
Copyright (c) 1986-2023 by Cisco Systems, Inc.
Compiled Fri 20-Oct-23 10:44 by mcpre


Cisco IOS-XE software, Copyright (c) 2005-2023 by cisco Systems, Inc.
All rights reserved.  Certain components of Cisco IOS-XE software are
licensed under the GNU General Public License ("GPL") Version 2.0.  The
software code licensed under GPL Version 2.0 is free software that comes
with ABSOLUTELY NO WARRANTY.  You can redistribute and/or modify such
GPL code under the terms of GPL Version 2.0.  For more details, see the
documentation or "License Notice" file accompanying the IOS-XE software,
or the applicable URL provided on the flyer accompanying the IOS-XE
software.


ROM: IOS-XE ROMMON

%s uptime is 1 week, 3 days, 4 hours, 12 minutes
Uptime for this control processor is 1 week, 3 days, 4 hours, 14 minutes
System returned to ROM by reload
System image file is "bootflash:packages.conf"
Last reload reason: reload

cisco C8000V (VXE) processor (revision VXE) with 1987168K/3075K bytes of memory.
Processor board ID 9ABCDEF1234
Router operating mode: Autonomous
1 Virtual Ethernet interface
4 Gigabit Ethernet interfaces
32768K bytes of non-volatile configuration memory.
3965108K bytes of physical memory.
11526144K bytes of virtual hard disk at bootflash:.

Configuration register is 0x2102
"""


def write(data, split=False):
    data = data.replace("\r\n", "\n").replace("\n", "\r\n").encode()
    if split and len(data) > 3:
        os.write(1, data[:3])
        time.sleep(0.05)
        data = data[3:]
    os.write(1, data)


class Terminal:
    """The shell on a raw PTY: IOS echoes typed characters itself and pages long output."""

    def __init__(self, session):
        self.s = session
        self.buf = b""

    def read_byte(self):
        while not self.buf:
            chunk = os.read(0, 4096)
            if not chunk:
                raise EOFError
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def read_line(self):
        line = b""
        while True:
            b = self.read_byte()
            if b in (b"\r", b"\n"):
                if b == b"\r" and self.buf[:1] == b"\n":
                    self.buf = self.buf[1:]
                write("\n")
                return line.decode(errors="replace")
            if b in (b"\x7f", b"\x08"):
                if line:
                    line = line[:-1]
                    write("\b \b")
                continue
            if b == b"\x1a":  # CNTL/Z
                write("^Z\n")
                return "end"
            line += b
            os.write(1, b)

    def page(self, out):
        lines = out.split("\n")
        if not self.s.paging or len(lines) <= 24:
            return out
        shown = 0
        while len(lines) - shown > 23:
            write("\n".join(lines[shown:shown + 23]) + "\n")
            shown += 23
            write(" --More-- ")
            b = self.read_byte()
            write("\b" * 10 + " " * 10 + "\b" * 10)
            if b in (b"q", b"Q"):
                return ""
        return "\n".join(lines[shown:])

    def serve(self):
        sw = self.s.switches
        if sw.get("close_before_prompt"):
            write(sw.get("banner", ""))
            return
        if sw.get("banner"):
            write(sw["banner"])
        if sw.get("silent_before_prompt"):
            time.sleep(60)
            return
        write("\n" + self.s.prompt(), split=sw.get("split_prompt"))
        while True:
            try:
                line = self.read_line()
            except EOFError:
                return
            out = self.s.run(line)
            if out is None:
                return
            out = self.page(out)
            if sw.get("joined"):
                write(out + self.s.prompt())
            else:
                if out:
                    write(out)
                write(self.s.prompt(), split=sw.get("split_prompt"))


def main():
    command = os.environ.get("SSH_ORIGINAL_COMMAND")
    session = Session(None)
    if command:
        with state() as st:
            st.data["commands"].append("exec: " + command)
            fails = st.data["switches"].get("exec_fail", {})
            if fails.get(command, 0) > 0:
                fails[command] -= 1
                sys.stdout.write("% Connection to process failed\n")
                sys.stdout.flush()
                sys.exit(1)
        session.paging = False
        out = session.run(command)
        sys.stdout.write(out or "")
        sys.stdout.flush()
        return
    attrs = None
    if os.isatty(0):
        attrs = termios.tcgetattr(0)
        tty.setraw(0)
    try:
        Terminal(session).serve()
    finally:
        if attrs is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, attrs)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        import traceback
        with open(os.path.join(STATE_DIR, "errors.log"), "a") as f:
            traceback.print_exc(file=f)
        raise
