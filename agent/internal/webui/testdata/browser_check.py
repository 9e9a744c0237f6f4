"""Drives headless Chromium through the web UI on loopback: sign-in callback, the status page,
log-out. Prints one line per finding; exits non-zero on the first broken expectation.

usage: browser_check.py BASE_URL CALLBACK_PATH EXPECTED_TEXT PROFILE_DIR
"""
import sys

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service


def main():
    base, callback, expected, profile = sys.argv[1:5]
    opts = Options()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.set_page_load_timeout(20)
    try:
        d.get(base + callback)
        assert d.current_url == base + "/status", "landed on " + d.current_url
        cookies = {c["name"]: c for c in d.get_cookies()}
        s = cookies.get("tarnwick_session")
        assert s, "no session cookie"
        assert s["httpOnly"] and s["sameSite"] == "Lax" and not s["secure"], "cookie flags %r" % s
        assert "tarnwick_session" not in d.execute_script("return document.cookie"), \
            "the session cookie is readable by scripts"
        body = d.find_element("tag name", "body").text
        assert expected in body, "the policy error is not shown as text"
        assert d.execute_script("return document.querySelectorAll('b').length") == 0, "outside text became markup"
        violations = [e["message"] for e in d.get_log("browser") if "Content Security Policy" in e["message"]]
        assert not violations, "CSP violations: %r" % violations
        d.find_element("link text", "Log out").click()
        assert d.current_url == base + "/signed-out", "logout landed on " + d.current_url
        assert "tarnwick_session" not in {c["name"] for c in d.get_cookies()}, "cookie kept after logout"
        # Signed out, the status page is a redirect to Core's sign-in (not followed: no network).
        kind = d.execute_async_script(
            "const done = arguments[0];"
            "fetch('/status', {redirect: 'manual'}).then(r => done(r.type), e => done('error ' + e));")
        assert kind == "opaqueredirect", "a signed-out browser got " + kind
        print("ok")
    finally:
        d.quit()


if __name__ == "__main__":
    main()
