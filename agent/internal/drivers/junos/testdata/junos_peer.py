#!/usr/bin/python3
"""A scripted Junos NETCONF server for the driver tests, run by sshd as the "netconf" subsystem.

Built on the peer kit (agent/testing/peers/peerkit.py: framing, state file, request log). It
keeps a small model of a Junos box in STATE_DIR/state.json, shared by every session (each
session is one process; an flock on state.json.lock serialises them), and answers as Junos does:
a set load applies its good lines and reports the bad ones, unlocking (or ending the session)
drops uncommitted changes, commit check and commit confirm a pending confirmed commit, compare
works in text only, and the Junos operations and facts queries of the operators' client are
served in Junos's element shapes:

  running      the committed configuration, as set lines
  candidate    the shared candidate (null: no uncommitted changes)
  lock         the session holding the candidate lock ({"session", "pid"}) or null
  history      committed configurations, newest first (history[0] is running, rollback N is
               history[N])
  pending      a confirmed commit waiting for confirmation: {"deadline", "minutes"} or null;
               when the deadline passes the box rolls back to history[1] on its own
  faults       errors and hangs the test asks for, by operation
  commits      the commit history shown by get-commit-information, newest first
  counters     confirmed commits confirmed, automatic rollbacks, sessions

Operational replies come from the fixture files in TESTDATA_DIR (modelled on Junos output:
newlines inside values, junos:seconds attributes, "address+port" peers). Every request is
appended to STATE_DIR/requests.jsonl.

Usage:
  junos_peer.py STATE_DIR TESTDATA_DIR    serve one NETCONF session on stdin/stdout
  junos_peer.py show STATE_DIR            print the state (after running due timers) as JSON
"""

import json
import os
import re
import select
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../testing/peers"))
from peerkit import BASE_NS, NetconfPeer, StateFile  # noqa: E402
JUNOS_NS = "http://xml.juniper.net/junos/21.4R3/junos"


# ---- state ----------------------------------------------------------------------------------

class State(StateFile):
    """The box's state file, with the timers a look at it runs first."""

    DEFAULTS = {"candidate": None, "lock": None, "pending": None, "faults": {}, "seconds_per_minute": 60}

    def __init__(self, state_dir):
        super().__init__(state_dir, self.DEFAULTS)

    def __enter__(self):
        super().__enter__()
        self.data.setdefault("history", [list(self.data.get("running", []))])
        self.run_timers()
        return self

    def run_timers(self):
        d = self.data
        lock = d.get("lock")
        if lock and not pid_alive(lock.get("pid")):
            # The session that held the lock is gone: Junos discards its uncommitted changes.
            d["lock"] = None
            d["candidate"] = None
        p = d.get("pending")
        if p and time.time() >= p["deadline"]:
            previous = d["history"][1] if len(d["history"]) > 1 else d["running"]
            commit(d, list(previous), user="root", client="other")
            d["pending"] = None
            self.count("automatic_rollbacks")


def pid_alive(pid):
    if not pid:
        return False
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def commit(d, config, comment=None, user="tarnwick", client="netconf"):
    d["running"] = config
    d["candidate"] = None
    d["history"].insert(0, list(config))
    del d["history"][50:]
    log = d.setdefault("commits", [])
    log.insert(0, {"seconds": time.time(), "user": user, "client": client, "comment": comment})
    del log[50:]


# ---- configuration model ----------------------------------------------------------------------

def words(line):
    """Splits a set line into words, keeping quoted strings and bracketed lists whole."""
    out, i = [], 0
    while i < len(line):
        c = line[i]
        if c.isspace():
            i += 1
        elif c == '"':
            j = line.find('"', i + 1)
            j = len(line) if j < 0 else j + 1
            out.append(line[i:j])
            i = j
        elif c == "[":
            j = line.find("]", i)
            j = len(line) if j < 0 else j + 1
            out.append(line[i:j])
            i = j
        else:
            j = i
            while j < len(line) and not line[j].isspace():
                j += 1
            out.append(line[i:j])
            i = j
    return out


