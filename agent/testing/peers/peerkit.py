"""Building blocks of scripted router peers run by the test sshd.

A NETCONF peer is a subsystem command; a command-line peer is a ForceCommand. Both keep what
must outlive one session in a state file shared by every session of a test, and log what they
were asked in a request log the test reads back.

    import sys; sys.path.insert(0, PEERKIT_DIR)
    from peerkit import NetconfPeer, StateFile, RequestLog, rpc_reply

    class Box(NetconfPeer):
        def handle(self, request):              # the text of one <rpc>; None ends the session
            return rpc_reply(message_id(request), "<ok/>")

    Box(state_dir, capabilities=[...]).run()

    serve_cli(lambda line: ("Version 1.0", None), prompt="r1#")   # ForceCommand peer

Framing follows RFC 6242: "]]>]]>" after every message until both hellos offered base 1.1, then
chunks ("\\n#<size>\\n<data>" ... "\\n##\\n").
"""
import fcntl
import json
import os
import re
import sys

BASE_NS = "urn:ietf:params:xml:ns:netconf:base:1.0"
BASE_10 = "urn:ietf:params:netconf:base:1.0"
BASE_11 = "urn:ietf:params:netconf:base:1.1"
EOM = b"]]>]]>"


class Framing:
    """Messages over two descriptors, end-of-message framing until `chunked` is set."""

    def __init__(self, rfd=0, wfd=1, max_message=64 << 20):
        self.rfd, self.wfd = rfd, wfd
        self.chunked = False
        self.inbuf = b""
        self.max_message = max_message

    def read_more(self):
        data = os.read(self.rfd, 65536)
        if not data:
            raise EOFError
        self.inbuf += data
        if len(self.inbuf) > self.max_message:
            raise ValueError("message larger than %d bytes" % self.max_message)

    def read_message(self):
        """The next message as text; EOFError when the client went away."""
        if not self.chunked:
            while EOM not in self.inbuf:
                self.read_more()
            msg, _, self.inbuf = self.inbuf.partition(EOM)
            return msg.decode()
        out = b""
        while True:
            while b"\n" not in self.inbuf.lstrip(b"\n"):
                self.read_more()
            self.inbuf = self.inbuf.lstrip(b"\n")
            header, _, self.inbuf = self.inbuf.partition(b"\n")
            if header == b"##":
                return out.decode()
            if not re.fullmatch(rb"#[1-9][0-9]{0,9}", header):
                raise ValueError("bad chunk header %r" % header)
            size = int(header[1:])
            while len(self.inbuf) < size:
                self.read_more()
            out += self.inbuf[:size]
            self.inbuf = self.inbuf[size:]

    def write_message(self, text, framing=None):
        """Writes one message; `framing` "eom" or "chunked" overrides the session's."""
        data = text.encode() if isinstance(text, str) else text
        chunked = self.chunked if framing is None else framing == "chunked"
        data = b"\n#%d\n" % len(data) + data + b"\n##\n" if chunked else data + EOM
        write_all(self.wfd, data)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


class StateFile:
    """The JSON state of a test's peers, locked while a session looks at or changes it:

        with StateFile(dir, defaults={"running": []}) as st:
            st.data["running"].append(...)
            st.count("sessions")
    """

    def __init__(self, state_dir, defaults=None, name="state.json"):
        self.dir = state_dir
        self.path = os.path.join(state_dir, name)
        self.defaults = defaults or {}
        self.lock_fd = None
        self.data = None

    def __enter__(self):
        self.lock_fd = open(self.path + ".lock", "a+")
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX)
        try:
            with open(self.path) as f:
                self.data = json.load(f)
        except FileNotFoundError:
            self.data = {}
        for k, v in self.defaults.items():
            self.data.setdefault(k, json.loads(json.dumps(v)))
        self.data.setdefault("counters", {})
        return self

    def __exit__(self, *exc):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, indent=1)
        os.replace(tmp, self.path)
        fcntl.flock(self.lock_fd, fcntl.LOCK_UN)
        self.lock_fd.close()

    def count(self, name):
        c = self.data["counters"]
        c[name] = c.get(name, 0) + 1
        return c[name]


