"""A scripted VyOS router for tests: its configuration model, its shell and its HTTPS API.

The model keeps the running and the saved configuration (set paths, word lists) and one
candidate per configure session in one state file (peerkit.StateFile), shared by every process
of the test: shells under the sshd ForceCommand and the API server.

    ForceCommand /usr/bin/python3 vyos_peer.py shell STATE_DIR     # every SSH session
    /usr/bin/python3 vyos_peer.py api STATE_DIR PORT CERT KEY       # the HTTPS API on 127.0.0.1

A session runs the real bash, with the configuration commands as shell functions (BASH_ENV),
so the words bash really splits reach the model: set, delete, commit, save, load, exit and
configure work once the script template was sourced. As on the router, a path the model does
not know prints "Set failed" and returns 1 while the session goes on; commit validates the
candidate ("Commit failed", running unchanged); a session that ends with uncommitted changes
loses them; load reads the brace form only.

State switches (the test writes them into the state file): "never_open" (a marker text the
shell prints instead of opening a configure session), "release" (the text of
/etc/vyos/release, or null when the file is missing), "os_version", "api_key".
"""
import json
import time
import os
import shlex
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peerkit import StateFile  # noqa: E402

ROOTS = {"firewall", "interfaces", "nat", "policy", "protocols", "service", "system", "vrf", "high-availability"}
# Nodes whose next word names an entry ("ethernet eth0 {").
TAGS = {"ethernet", "bonding", "loopback", "wireguard", "dummy", "neighbor", "peer-group", "route-map", "prefix-list",
        "prefix-list6", "community-list", "large-community-list", "as-path-list", "rule", "name", "route", "route6",
        "interface", "user", "id", "vif", "area", "network"}
# Leaves that hold one value: a second set replaces it.
SINGLE = {"host-name", "remote-as", "description", "action", "prefix", "ge", "le", "mtu", "regex", "local-preference",
          "metric", "system-as", "jump-target", "default-action", "password", "peer-group", "encrypted-password",
          "key", "table", "maximum-prefix", "update-source", "ebgp-multihop", "local-as", "import", "export", "call",
          "on-match", "next-hop", "prepend"}
DEFAULTS = {"running": [], "saved": [], "sessions": {}, "never_open": "", "release": "1.4.0", "os_version": "1.4.0",
            "api_key": "", "log": []}


# ---- the configuration model ---------------------------------------------------------------------

def starts(path, prefix):
    return path[:len(prefix)] == prefix


def apply_set(cfg, path):
    if len(path) >= 2 and path[-2] in SINGLE:
        cfg = [p for p in cfg if not (len(p) == len(path) and p[:-1] == path[:-1])]
    if path not in cfg and not any(starts(p, path) for p in cfg):
        cfg.append(path)
    return cfg


def validate(cfg):
    """The commit checks of the router's verify step that the tests lean on."""
    maps = {p[2] for p in cfg if p[:2] == ["policy", "route-map"] and len(p) > 2}
    for p in cfg:
        if p[:3] == ["protocols", "bgp", "neighbor"] and "route-map" in p:
            i = p.index("route-map")
            if len(p) > i + 2 and p[i + 2] not in maps:
                return "route-map %s does not exist" % p[i + 2]
    rules = {}
    for p in cfg:
        if p[:2] in (["policy", "prefix-list"], ["policy", "prefix-list6"]) and len(p) > 5 and p[3] == "rule":
            rules.setdefault(tuple(p[:5]), set()).add(p[5])
    for key, leaves in rules.items():
        if "prefix" not in leaves:
            return "%s %s rule %s: a prefix to match against must be defined" % (key[1], key[2], key[4])
    return ""


def render_brace(cfg):
    tree = {}
    for p in cfg:
        node = tree
        for w in p:
            node = node.setdefault(w, {})

    def quote(v):
        return '"%s"' % v if (" " in v or v == "") else v

    out = []

    def walk(node, depth):
        pad = "    " * depth
        for c in sorted(node):
            sub = node[c]
            if c in TAGS and sub:
                for v in sorted(sub):
                    out.append("%s%s %s {" % (pad, c, quote(v)))
                    walk(sub[v], depth + 1)
                    out.append(pad + "}")
            elif not sub:
                out.append(pad + c)
            elif all(not s for s in sub.values()):
                for v in sorted(sub):
                    out.append("%s%s %s" % (pad, c, quote(v)))
            else:
                out.append("%s%s {" % (pad, c))
                walk(sub, depth + 1)
                out.append(pad + "}")

    walk(tree, 0)
    return "\n".join(out) + ("\n" if out else "")


