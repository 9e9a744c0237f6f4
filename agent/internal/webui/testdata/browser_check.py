"""Drives headless Chromium through the web UI on loopback, the way an operator would, and prints
one line per flow passed; exits non-zero on the first broken expectation.

usage: browser_check.py PARAMS_JSON

PARAMS_JSON names the flows' inputs (see main). Mode "ui": Core's sign-in page is played here, on
the loopback port the agent's core_url points at: it checks what the agent sends it and issues an
RS256 token signed with the sign-in key, as Core does. Then: sign-in round trip and cookie flags,
outside text shown as text, a credential save, a save with a stale session, "next" addresses that
would leave the agent, a host name that is not the agent's, log-out. Mode "enrol": the bootstrap
form of an unclaimed agent. Every page is checked for Content-Security-Policy violations.
"""
import base64
import http.server
import json
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 15  # seconds for any one page or redirect chain


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


class SignInPage:
    """Core's sign-in page: GET /api/v1/agent-ui/auth?agent_id=..&return_to=.. answers with a
    redirect to return_to carrying a fresh token."""

    def __init__(self, port, key_pem, kid, agent_id):
        self.key = serialization.load_pem_private_key(key_pem.encode(), password=None)
        self.kid, self.agent_id = kid, agent_id
        self.seen = []  # every path and query asked for, in order
        page = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page.seen.append(self.path)
                u = urllib.parse.urlsplit(self.path)
                q = urllib.parse.parse_qs(u.query)
                if u.path != "/api/v1/agent-ui/auth" or q.get("agent_id") != [page.agent_id] or "return_to" not in q:
                    self.send_response(400)
                    self.end_headers()
                    return
                back = q["return_to"][0]
                origin = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(back))
                tok = page.token(origin)
                self.send_response(302)
                self.send_header("Location", back + ("&" if "?" in back else "?") + "tarnwick_sso_token=" + tok)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def token(self, return_to):
        head = {"alg": "RS256", "kid": self.kid, "typ": "JWT"}
        claims = {"aud": self.agent_id, "exp": int(time.time()) + 120, "sub": "u-1", "name": "Ann",
                  "role": "owner", "org_id": "org-9", "return_to": return_to}
        signing = b64url(json.dumps(head).encode()) + "." + b64url(json.dumps(claims).encode())
        sig = self.key.sign(signing.encode(), padding.PKCS1v15(), hashes.SHA256())
        return signing + "." + b64url(sig)