class RequestLog:
    """One JSON object a line in `<dir>/requests.jsonl`: {"session": n, ...fields}."""

    def __init__(self, state_dir, session, name="requests.jsonl"):
        self.path = os.path.join(state_dir, name)
        self.session = session

    def add(self, **fields):
        with open(self.path, "a") as f:
            f.write(json.dumps(dict(session=self.session, **fields)) + "\n")

    @staticmethod
    def read(state_dir, name="requests.jsonl"):
        try:
            with open(os.path.join(state_dir, name)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


def message_id(request):
    # The rpc element may carry a namespace prefix ("<nc:rpc ...>", as ncclient writes it).
    m = re.search(r'<(?:[A-Za-z_][\w.-]*:)?rpc(?=[\s/>])[^>]*\bmessage-id\s*=\s*"([^"]*)"', request)
    return m.group(1) if m else None


def rpc_reply(mid, body, attrs=""):
    mid_attr = ' message-id="%s"' % mid if mid is not None else ""
    return '<rpc-reply xmlns="%s"%s%s>%s</rpc-reply>' % (BASE_NS, mid_attr, attrs, body)


def rpc_error(message, severity="error", path=None, tag="operation-failed", error_type="application"):
    path_el = "<error-path>%s</error-path>" % path if path else ""
    return ("<rpc-error><error-type>%s</error-type><error-tag>%s</error-tag><error-severity>%s</error-severity>"
            "%s<error-message>%s</error-message></rpc-error>" % (error_type, tag, severity, path_el, message))


class NetconfPeer:
    """One NETCONF session on stdin/stdout: hello, then handle() per request, end() at the end.

    Subclasses write handle(request) -> reply text, or None to end the session. Every request is
    logged (RequestLog) before it is handled; the session number comes from the state file's
    "sessions" counter."""

    def __init__(self, state_dir, capabilities=(), base11=True, preamble="", defaults=None):
        self.state_dir = state_dir
        self.capabilities = list(capabilities)
        self.base11 = base11
        self.preamble = preamble
        self.defaults = defaults or {}
        self.framing = Framing()
        with self.state() as st:
            self.id = st.count("sessions")
        self.log = RequestLog(state_dir, self.id)

    def state(self):
        return StateFile(self.state_dir, self.defaults)

    def hello(self):
        caps = [BASE_10] + ([BASE_11] if self.base11 else []) + self.capabilities
        self.framing.write_message(
            '%s<hello xmlns="%s">\n  <capabilities>\n%s  </capabilities>\n  <session-id>%d</session-id>\n</hello>\n'
            % (self.preamble, BASE_NS, "".join("    <capability>%s</capability>\n" % c for c in caps), self.id))
        client = self.framing.read_message()
        self.framing.chunked = self.base11 and BASE_11 in client
        return client

    def handle(self, request):
        raise NotImplementedError

    def end(self):
        pass

    def run(self):
        try:
            self.hello()
            while True:
                request = self.framing.read_message()
                self.log.add(rpc=request)
                reply = self.handle(request)
                if reply is None:
                    return
                self.framing.write_message(reply)
        except EOFError:
            pass
        finally:
            self.end()


def serve_cli(handle, prompt="router#", banner="", exec_handle=None, stdin=None, stdout=None):
    """A command-line peer under ForceCommand.

    With $SSH_ORIGINAL_COMMAND set (an exec channel) it calls exec_handle(command) (default:
    handle) and writes the output it returns, then exits with status 0 — or with the status when
    the handler returns (output, status). Otherwise it is an interactive CLI: the banner, then
    the prompt; each line read goes to handle(line), which returns (output, new_prompt) (None keeps
    the prompt) or None to end the session."""
    stdin = stdin or sys.stdin
    stdout = stdout or sys.stdout
    command = os.environ.get("SSH_ORIGINAL_COMMAND")
    if command:
        got = (exec_handle or handle)(command)
        out, status = got if isinstance(got, tuple) else (got, 0)
        stdout.write(out or "")
        stdout.flush()
        sys.exit(status)
    stdout.write(banner)
    stdout.write(prompt + " ")
    stdout.flush()
    for line in stdin:
        got = handle(line.rstrip("\r\n"))
        if got is None:
            return
        out, new_prompt = got
        if out:
            stdout.write(out if out.endswith("\n") else out + "\n")
        if new_prompt:
            prompt = new_prompt
        stdout.write(prompt + " ")
        stdout.flush()