def parse_brace(text):
    """Set paths of the brace form; None when the text is not in it."""
    paths, stack = [], []
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("/*"):
            continue
        if line == "}":
            if not stack:
                return None
            words, children = stack.pop()
            if not children:
                paths.append(sum((s[0] for s in stack), []) + words)
            continue
        try:
            words = shlex.split(line[:-1] if line.endswith("{") else line)
        except ValueError:
            return None
        if not words or line.startswith("set ") or line.startswith("{"):
            return None
        if stack:
            stack[-1][1].append(True)
        if line.endswith("{"):
            stack.append((words, []))
        else:
            paths.append(sum((s[0] for s in stack), []) + words)
    return paths if not stack else None


def json_tree(cfg):
    """The configuration as the API returns it: nodes as objects, a leaf's value as a text, a
    leaf with several values as a list."""
    tree = {}
    for p in cfg:
        node = tree
        leaf = len(p) >= 2 and p[-2] not in TAGS
        for w in (p[:-2] if leaf else p):
            nxt = node.setdefault(w, {})
            if not isinstance(nxt, dict):
                break
            node = nxt
        else:
            if not leaf:
                continue
            cur = node.get(p[-2])
            if cur is None or cur == {}:
                node[p[-2]] = p[-1]
            elif isinstance(cur, str):
                node[p[-2]] = [cur, p[-1]]
            elif isinstance(cur, list):
                cur.append(p[-1])
    return tree


def render_commands(cfg):
    lines = []
    for p in sorted(cfg):
        words = list(p)
        if len(words) >= 2 and words[-2] not in TAGS:
            words[-1] = "'%s'" % words[-1]
        lines.append("set " + " ".join(words))
    return "\n".join(lines) + ("\n" if lines else "")


class Model:
    def __init__(self, state_dir):
        self.dir = state_dir

    def state(self):
        return StateFile(self.dir, DEFAULTS)

    def log(self, st, entry):
        st.data["log"].append(entry)

    def begin(self, sid):
        with self.state() as st:
            st.data["sessions"][sid] = {"candidate": json.loads(json.dumps(st.data["running"]))}

    def end(self, sid):
        with self.state() as st:
            st.data["sessions"].pop(sid, None)

    def changed(self, st, sid):
        s = st.data["sessions"].get(sid)
        return s is not None and s["candidate"] != st.data["running"]

    def set(self, sid, path):
        with self.state() as st:
            s = st.data["sessions"].get(sid)
            if s is None:
                return "Invalid command: [set]\n", 1
            if not path or path[0] not in ROOTS or len(path) < 2:
                return "\n  Configuration path: [%s] is not valid\n  Set failed\n\n" % " ".join(path), 1
            s["candidate"] = apply_set(s["candidate"], path)
            self.log(st, ["set"] + path)
        return "", 0

    def delete(self, sid, path):
        with self.state() as st:
            s = st.data["sessions"].get(sid)
            if s is None:
                return "Invalid command: [delete]\n", 1
            kept = [p for p in s["candidate"] if not starts(p, path)]
            if len(kept) == len(s["candidate"]) or not path:
                return "\n  Nothing to delete (the specified node does not exist)\n  Delete failed\n\n", 1
            s["candidate"] = kept
            self.log(st, ["delete"] + path)
        return "", 0

    def commit(self, sid):
        with self.state() as st:
            s = st.data["sessions"].get(sid)
            if s is None:
                return "Invalid command: [commit]\n", 1
            if s["candidate"] == st.data["running"]:
                return "No configuration changes to commit\n", 0
            problem = validate(s["candidate"])
            if problem:
                return "\n%s\n\n[[protocols bgp]] failed\nCommit failed\n" % problem, 1
            st.data["running"] = json.loads(json.dumps(s["candidate"]))
            self.log(st, ["commit"])
        return "", 0

    def save(self, sid):
        with self.state() as st:
            if sid is not None and sid not in st.data["sessions"]:
                return "Invalid command: [save]\n", 1
            st.data["saved"] = json.loads(json.dumps(st.data["running"]))
            self.log(st, ["save"])
        return "Saving configuration to '/config/config.boot'...\nDone\n", 0

    def load(self, sid, path):
        try:
            with open(path) as f:
                text = f.read()
        except OSError as e:
            return "Load failed: %s\n" % e.strerror, 1
        paths = parse_brace(text)
        if paths is None:
            return "Load failed (failed to parse specified config file)\n", 1
        with self.state() as st:
            s = st.data["sessions"].get(sid)
            if s is None:
                return "Invalid command: [load]\n", 1
            s["candidate"] = paths
            self.log(st, ["load", path])
        return "Loading configuration from '%s'...\n" % path, 0

    def load_saved(self):
        with self.state() as st:
            st.data["running"] = json.loads(json.dumps(st.data["saved"]))
            self.log(st, ["load", "/config/config.boot"])