class Browser:
    def __init__(self, profile, extra_args=()):
        opts = Options()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile, *extra_args):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.d.set_page_load_timeout(WAIT)
        self.sources = []  # the text of every page checked

    def wait(self, cond, what):
        # A page being replaced while the condition reads it is read again.
        WebDriverWait(self.d, WAIT, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(
            lambda d: cond(), message=what)

    def page(self):
        """Notes the current page and checks it raised no CSP violation."""
        self.sources.append(self.d.current_url + "\n" + self.d.page_source)
        violations = [e["message"] for e in self.d.get_log("browser") if "Content Security Policy" in e["message"]]
        assert not violations, "CSP violations on %s: %r" % (self.d.current_url, violations)

    def text(self):
        return self.d.find_element("tag name", "body").text

    def count(self, css):
        return self.d.execute_script("return document.querySelectorAll(arguments[0]).length", css)


def ui(p):
    base = p["base"]
    agent = urllib.parse.urlsplit(base).netloc
    core = SignInPage(p["core_port"], p["sso_key_pem"], p["sso_kid"], p["agent_id"])
    port = agent.rsplit(":", 1)[1]
    b = Browser(p["profile"], ["--host-resolver-rules=MAP rebound.example 127.0.0.1"])
    d = b.d
    try:
        # Signed out, a page sends the browser to Core's sign-in, which comes back with a token.
        d.get(base + "/status")
        b.wait(lambda: d.current_url == base + "/status", "sign-in did not come back to /status")
        first = urllib.parse.parse_qs(urllib.parse.urlsplit(core.seen[0]).query)
        assert first["return_to"] == [base + "/sso/callback?next=%2Fstatus"], "return_to %r" % first["return_to"]
        s = {c["name"]: c for c in d.get_cookies()}.get("tarnwick_session")
        assert s and s["httpOnly"] and s["sameSite"] == "Lax" and not s["secure"], "cookie flags %r" % s
        assert "tarnwick_session" not in d.execute_script("return document.cookie"), "the cookie is readable by scripts"
        b.page()
        assert p["policy_error"] in b.text(), "the policy error is not shown as text"
        assert b.count("b") == 0, "text from Core became markup"
        print("sign-in ok")

        d.get(base + "/routers")
        b.page()
        assert p["router_host"] in b.text(), "the router's host is not shown as text"
        assert b.count("i") == 0, "a router's host became markup"
        d.get(base + "/credentials?router_id=" + urllib.parse.quote(p["router_id"]))
        b.page()
        user = d.find_element("name", "username")
        assert user.get_attribute("value") == p["stored_username"], "username field %r" % user.get_attribute("value")
        assert p["router_host"] in d.title, "title %r" % d.title
        d.find_element("name", "password").send_keys(p["new_password"])
        d.find_element("css selector", "button[type=submit]").click()
        b.wait(lambda: "saved=1" in d.current_url, "the save did not come back saved")
        b.page()
        print("credential save ok")

        # A session older than five minutes signs in again before a save; what was typed is dropped.
        d.add_cookie({"name": "tarnwick_session", "value": p["stale_cookie"], "path": "/"})
        d.get(base + "/credentials?router_id=" + urllib.parse.quote(p["router_id"]))
        b.page()
        signins = len(core.seen)
        d.find_element("name", "password").send_keys(p["stale_password"])
        d.find_element("css selector", "button[type=submit]").click()
        b.wait(lambda: len(core.seen) > signins and d.current_url.startswith(base + "/credentials"),
               "a stale save did not go through Core's sign-in back to the form")
        b.page()
        assert "saved=1" not in d.current_url, "a stale session saved"
        print("stale save ok")

        # "next" values that a browser would read as another site land on /status here.
        for bad in ("/\t/evil.example", "/\n/evil.example", "//evil.example", "/\\evil.example", "https://evil.example/"):
            d.get(base + "/sso/callback?next=" + urllib.parse.quote(bad, safe="") + "&tarnwick_sso_token=" + core.token(base))
            b.wait(lambda: urllib.parse.urlsplit(d.current_url).netloc in (agent, "evil.example"), "no landing")
            assert d.current_url == base + "/status", "next %r landed on %s" % (bad, d.current_url)
        print("open redirect ok")

        # A name rebound to the agent's address is refused; nothing from Core's sign-in reaches it.
        signins = len(core.seen)
        d.get("http://rebound.example:" + port + "/status")
        assert "unknown host" in b.text(), "a foreign host name got " + b.text()[:80]
        assert len(core.seen) == signins, "a foreign host name was sent to sign in"
        assert not d.get_cookies(), "a foreign host name got cookies"
        print("host ok")

        d.get(base + "/status")
        d.find_element("link text", "Log out").click()
        b.wait(lambda: d.current_url == base + "/signed-out", "log-out landed on " + d.current_url)
        b.page()
        assert "tarnwick_session" not in {c["name"] for c in d.get_cookies()}, "cookie kept after log-out"
        kind = d.execute_async_script(
            "const done = arguments[0];"
            "fetch('/status', {redirect: 'manual'}).then(r => done(r.type), e => done('error ' + e));")
        assert kind == "opaqueredirect", "a signed-out browser got " + kind
        print("log-out ok")

        for secret in (p["new_password"], p["stale_password"]):
            assert not any(secret in s for s in b.sources), "a password shows in a page"
            assert not any(secret in s for s in core.seen), "a password went to Core's sign-in"
        print("ok")
    finally:
        d.quit()
        core.srv.shutdown()


def enrol(p):
    base = p["base"]
    b = Browser(p["profile"])
    d = b.d
    try:
        d.get(base + "/enrol?t=" + p["bootstrap_token"])
        b.page()
        d.find_element("name", "agent_id").send_keys(p["enrol_agent_id"])
        d.find_element("name", "agent_token").send_keys(p["enrol_agent_token"])
        d.find_element("css selector", "button[type=submit]").click()
        b.wait(lambda: "Configuration saved." in b.text(), "enrolment not saved: " + b.text()[:200])
        b.page()
        assert p["enrol_agent_token"] not in d.page_source, "the agent token shows in the page"
        print("ok")
    finally:
        d.quit()


def main():
    with open(sys.argv[1]) as f:
        p = json.load(f)
    {"ui": ui, "enrol": enrol}[p["mode"]](p)


if __name__ == "__main__":
    main()