def list_items(word):
    if word.startswith("[") and word.endswith("]"):
        return word[1:-1].split()
    return [word]


def unquote(word):
    return word[1:-1] if len(word) >= 2 and word[0] == '"' and word[-1] == '"' else word


def under(line, path):
    """Whether a configuration line (set or deactivate) lies at or below the statement `path`."""
    for verb in ("set ", "deactivate "):
        if line.startswith(verb):
            rest = line[len(verb):]
            return rest == path or rest.startswith(path + " ")
    return False


def apply_load(config, text):
    """Applies set-format text; returns (config, warnings, errors)."""
    config = list(config)
    warnings, errors = [], []
    for n, raw in enumerate(text.split("\n"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        verb, _, path = line.partition(" ")
        if verb == "set" and path:
            if line not in config:
                config.append(line)
        elif verb == "delete" and path:
            kept = [l for l in config if not under(l, path)]
            if len(kept) == len(config):
                warnings.append(("[edit " + " ".join(path.split()[:-1]) + "]", "statement not found"))
            config = kept
        elif verb == "deactivate" and path:
            if line not in config:
                config.append(line)
        elif verb == "activate" and path:
            config = [l for l in config if l != "deactivate " + path]
        else:
            # Junos reports the line and goes on with the next one: the good lines stay loaded.
            errors.append((line, "syntax error, expecting <command>"))
    return config, warnings, errors


def validate(config):
    """The commit check: every prefix list a policy refers to must be defined."""
    defined = set()
    for line in config:
        w = words(line)
        if w[:3] == ["set", "policy-options", "prefix-list"] and len(w) > 3:
            defined.add(w[3])
    for line in config:
        w = words(line)
        if w[:3] == ["set", "policy-options", "policy-statement"] and "from" in w:
            i = w.index("from")
            if w[i + 1:i + 2] == ["prefix-list"] and len(w) > i + 2 and w[i + 2] not in defined:
                return ("[edit policy-options policy-statement %s]" % w[3],
                        "Policy error: prefix-list %s referenced in policy %s is not defined" % (w[i + 2], w[3]))
    return None


def el(tag, inner="", attrs=""):
    return "<%s%s>%s</%s>" % (tag, attrs, inner, tag) if inner != "" else "<%s%s/>" % (tag, attrs)


def policy_options_xml(config):
    """The policy-options subtree of a configuration, as Junos writes it."""
    inactive = set()
    for line in config:
        if line.startswith("deactivate policy-options "):
            inactive.add(tuple(words(line)[2:4]))
    order = ["prefix-list", "route-filter-list", "policy-statement", "community", "as-path-group", "as-path"]
    objs = {k: {} for k in order}
    for line in config:
        w = words(line)
        if w[:2] != ["set", "policy-options"] or len(w) < 4 or w[2] not in objs:
            continue
        objs[w[2]].setdefault(w[3], []).append(w[4:])
    out = []
    for kind in order:
        for name, rests in objs[kind].items():
            attrs = ' inactive="inactive"' if (kind, name) in inactive else ""
            body = "<name>%s</name>" % escape(unquote(name))  # Junos writes names unquoted
            if kind == "prefix-list":
                body += "".join(el("prefix-list-item", "<name>%s</name>" % escape(r[0])) for r in rests if r)
            elif kind == "route-filter-list":
                for r in rests:
                    if not r:
                        continue
                    inner = "<address>%s</address>" % escape(r[0])
                    if len(r) >= 3 and r[1] in ("upto", "prefix-length-range", "through"):
                        inner += el(r[1], escape(r[2]))
                    elif len(r) >= 2:
                        inner += el(r[1])
                    body += el("rf_list", inner)
            elif kind == "community":
                for r in rests:
                    if len(r) >= 2 and r[0] == "members":
                        body += "".join(el("members", escape(m)) for m in list_items(r[1]))
            elif kind == "as-path-group":
                paths = {}
                for r in rests:
                    if len(r) >= 3 and r[0] == "as-path":
                        paths[r[1]] = unquote(r[2])
                body += "".join(el("as-path", "<name>%s</name><path>%s</path>" % (escape(n), escape(p)))
                                for n, p in paths.items())
            elif kind == "as-path":
                if rests and rests[0]:
                    body += el("path", escape(unquote(rests[0][0])))
            elif kind == "policy-statement":
                body += policy_body(rests)
            out.append(el(kind, body, attrs))
    return el("policy-options", "".join(out))


def policy_body(rests):
    terms, order, direct = {}, [], {"from": [], "then": []}
    for r in rests:
        if len(r) >= 2 and r[0] == "term":
            if r[1] not in terms:
                terms[r[1]] = {"from": [], "then": []}
                order.append(r[1])
            if len(r) >= 3 and r[2] in ("from", "then"):
                terms[r[1]][r[2]].append(r[3:])
        elif r and r[0] in ("from", "then"):
            direct[r[0]].append(r[1:])
    body = "".join(el("term", "<name>%s</name>%s" % (escape(t), clauses(terms[t]))) for t in order)
    return body + clauses(direct)


def clauses(c):
    out = ""
    if c["from"]:
        out += el("from", "".join(from_item(r) for r in c["from"] if r))
    if c["then"]:
        out += el("then", "".join(then_item(r) for r in c["then"] if r))
    return out


def from_item(r):
    k = r[0]
    if k in ("prefix-list", "route-filter-list") and len(r) > 1:
        return el(k, "<name>%s</name>" % escape(r[1]))
    if k == "route-filter" and len(r) > 1:
        inner = "<address>%s</address>" % escape(r[1])
        if len(r) > 3:
            inner += el(r[2], escape(r[3]))
        elif len(r) > 2:
            inner += el(r[2])
        return el("route-filter", inner)
    if k == "prefix-list-filter" and len(r) > 1:
        return el(k, "<list_name>%s</list_name>%s" % (escape(r[1]), el(r[2]) if len(r) > 2 else ""))
    if k == "community" and len(r) > 1:
        return "".join(el("community", escape(unquote(m))) for m in list_items(r[1]))
    if len(r) > 1:
        return el(k, escape(unquote(r[1])))
    return el(k)


def then_item(r):
    k = r[0]
    if k in ("accept", "reject"):
        return el(k)
    if k == "next" and len(r) > 1:
        return el("next-policy") if r[1] == "policy" else el("next", "term")
    if k in ("local-preference", "metric") and len(r) > 1:
        return el(k, el(k, escape(r[1])))
    if k == "community" and len(r) > 2:
        return el("community", el(r[1]) + "<community-name>%s</community-name>" % escape(r[2]))
    if k == "next-hop" and len(r) > 1:
        return el("next-hop", el(r[1]) if r[1] in ("self", "discard", "reject") else escape(r[1]))
    if len(r) > 1:
        return el(k, escape(unquote(r[1])))
    return el(k)


# Statements as Junos shows them: a keyword that names an object takes the next word with it
# ("unit 0", "policy-statement P"), the last keyword of a line takes its value ("host-name pe1");
# objects hold statements, in the order they were first set.
NAMED = {"unit", "family", "group", "neighbor", "policy-statement", "term", "prefix-list", "route-filter-list",
         "community", "as-path-group", "as-path", "filter", "route", "area", "address", "interface",
         "route-filter", "prefix-list-filter", "segment-list", "rib", "level"}
NAME_LISTS = {"interfaces": "interface", "routing-instances": "instance"}  # containers of bare names
# Statements written on one line with the value after their name ("route-filter 10.0.0.0/8 exact;",
# "then accept;").
ONE_LINE = {"route-filter", "community", "prefix-list-filter", "then", "from"}
CONTAINERS = {"then", "from"}  # never a value of their own
FILTER_DIRECTIONS = {"input", "output", "input-list", "output-list"}


def statement_tree(config):
    root = {}
    for line in config:
        if not line.startswith("set "):
            continue
        w = words(line)[1:]
        node, i, parent_word = root, 0, None
        while i < len(w):
            if parent_word in NAME_LISTS:
                label, i, kw = w[i], i + 1, None
            elif w[i] in NAMED and i + 1 < len(w) and not (w[i] == "filter" and w[i + 1] in FILTER_DIRECTIONS):
                label, i, kw = w[i] + " " + w[i + 1], i + 2, w[i]
            elif i + 2 == len(w) and w[i] not in CONTAINERS:
                label, i, kw = w[i] + " " + w[i + 1], i + 2, None
            else:
                label, i, kw = w[i], i + 1, w[i]
            node = node.setdefault(label, {})
            parent_word = kw
    return root


def text_lines(tree, depth=0):
    out = []
    for label, children in tree.items():
        pad = "    " * depth
        first = label.split(" ", 1)[0]
        if not children:
            out.append("%s%s;" % (pad, label))
        elif first in ONE_LINE and len(children) == 1 and not next(iter(children.values())):
            out.append("%s%s %s;" % (pad, label, next(iter(children))))
        else:
            out.append("%s%s {" % (pad, label))
            out += text_lines(children, depth + 1)
            out.append("%s}" % pad)
    return out


def xml_of(tree, parent_word=None):
    out = ""
    for label, children in tree.items():
        if parent_word in NAME_LISTS:
            tag, name, rest = NAME_LISTS[parent_word], label, None
        else:
            tag, _, rest = label.partition(" ")
            name = rest if tag in NAMED and rest else None
        if tag == "family" and name is not None:
            out += el(tag, el(name, xml_of(children, name)))  # <family><inet>...</inet></family>
        elif name is not None:
            out += el(tag, "<name>%s</name>%s" % (escape(unquote(name)), xml_of(children, tag)))
        elif rest:
            out += "".join(el(tag, escape(unquote(v))) for v in list_items(rest))
        else:
            out += el(tag, xml_of(children, tag))
    return out


def select(tree, path):
    """The part of the tree on the element path of a subtree filter (element names, outermost first)."""
    if not path:
        return tree
    out = {}
    for label, children in tree.items():
        if label.partition(" ")[0] == path[0] or (path[0] in NAME_LISTS.values() and not path[1:]):
            sub = select(children, path[1:])
            if sub or not path[1:]:
                out[label] = sub if path[1:] else children
    return out


def diff_lines(old, new, path=()):
    """Junos's compare: one [edit ...] banner per hierarchy, then the statements removed and added."""
    out, here = [], []
    for label, children in old.items():
        if label not in new:
            here += ["-" + l[1:] for l in text_lines({label: children}, 1)]
    for label, children in new.items():
        if label not in old:
            here += ["+" + l[1:] for l in text_lines({label: children}, 1)]
    if here:
        out.append("[edit%s]" % "".join(" " + p for p in path))
        out += here
    for label, children in new.items():
        if label in old and (children or old[label]):
            out += diff_lines(old[label], children, path + (label,))
    return out


def compare_text(old, new):
    lines = diff_lines(statement_tree(old), statement_tree(new))
    return "\n".join(lines) + "\n" if lines else ""


# ---- replies ----------------------------------------------------------------------------------

def rpc_error(message, severity="error", path=None, tag="operation-failed", info=None):
    return ("<rpc-error>\n<error-type>application</error-type>\n<error-tag>%s</error-tag>\n"
            "<error-severity>%s</error-severity>\n%s<error-message>\n%s\n</error-message>\n%s</rpc-error>\n"
            % (tag, severity, "<error-path>%s</error-path>\n" % escape(path) if path else "", escape(message),
               "<error-info>\n<bad-element>%s</bad-element>\n</error-info>\n" % escape(info) if info else ""))


def xnm_error(message):
    """The error element of Junos's own operations."""
    return ('<xnm:error xmlns="http://xml.juniper.net/xnm/1.1/xnm" xmlns:xnm="http://xml.juniper.net/xnm/1.1/xnm">\n'
            "<message>\n%s\n</message>\n</xnm:error>" % escape(message))


def child(op, tag):
    """The child element of that local name, with or without the base namespace."""
    if op is None:
        return None
    found = op.find("{%s}%s" % (BASE_NS, tag))
    return found if found is not None else op.find(tag)


def text_of(op, tag):
    c = child(op, tag)
    return c.text if c is not None else None


def filter_path(configuration):
    """The element path of a configuration filter: <configuration><system><domain-name/>... ."""
    path, node = [], configuration
    while node is not None and len(node):
        node = node[0]
        path.append(node.tag.split("}")[-1])
    return path


def fixture(state, name):
    with open(os.path.join(state["testdata"], name)) as f:
        text = f.read()
    m = re.search(r"<rpc-reply[^>]*>(.*)</rpc-reply>", text, re.S)
    return m.group(1) if m else text


def peer_blocks(text):
    return re.findall(r"<bgp-peer[ >].*?</bgp-peer>", text, re.S)


class Session(NetconfPeer):
    CAPABILITIES = ["urn:ietf:params:netconf:capability:candidate:1.0",
                    "urn:ietf:params:netconf:capability:confirmed-commit:1.0",
                    "urn:ietf:params:netconf:capability:validate:1.0",
                    "http://xml.juniper.net/netconf/junos/1.0", "http://xml.juniper.net/dmi/system/1.0"]

    def __init__(self, state_dir, testdata):
        with State(state_dir) as st:
            st.data["testdata"] = testdata
            base11 = st.data.get("base11", True)
        super().__init__(state_dir, self.CAPABILITIES, base11=base11,
                         preamble="<!-- No zombies were killed during the creation of this user interface -->\n"
                                  "<!-- user tarnwick, class super-user -->\n")
        self.testdata = testdata

    def state(self):
        return State(self.state_dir)

    def end(self):
        with self.state() as st:
            if self.owns(st.data.get("lock")):
                # An exclusive session that ends without committing leaves nothing behind.
                st.data["lock"] = None
                st.data["candidate"] = None

    def hang(self, seconds=60):
        """Answers nothing until the client goes away (or the time is up)."""
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([0], [], [], 0.1)
            if r:
                self.framing.read_more()

    def handle(self, request):
        root = ET.fromstring(request)
        mid = root.get("message-id", "")
        op = root[0] if len(root) else None
        name = op.tag.split("}")[-1] if op is not None else ""
        if name == "close-session":
            self.framing.write_message(self.wrap(mid, "<ok/>"))
            return None
        with self.state() as st:
            fault = st.data["faults"].get(self.fault_key(name, op))
        if fault == "hang":
            self.hang()
        with self.state() as st:
            body = self.dispatch(st, name, op, fault)
        return self.wrap(mid, body)

    @staticmethod
    def fault_key(name, op):
        if name == "commit-configuration":
            if op.find("{%s}check" % BASE_NS) is not None or op.find("check") is not None:
                return "commit-check"
            if op.find("{%s}confirmed" % BASE_NS) is not None or op.find("confirmed") is not None:
                return "commit-confirmed"
            return "commit"
        if name == "load-configuration" and op.get("rollback") is not None:
            return "rollback"
        return name

    def wrap(self, mid, body):
        return ('<rpc-reply xmlns="%s" xmlns:junos="%s" message-id="%s">\n%s\n</rpc-reply>'
                % (BASE_NS, JUNOS_NS, escape(mid), body))

    def owns(self, lock):
        return lock is not None and lock.get("session") == self.id and lock.get("pid") == os.getpid()

    def locked_by_other(self, d):
        lock = d.get("lock")
        return lock is not None and not self.owns(lock)

    def locked_message(self, d):
        return "configuration database locked by:\n  tarnwick netconf session %d" % d["lock"]["session"]

    def dispatch(self, st, name, op, fault):
        d = st.data
        if isinstance(fault, str) and fault not in ("hang",):
            return rpc_error(fault)
        handler = getattr(self, "op_" + name.replace("-", "_"), None)
        if handler is None:
            return rpc_error("syntax error, expecting <rpc> or <request>", tag="operation-not-supported")
        return handler(st, d, op)

    # -- candidate and lock --
    def take_lock(self, d, junos_style):
        if self.locked_by_other(d):
            message = self.locked_message(d)
            return xnm_error(message) if junos_style else rpc_error(message, tag="lock-denied")
        if d["candidate"] is not None and d["candidate"] != d["running"]:
            message = "configuration database modified"
            return xnm_error(message) if junos_style else rpc_error(message, tag="lock-denied")
        d["lock"] = {"session": self.id, "pid": os.getpid()}
        return "<ok/>"

    def release_lock(self, d):
        if self.owns(d.get("lock")):
            # Unlocking a candidate that holds uncommitted changes discards them.
            d["lock"] = None
            d["candidate"] = None
        return "<ok/>"

    def op_lock(self, st, d, op):
        return self.take_lock(d, False)

    def op_lock_configuration(self, st, d, op):
        return self.take_lock(d, True)

    def op_unlock(self, st, d, op):
        return self.release_lock(d)

    def op_unlock_configuration(self, st, d, op):
        return self.release_lock(d)

    def op_discard_changes(self, st, d, op):
        if self.locked_by_other(d):
            return rpc_error(self.locked_message(d))
        d["candidate"] = None
        return "<ok/>"

    def op_load_configuration(self, st, d, op):
        if self.locked_by_other(d):
            return rpc_error(self.locked_message(d))
        if op.get("rollback") is not None:
            n = int(op.get("rollback"))
            if n >= len(d["history"]):
                return rpc_error("rollback %d does not exist" % n)
            d["candidate"] = list(d["history"][n])
            return "<load-configuration-results>\n<load-success/>\n</load-configuration-results>"
        cs = child(op, "configuration-set")
        text = cs.text if cs is not None and cs.text else ""
        base = d["candidate"] if d["candidate"] is not None else d["running"]
        config, warnings, errors = apply_load(base, text)
        d["candidate"] = config
        replies = "".join(rpc_error(m, "warning", p) for p, m in warnings)
        replies += "".join(rpc_error(m, path="[edit]", info=l) for l, m in errors)
        if errors:
            return ("%s<load-configuration-results>\n<load-error-count>%d</load-error-count>\n"
                    "</load-configuration-results>" % (replies, len(errors)))
        return "%s<load-configuration-results>\n<load-success/>\n</load-configuration-results>" % replies

    # -- commits --
    def confirm_pending(self, st, d):
        if d["pending"]:
            d["pending"] = None
            st.count("confirmations")

    def op_commit_configuration(self, st, d, op):
        if self.locked_by_other(d):
            return rpc_error(self.locked_message(d))
        config = d["candidate"] if d["candidate"] is not None else d["running"]
        problem = validate(config)
        if problem:
            return rpc_error(problem[1], path=problem[0]) + "<commit-results>\n</commit-results>"
        key = self.fault_key("commit-configuration", op)
        if key == "commit-check":
            # A commit check also confirms a pending confirmed commit.
            self.confirm_pending(st, d)
            return ("<commit-results>\n<routing-engine junos:style=\"normal\">\n<name>re0</name>\n"
                    "<commit-check-success/>\n</routing-engine>\n</commit-results>")
        if key == "commit-confirmed":
            t = child(op, "confirm-timeout")
            minutes = int(t.text) if t is not None and t.text else 10
            commit(d, list(config), comment="commit confirmed, rollback in %dmins" % minutes)
            d["pending"] = {"deadline": time.time() + minutes * d["seconds_per_minute"], "minutes": minutes}
            st.count("confirmed_commits")
        else:
            commit(d, list(config))
            self.confirm_pending(st, d)
        return ("<commit-results>\n<routing-engine junos:style=\"normal\">\n<name>re0</name>\n"
                "<commit-success/>\n</routing-engine>\n</commit-results>")

    def op_commit(self, st, d, op):
        # The standard NETCONF commit (RFC 6241): confirm-timeout in seconds.
        if self.locked_by_other(d):
            return rpc_error(self.locked_message(d))
        config = d["candidate"] if d["candidate"] is not None else d["running"]
        problem = validate(config)
        if problem:
            return rpc_error(problem[1], path=problem[0])
        if child(op, "confirmed") is not None:
            t = child(op, "confirm-timeout")
            seconds = int(t.text) if t is not None and t.text else 600
            commit(d, list(config), comment="commit confirmed, rollback in %dmins" % max(1, seconds // 60))
            d["pending"] = {"deadline": time.time() + seconds * d["seconds_per_minute"] / 60.0,
                            "minutes": seconds / 60.0}
            st.count("confirmed_commits")
        else:
            commit(d, list(config))
            self.confirm_pending(st, d)
        return "<ok/>"

    def op_get_commit_information(self, st, d, op):
        entries = []
        for n, c in enumerate(d.get("commits", [])):
            stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(c["seconds"]))
            entries.append("<commit-history>\n<sequence-number>%d</sequence-number>\n<user>%s</user>\n"
                           "<client>%s</client>\n<date-time junos:seconds=\"%d\">%s</date-time>\n%s</commit-history>\n"
                           % (n, c["user"], c["client"], int(c["seconds"]), stamp,
                              "<comment>%s</comment>\n" % escape(c["comment"]) if c.get("comment") else ""))
        return "<commit-information>\n%s</commit-information>" % "".join(entries)

    # -- configuration --
    def op_get_config(self, st, d, op):
        return "<data>\n<configuration>\n%s\n</configuration>\n</data>" % self.subtree(d, op)

    def op_get_configuration(self, st, d, op):
        fmt = op.get("format", "xml")
        new = d["candidate"] if d["candidate"] is not None else d["running"]
        if op.get("compare") == "rollback":
            if fmt != "text":
                return rpc_error("compare is only supported with format text", tag="invalid-value")
            n = int(op.get("rollback", "0"))
            old = d["history"][n] if n < len(d["history"]) else []
            return ("<configuration-information>\n<configuration-output>\n%s</configuration-output>\n"
                    "</configuration-information>" % escape(compare_text(old, new)))
        config = d["running"] if op.get("database") == "committed" else new
        path = filter_path(child(op, "configuration"))
        if fmt == "set":
            return "<configuration-set>\n%s\n</configuration-set>" % escape("\n".join(
                l for l in config if not path or l.split()[1:2] == [path[0]]))
        tree = select(statement_tree(config), path)
        if fmt == "text":
            return "<configuration-text>\n%s\n</configuration-text>" % escape("\n".join(text_lines(tree)))
        if path[:1] == ["policy-options"]:
            body = policy_options_xml(config)
        else:
            body = xml_of(tree)
        return ("<configuration junos:commit-seconds=\"%d\" junos:commit-user=\"tarnwick\">\n%s\n</configuration>"
                % (int(d.get("commits", [{"seconds": 0}])[0]["seconds"]), body))

    # -- operational --
    def op_get_software_information(self, st, d, op):
        return fixture(d, "oper_software.xml")

    def op_command(self, st, d, op):
        cmd = " ".join((op.text or "").split())
        if cmd.startswith("show version"):
            sw = fixture(d, "oper_software.xml").strip()
            if "invoke-on" in cmd:
                return ("<multi-routing-engine-results>\n<multi-routing-engine-item>\n<re-name>re0</re-name>\n"
                        "%s\n</multi-routing-engine-item>\n</multi-routing-engine-results>" % sw)
            return sw
        if cmd == "show bridge mac-table count":
            return "<output>\n0 MAC address learned in routing instance default-switch bridge domain __all__\n</output>"
        return rpc_error("syntax error, expecting <command>: %s" % cmd, tag="invalid-value")

    def op_get_chassis_inventory(self, st, d, op):
        return fixture(d, "oper_chassis_inventory.xml")

    def op_get_route_engine_information(self, st, d, op):
        return fixture(d, "oper_route_engine.xml")

    def op_file_list(self, st, d, op):
        return ("<directory-list junos:style=\"lslong\">\n<directory>\n<directory-name>/var/home/tarnwick/"
                "</directory-name>\n</directory>\n</directory-list>")

    def op_file_show(self, st, d, op):
        name = (child(op, "filename").text or "").strip() if child(op, "filename") is not None else ""
        if name == "/etc/hosts.junos":
            return "<file-content filename=\"/etc/hosts.junos\">\n128.0.0.1 master re0\n</file-content>"
        return rpc_error("could not resolve file: %s" % name)

    def op_get_bgp_summary_information(self, st, d, op):
        return fixture(d, "oper_bgp_summary.xml")

    def op_get_bgp_neighbor_information(self, st, d, op):
        text = fixture(d, "oper_bgp_neighbors.xml")
        addr = text_of(op, "neighbor-address")
        if addr:
            blocks = [b for b in peer_blocks(text)
                      if re.search(r"<peer-address>%s(\+\d+)?</peer-address>" % re.escape(addr.strip()), b)]
            return "<bgp-information>\n%s\n</bgp-information>" % "\n".join(blocks[:1])
        return text

    def op_get_interface_information(self, st, d, op):
        if text_of(op, "routing-instance") == "__juniper_private1__":
            return ("<interface-information junos:style=\"terse\">\n<physical-interface>\n<name>em1</name>\n"
                    "<logical-interface>\n<name>em1.0</name>\n<address-family>\n"
                    "<address-family-name>inet</address-family-name>\n<interface-address>\n"
                    "<ifa-local junos:emit=\"emit\">128.0.0.1/2</ifa-local>\n</interface-address>\n"
                    "</address-family>\n</logical-interface>\n</physical-interface>\n</interface-information>")
        return fixture(d, "oper_interfaces_terse.xml")

    def op_get_route_information(self, st, d, op):
        peer = (text_of(op, "peer") or text_of(op, "neighbor") or "").strip()
        direction = "received" if child(op, "receive-protocol-name") is not None else "advertised"
        routes = d.get("routes", {}).get(direction, {}).get(peer, [])
        rts = "".join("<rt junos:style=\"brief\">\n<rt-destination>%s</rt-destination>\n<rt-entry>\n"
                      "<active-tag>*</active-tag>\n<protocol-name>BGP</protocol-name>\n</rt-entry>\n</rt>\n"
                      % escape(r) for r in routes)
        return ("<route-information xmlns=\"http://xml.juniper.net/junos/21.4R0/junos-routing\">\n"
                "<route-table>\n<table-name>inet.0</table-name>\n%s</route-table>\n</route-information>" % rts)

    def op_clear_bgp_neighbor(self, st, d, op):
        peer = (text_of(op, "neighbor") or "").strip()
        soft = child(op, "soft-inbound") is not None
        d.setdefault("resets", []).append({"peer": peer, "soft": soft})
        known = any(re.search(r"<peer-address>%s(\+\d+)?</peer-address>" % re.escape(peer), b)
                    for b in peer_blocks(fixture(d, "oper_bgp_neighbors.xml")))
        if not known:
            return "<output>\n</output>\n<error-message>\nNo such BGP neighbor: %s\n</error-message>" % escape(peer)
        return "<cli>\n<banner></banner>\n</cli>"

    def subtree(self, d, op):
        text = ET.tostring(op, encoding="unicode")
        if "policy-options" in text:
            return policy_options_xml(d["running"])
        for key, name in (("bgp", "bgp.xml"), ("interfaces", "interfaces.xml"),
                          ("routing-options", "routing_options.xml")):
            if key in text:
                m = re.search(r"<configuration[^>]*>(.*)</configuration>", fixture(d, name), re.S)
                return m.group(1) if m else ""
        return policy_options_xml(d["running"])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "show":
        with State(sys.argv[2]) as st:
            print(json.dumps(st.data))
        return
    Session(sys.argv[1], sys.argv[2]).run()


if __name__ == "__main__":
    main()