# ---- the shell -------------------------------------------------------------------------------------

PRELUDE = r'''
__vy() { /usr/bin/python3 "$VYPEER" model "$VYSTATE" "$$" "$@"; }
source() {
  if [ "$1" = /opt/vyatta/etc/functions/script-template ]; then __vy_template=1; return 0; fi
  builtin source "$@"
}
configure() {
  [ -n "$__vy_template" ] || { echo "Invalid command: [configure]"; return 1; }
  __vy begin || return 1
  __vy_session=1
  trap '__vy end' EXIT
}
set() {
  [ -n "$__vy_template" ] || { builtin set "$@"; return; }
  [ -n "$__vy_session" ] || { echo "Invalid command: [set]"; return 1; }
  __vy set "$@"
}
delete() { [ -n "$__vy_session" ] || { echo "Invalid command: [delete]"; return 1; }; __vy delete "$@"; }
commit() { [ -n "$__vy_session" ] || { echo "Invalid command: [commit]"; return 1; }; __vy commit; }
save() { [ -n "$__vy_template" ] || { echo "Invalid command: [save]"; return 1; }; __vy save; }
load() { [ -n "$__vy_session" ] || { echo "Invalid command: [load]"; return 1; }; __vy load "$@"; }
exit() {
  if [ -n "$__vy_session" ]; then __vy end; __vy_session=; trap - EXIT; return 0; fi
  builtin exit "$@"
}
show() { [ -n "$__vy_template" ] || { echo "Invalid command: [show]"; return 1; }; __vy show "$@"; }
cli-shell-api() { __vy cli-shell-api "$@"; }
cat() {
  case "$1" in
    /config/config.boot|/etc/vyos/release) __vy cat "$1" ;;
    *) command cat "$@" ;;
  esac
}
grep() {
  if [ "$1" = "^VERSION_ID" ] && [ "$2" = /etc/os-release ]; then __vy os-release; else command grep "$@"; fi
}
python3() {
  case "$2" in
    *vyos.configtree*) __vy dump ;;
    *) command python3 "$@" ;;
  esac
}
'''


def shell(state_dir):
    model = Model(state_dir)
    cmd = os.environ.get("SSH_ORIGINAL_COMMAND")
    with model.state() as st:
        marker = st.data["never_open"]
        st.count("sessions")
    prelude = os.path.join(state_dir, "prelude.sh")
    with open(prelude, "w") as f:
        f.write(PRELUDE)
    env = dict(os.environ, BASH_ENV=prelude, VYPEER=os.path.abspath(__file__), VYSTATE=state_dir)
    # bash started by sshd reads ~/.bashrc instead of BASH_ENV: it must not know.
    for k in ("SSH_CLIENT", "SSH2_CLIENT"):
        env.pop(k, None)
    if cmd == "vbash -s" or cmd is None:
        if marker:
            sys.stdin.read()
            sys.stdout.write("%s\n" % marker)
            sys.stdout.flush()
            os._exit(0)
        os.execve("/bin/bash", ["bash", "-s"], env)
    os.execve("/bin/bash", ["bash", "-c", cmd], env)


def model_cmd(state_dir, sid, verb, args):
    m = Model(state_dir)
    out, rc = "", 0
    if verb == "begin":
        m.begin(sid)
    elif verb == "end":
        m.end(sid)
    elif verb == "set":
        out, rc = m.set(sid, args)
    elif verb == "delete":
        out, rc = m.delete(sid, args)
    elif verb == "commit":
        out, rc = m.commit(sid)
    elif verb == "save":
        out, rc = m.save(None)
    elif verb == "load":
        out, rc = m.load(sid, args[0] if args else "/config/config.boot")
    elif verb == "cli-shell-api" and args == ["showCfg"]:
        with m.state() as st:
            out = render_brace(st.data["running"])
    elif verb == "dump":
        with m.state() as st:
            out = render_commands(st.data["running"])
    elif verb == "show" and args == ["configuration", "commands"]:
        with m.state() as st:
            out = render_commands(st.data["running"])
    elif verb == "cat" and args == ["/config/config.boot"]:
        with m.state() as st:
            out = render_brace(st.data["saved"])
    elif verb == "cat" and args == ["/etc/vyos/release"]:
        with m.state() as st:
            rel = st.data["release"]
        if rel is None:
            out, rc = "cat: /etc/vyos/release: No such file or directory\n", 1
        elif rel == "hang":
            time.sleep(60)
        else:
            out = rel + "\n"
    elif verb == "os-release":
        with m.state() as st:
            out = st.data["os_version"] + "\n"
    else:
        out, rc = "\n  Invalid command: %s\n\n" % " ".join([verb] + args), 1
    if rc:
        sys.stdout.write(out)
    else:
        sys.stdout.write(out)
    sys.stdout.flush()
    return rc


# ---- the HTTPS API ---------------------------------------------------------------------------------

def make_api(model):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, code, doc):
            body = json.dumps(doc).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            form = urllib.parse.parse_qs(self.rfile.read(n).decode(), keep_blank_values=True)
            with model.state() as st:
                key = st.data["api_key"]
                st.data["log"].append(["api", self.path])
            if form.get("key", [""])[0] != key or not key:
                return self.reply(401, {"success": False, "error": "Valid API key is required", "data": None})
            try:
                data = json.loads(form.get("data", [""])[0])
            except ValueError:
                return self.reply(400, {"success": False, "error": "Failed to parse JSON", "data": None})
            getattr(self, "ep_" + self.path.strip("/").replace("-", "_"), self.missing)(data)

        def missing(self, data):
            self.reply(404, {"detail": "Not Found"})

        def ep_retrieve(self, data):
            if data.get("op") != "showConfig":
                return self.reply(400, {"success": False, "error": "unsupported op", "data": None})
            with model.state() as st:
                cfg = st.data["running"]
            tree = json_tree(cfg)
            node = tree
            for w in data.get("path", []):
                if not isinstance(node, dict) or w not in node:
                    return self.reply(400, {"success": False, "error": "Configuration under specified path is empty",
                                            "data": None})
                node = node[w]
            self.reply(200, {"success": True, "data": node, "error": None})

        def ep_configure(self, data):
            ops = data if isinstance(data, list) else [data]
            sid = "api-%d" % os.getpid()
            model.begin(sid)
            try:
                for op in ops:
                    path = op.get("path", [])
                    out, rc = (model.set if op.get("op") == "set" else model.delete)(sid, path)
                    if rc:
                        return self.reply(400, {"success": False, "error": out.strip(), "data": None})
                out, rc = model.commit(sid)
                if rc:
                    return self.reply(400, {"success": False, "error": out.strip(), "data": None})
            finally:
                model.end(sid)
            self.reply(200, {"success": True, "data": "", "error": None})

        def ep_config_file(self, data):
            op = data.get("op")
            if op == "save":
                model.save(None)
                return self.reply(200, {"success": True, "data": "Saving configuration to '/config/config.boot'...",
                                        "error": None})
            if op == "load":
                if "file" not in data:
                    return self.reply(400, {"success": False, "error": "Missing required field \"file\"",
                                            "data": None})
                if data["file"] != "/config/config.boot":
                    return self.reply(400, {"success": False, "error": "No such file", "data": None})
                model.load_saved()
                return self.reply(200, {"success": True, "data": "", "error": None})
            self.reply(400, {"success": False, "error": "unsupported op", "data": None})

        def ep_show(self, data):
            path = data.get("path", [])
            if path[:2] == ["configuration", "commands"]:
                with model.state() as st:
                    return self.reply(200, {"success": True, "data": render_commands(st.data["running"]),
                                            "error": None})
            if path[:1] == ["bgp"]:
                return self.reply(200, {"success": True, "data": "BGP summary over the API\n", "error": None})
            self.reply(400, {"success": False, "error": "Invalid command: show %s" % " ".join(path), "data": None})

        def ep_reset(self, data):
            path = data.get("path", [])
            if path[:1] != ["bgp"] or len(path) < 2:
                return self.reply(400, {"success": False, "error": "Invalid command: reset %s" % " ".join(path),
                                        "data": None})
            self.reply(200, {"success": True, "data": "", "error": None})

    return Handler


def api(state_dir, port, cert, key):
    model = Model(state_dir)
    srv = ThreadingHTTPServer(("127.0.0.1", int(port)), make_api(model))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(os.path.join(state_dir, "api.ready"), "w") as f:
        f.write("ok")
    srv.serve_forever()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "shell":
        shell(sys.argv[2])
    elif mode == "model":
        sys.exit(model_cmd(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
    elif mode == "api":
        api(*sys.argv[2:6])
