#!/usr/bin/python3
"""The sign-in window as a user sees it: WebKitGTK on an Xvfb display of the test's own against a
fake identity provider (http.server on loopback): a completed sign-in with the automatic-login
script, the reload button pressed with the pointer (with Shift held it deletes the cookies first), a
load failure and the hold on re-opening, a load time-out, and a password challenge.

argv: driver program, screenshot directory.
"""
import base64
import http.server
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_support import check, outcome, start_display  # noqa: E402
import ntlm_provider  # noqa: E402

DRIVER, SHOTS = sys.argv[1], sys.argv[2]


class IdentityProvider(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen_connection = []
    seen_cookies = []  # (path, the request's Cookie header or "")
    ntlm_users = []  # the user names of the authenticate messages, as sent
    ntlm_challenge = None  # per connection: NTLM authenticates the connection

    def unauthorized(self, challenge, close=False):
        self.send_response(401)
        self.send_header("WWW-Authenticate", challenge)
        if close:  # a connection whose NTLM handshake failed is done with
            self.send_header("Connection", "close")
            self.close_connection = True
        self.send_header("Content-Length", "0")
        self.end_headers()

    def ntlm(self):
        kind, data = ntlm_provider.parse(self.headers.get("Authorization"))
        if kind == 1:
            self.ntlm_challenge = ntlm_provider.new_challenge()
            message = ntlm_provider.challenge_message(self.ntlm_challenge)
            self.unauthorized("NTLM " + base64.b64encode(message).decode())
        elif kind == 3 and self.ntlm_challenge:
            user, sent = ntlm_provider.check_authenticate(data, self.ntlm_challenge, {"bob": "s3cret"})
            self.ntlm_challenge = None
            IdentityProvider.ntlm_users.append(sent)
            if user:
                self.page("NTLM ok " + user)
            else:
                self.unauthorized("NTLM", close=True)
        else:
            self.unauthorized("NTLM")

    def log_message(self, *args):
        pass

    def page(self, title, body="", cookies=()):
        text = ("<html><head><title>%s</title></head><body><h1>%s</h1>%s</body></html>" % (title, title, body)).encode()
        self.send_response(200)
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def do_GET(self):
        IdentityProvider.seen_connection.append((self.path, self.headers.get("Connection", "")))
        IdentityProvider.seen_cookies.append((self.path, self.headers.get("Cookie", "")))
        if self.path == "/api/v1/check_auth":
            self.send_response(302)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/login"):
            self.page("Login", "<form action='/done'><input name='u'></form>",
                      ["sid=abc; Path=/", "pref=x1; Path=/app; Max-Age=3600"])
        elif self.path.startswith("/done"):
            self.page("Signed in")
        elif self.path == "/slow":
            time.sleep(6)
            try:
                self.page("Too late")
            except OSError:  # the window gave up first
                pass
        elif self.path == "/ntlm-start":  # the service's page hands over to the identity provider
            self.send_response(302)
            self.send_header("Location", "/ntlm")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/to-tls/"):  # the service's page hands over to a TLS server on that port
            self.send_response(302)
            self.send_header("Location", "https://127.0.0.1:%d/" % int(self.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/ntlm":
            self.ntlm()
        elif self.path == "/protected":
            expected = "Basic " + base64.b64encode(b"alice:s3cret").decode()
            if self.headers.get("Authorization") != expected:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="corp"')
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.page("Protected ok")
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Driver:
    def __init__(self, display, script, preference, identities, nssdb, defaults):
        env = dict(os.environ, PATH=os.path.dirname(script) + ":" + os.environ.get("PATH", ""), DISPLAY=display,
                   GDK_BACKEND="x11", NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                   LIBGL_ALWAYS_SOFTWARE="1")
        self.env = env
        self.process = subprocess.Popen([DRIVER, script, preference, "30", identities, nssdb, defaults],
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)
        self.queue = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        self.answer(30)

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("event="):
                self.events.append(line[6:])
            else:
                self.queue.put(line)
        self.queue.put(None)

    def answer(self, timeout=30):
        out = []
        while True:
            line = self.queue.get(timeout=timeout)
            if line is None or line == ".":
                return "\n".join(out)
            out.append(line)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.answer()

    def state(self):
        return dict(line.split("=", 1) for line in self.ask("describe").splitlines() if "=" in line)

    def wait_for(self, predicate, what, seconds=20):
        deadline = time.monotonic() + seconds
        state = {}
        while time.monotonic() < deadline:
            state = self.state()
            if predicate(state):
                check(True, what)
                return state
            time.sleep(0.3)
        check(False, what + " (last: %r)" % state)
        return state


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(work):
    """A CA, the test server's certificate and the user's identities: one usable, one without its key."""
    j = lambda name: os.path.join(work, name)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=Test CA", "-keyout", j("ca.key"), "-out", j("ca.pem"))
    for name, subject, ext in [("server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1"),
                               ("client", "/CN=Alice Client", "extendedKeyUsage=clientAuth"),
                               ("carol", "/CN=Carol Protected", "extendedKeyUsage=clientAuth"),
                               ("dave", "/CN=Dave Nss", "extendedKeyUsage=clientAuth"),
                               ("erin", "/CN=Erin Server Only", "extendedKeyUsage=serverAuth")]:
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", subject,
                "-keyout", j(name + ".key"), "-out", j(name + ".csr"))
        with open(j(name + ".ext"), "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", j(name + ".csr"), "-CA", j("ca.pem"), "-CAkey", j("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", j(name + ".ext"), "-out", j(name + ".pem"))
    os.makedirs(j("identities"))
    openssl("pkcs12", "-export", "-in", j("client.pem"), "-inkey", j("client.key"), "-keypbe", "NONE",
            "-certpbe", "NONE", "-nomac", "-passout", "pass:", "-out", j("identities/alice.p12"))
    openssl("pkcs12", "-export", "-in", j("client.pem"), "-nokeys", "-certpbe", "NONE", "-nomac", "-passout",
            "pass:", "-out", j("identities/no-key.p12"))
    with open(j("identities/broken.p12"), "wb") as f:
        f.write(b"not a certificate")
    # A file that opens only with its password.
    openssl("pkcs12", "-export", "-in", j("carol.pem"), "-inkey", j("carol.key"), "-passout", "pass:p12pass",
            "-out", j("identities/carol-protected.p12"))
    # The user's NSS database, with a password: Dave's identity, Erin's (not for clients), the CA (no key).
    nssdb = "sql:" + j("nssdb")
    os.makedirs(j("nssdb"))
    with open(j("nss-password"), "w") as f:
        f.write("nsspass\n")
    nss = lambda *args: subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    nss("certutil", "-N", "-d", nssdb, "-f", j("nss-password"))
    for name in ("dave", "erin"):
        openssl("pkcs12", "-export", "-in", j(name + ".pem"), "-inkey", j(name + ".key"), "-passout", "pass:x",
                "-name", name, "-out", j(name + ".p12"))
        nss("pk12util", "-i", j(name + ".p12"), "-d", nssdb, "-W", "x", "-k", j("nss-password"))
    nss("certutil", "-A", "-n", "test-ca", "-t", "C,,", "-i", j("ca.pem"), "-d", nssdb, "-f", j("nss-password"))
    return nssdb


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    os.makedirs(SHOTS, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), IdentityProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    work = tempfile.mkdtemp(prefix="vsignin-")
    script = os.path.join(work, "saml.js")
    with open(script, "w") as f:
        f.write("document.title = 'Injected ' + document.title;")
    os.chmod(script, 0o644)
    opener = os.path.join(work, "xdg-open")  # the user's browser, as the test sees it
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/opened\"\n")
    os.chmod(opener, 0o755)
    preference = os.path.join(work, "devtools")
    with open(preference, "w") as f:
        f.write("true\n")
    os.chmod(preference, 0o666)  # writable by others: not trusted
    nssdb = make_certificates(work)
    defaults = os.path.join(work, "config/veyra-status/defaults")
    os.makedirs(os.path.dirname(defaults))
    with open(defaults, "w") as f:
        f.write("[defaults]\nauthWinWidth=640\nauthWinHeight=480\n")
    xvfb, display = start_display()
    driver = None
    try:
        driver = Driver(display, script, preference, os.path.join(work, "identities"), nssdb, defaults)

        # A sign-in: the authentication page redirects to the login page, which gets the script.
        driver.ask("open " + base + "/api/v1/check_auth")
        driver.ask("login " + base + "/login")
        driver.ask("status 16")
        state = driver.wait_for(lambda s: s["title"] == "Injected Login", "login page loaded and script injected",
                                seconds=40)
        check(state["visible"] == "1" and state["loginAttempts"] == "1", "window shown, one login attempt")
        check(state["size"] == "640x480", "the size kept in the user's defaults: " + state["size"])
        check(state["developerTools"] == "0", "inspector off: its preference is writable by others")
        check(("/api/v1/check_auth", "close") in IdentityProvider.seen_connection,
              "authentication page requested with Connection: close")
        time.sleep(0.5)
        driver.ask("shot " + os.path.join(SHOTS, "signin-login.png"))

        # The inspector only by the root-owned preference; the QA cookie dump, and the SAML logout.
        driver.ask("devtools")
        check(driver.state()["developerTools"] == "0", "the agent's request alone does not switch on the inspector")
        os.chmod(preference, 0o644)
        driver.ask("devtools")
        check(driver.state()["developerTools"] == "1", "a root-owned preference allows the inspector")
        dump = os.path.join(work, "cookies.txt")

        def wait_event(name, count):
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and driver.events.count(name) < count:
                time.sleep(0.1)
            return driver.events.count(name) >= count

        driver.ask("dump %s 0" % dump)
        check(wait_event("dump done", 1) and not os.path.exists(dump), "no dump outside QA mode")
        driver.ask("dump %s 1" % dump)
        check(wait_event("dump done", 2) and os.path.exists(dump), "QA dump written")
        with open(dump) as f:
            lines = sorted(f.read().splitlines())
        check(len(lines) == 2 and lines[1] == "127.0.0.1\tsid\tabc\t/\t[session]" and
              lines[0].startswith("127.0.0.1\tpref\tx1\t/app\t20"), "dump lines: %r" % lines)
        check(os.stat(dump).st_mode & 0o777 == 0o600, "dump is private (0600)")
        driver.ask("logout %s 1" % dump)
        check(wait_event("logout done", 1) and os.path.getsize(dump) == 0, "SAML logout deletes every cookie")

        # The user makes the window larger; closing it keeps the new size in the user's defaults.
        window = subprocess.run(["xdotool", "search", "--name", "^Veyr Agent Sign In$"], env=driver.env,
                                stdout=subprocess.PIPE, text=True).stdout.split()
        check(len(window) == 1, "one sign-in window on the display")
        if window:
            subprocess.run(["xdotool", "windowsize", window[0], "700", "520"], env=driver.env, check=True)
            driver.wait_for(lambda s: s["size"] == "700x520", "window resized by the user")
        driver.ask("status 3")
        check(driver.state()["visible"] == "0", "window hidden once connected")
        with open(defaults) as f:
            kept = f.read()
        check("authWinWidth=700" in kept and "authWinHeight=520" in kept, "new size kept: %r" % kept)

        # The reload button as the user presses it (the pointer on the display): plain, the page is asked
        # for again with the provider's cookie; with Shift held, every cookie is deleted first.
        driver.ask("open " + base + "/api/v1/check_auth")
        driver.ask("status 11")
        driver.ask("status 16")
        driver.wait_for(lambda s: s["title"] == "Login" and s["loading"] == "0", "login page loaded again")

        def press_reload(shift):
            state = driver.state()
            x, y, width, height = map(int, state["place.Reload"].split(","))
            x, y = str(x + width // 2), str(y + height // 2)
            before = len(IdentityProvider.seen_cookies)
            keys = ["keydown", "Shift_L"] if shift else []
            subprocess.run(["xdotool"] + keys + ["mousemove", x, y, "click", "1"] +
                           (["keyup", "Shift_L"] if shift else []), env=driver.env, check=True)
            driver.wait_for(lambda s: s["title"] == "Login" and s["loading"] == "0" and
                            any(p == "/login" for p, _ in IdentityProvider.seen_cookies[before:]),
                            "page asked for again after the %s reload" % ("Shift" if shift else "plain"))
            return IdentityProvider.seen_cookies[before:]

        seen = press_reload(False)
        check(seen[0][0] == "/api/v1/check_auth" and "sid=abc" in seen[0][1],
              "a plain reload keeps the cookies: %r" % seen)
        seen = press_reload(True)
        check(seen[0][0] == "/api/v1/check_auth" and all(cookie == "" for _, cookie in seen),
              "Shift held on reload deletes every cookie first: %r" % seen)
        time.sleep(0.3)
        driver.ask("shot " + os.path.join(SHOTS, "signin-reloaded.png"))
        seen = press_reload(False)
        check("sid=abc" in seen[0][1], "the cookie the provider set again is sent: %r" % seen)
        driver.ask("status 3")

        # The system-browser route: the address is handed to xdg-open as one argument.
        odd = base + "/api/v1/check_auth?landing=true&x=$(id);'q'"
        driver.ask("browser " + odd)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not os.path.exists(os.path.join(work, "opened")):
            time.sleep(0.1)
        time.sleep(0.2)
        with open(os.path.join(work, "opened")) as f:
            check(f.read().splitlines() == ["1", odd], "xdg-open given the address as one argument")

        # A load failure: shown, reported, and not re-opened until the status changes.
        driver.ask("open http://127.0.0.1:%d/api/v1/check_auth" % free_port())
        driver.ask("status 16")
        state = driver.wait_for(lambda s: s["error"].startswith("Page load error: "), "load failure shown")
        check(any(e.startswith("diag:Authentication Error - page load error: ") for e in driver.events),
              "load failure reported to the diagnostic log")
        check(state["mayOpen"] == "0", "failed sign-in held back")
        time.sleep(0.3)
        driver.ask("shot " + os.path.join(SHOTS, "signin-load-failure.png"))
        driver.ask("status 16")
        check(driver.state()["mayOpen"] == "0", "the same status does not re-open it")
        driver.ask("status 11")
        check(driver.state()["mayOpen"] == "1", "a status change lets it open again")

        # A time-out (2 s in this test).
        driver.ask("timeout 2")
        driver.ask("open " + base + "/slow")
        driver.ask("status 16")
        driver.wait_for(lambda s: s["error"] == "Page load error: The request timed out.", "load time-out shown",
                        seconds=15)

        # A password challenge: the prompt names the host; a blank field asks again; the answer signs in.
        driver.ask("timeout 30")
        driver.ask("open " + base + "/protected")
        driver.ask("status 16")
        state = driver.wait_for(lambda s: s["prompt"] == "1", "credential prompt shown")
        check(state["promptHost"] == "127.0.0.1", "prompt names the host: " + state.get("promptHost", ""))
        time.sleep(0.3)
        driver.ask("shot " + os.path.join(SHOTS, "signin-credentials.png"))
        driver.ask("answer alice")
        state = driver.wait_for(lambda s: s["prompt"] == "1", "blank password asks again")
        check(state["promptInformative"] == "Username or password was blank", "blank text")
        driver.ask("dismiss")
        driver.wait_for(lambda s: s["prompt"] == "0" and s["loading"] == "0", "dismissed prompt cancels")
        driver.ask("reload")
        # The reload's own first prompt (no informative text), while its load waits for the answer.
        driver.wait_for(lambda s: s["prompt"] == "1" and s["promptInformative"] == "" and s["loading"] == "1",
                        "reload asks again")
        driver.ask("answer alice wrong")
        state = driver.wait_for(lambda s: s["prompt"] == "1" and s["promptInformative"] != "",
                                "wrong password asks again")
        check(state["promptInformative"] == "Username or password were not valid, please try again",
              "retry text: " + state["promptInformative"])
        # A load that ends otherwise (stopped here, as a status change or the time limit stops it) takes its
        # prompt with it: no answer goes to a request of a load that is over, and the next load asks afresh.
        driver.ask("stop")
        driver.wait_for(lambda s: s["prompt"] == "0" and s["loading"] == "0", "a stopped load closes its prompt")
        driver.ask("reload")
        driver.wait_for(lambda s: s["prompt"] == "1" and s["promptInformative"] == "" and s["loading"] == "1",
                        "the next load asks afresh")
        driver.ask("answer alice s3cret")
        driver.wait_for(lambda s: s["title"] == "Protected ok", "signed in with the password")

        # An NTLM challenge (negotiate, challenge, authenticate on one connection): the prompt names the
        # host; a wrong password fails the handshake and asks again; the right one signs in as that user.
        driver.ask("open " + base + "/ntlm-start")
        driver.ask("status 11")
        driver.ask("status 16")
        state = driver.wait_for(lambda s: s["prompt"] == "1", "NTLM credential prompt shown")
        check(state["promptScheme"] == "ntlm" and state["promptHost"] == "127.0.0.1",
              "NTLM prompt names the host: %s %s" % (state.get("promptScheme"), state.get("promptHost")))
        check(state["promptInformative"] == "", "first NTLM prompt without informative text")
        time.sleep(0.3)
        driver.ask("shot " + os.path.join(SHOTS, "signin-ntlm.png"))
        driver.ask("answer bob wrong")
        state = driver.wait_for(lambda s: s["prompt"] == "1" and s["promptInformative"] != "",
                                "wrong NTLM password asks again")
        check(state["promptInformative"] == "Username or password were not valid, please try again",
              "NTLM retry text: " + state["promptInformative"])
        driver.ask("answer bob s3cret")
        driver.wait_for(lambda s: s["title"] == "NTLM ok bob", "signed in through the NTLM handshake")

        # The user closes the window while the sign-in is due: it is not offered again until the status changes.
        driver.ask("close")
        driver.wait_for(lambda s: s["visible"] == "0" and s["mayOpen"] == "0", "closed by the user: held back")
        driver.ask("status 16")
        check(driver.state()["visible"] == "0", "the same status does not bring it back")
        driver.ask("status 11")
        driver.ask("status 16")
        check(driver.state()["visible"] == "1", "a new authenticating period shows it again")
        check(IdentityProvider.ntlm_users[-2:] == ["bob", "bob"],
              "the authenticate messages carry the typed user: %r" % IdentityProvider.ntlm_users)

        # Client certificates asked for by "openssl s_server -Verify" (each case on a server of its own: a
        # chosen certificate is kept for its host and port for the session). The picker lists only usable
        # identities: the user's files and the NSS database's client identities.
        expected = "CN=Alice Client|carol-protected.p12 (password protected)|CN=Dave Nss|"

        tls_page = [None]  # the page of the case's server, once loaded

        def certificate_case(what, steps):
            port = free_port()
            tls_page[0] = "https://127.0.0.1:%d/" % port
            log = os.path.join(work, "s_server-%d.log" % port)
            with open(log, "w") as err:
                s_server = subprocess.Popen(
                    ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", os.path.join(work, "server.pem"),
                     "-key", os.path.join(work, "server.key"), "-CAfile", os.path.join(work, "ca.pem"), "-Verify", "1",
                     "-www"], stdin=subprocess.DEVNULL, stdout=err, stderr=subprocess.STDOUT)
            try:
                time.sleep(0.5)
                # Reached through the service's page, as a sign-in reaches an identity provider (a page
                # loaded at once from a server that asks for a certificate at the first handshake can have
                # its load cancelled by the web view while the request is still open).
                driver.ask("open %s/to-tls/%d" % (base, port))
                driver.ask("status 11")
                driver.ask("status 16")
                state = driver.wait_for(lambda s: s["picker"] == "1", what + ": certificate picker shown")
                check(state["identities"] == expected, "only usable identities listed: " + state["identities"])
                steps(state)
            finally:
                s_server.kill()
                s_server.wait()
            with open(log) as f:
                return f.read()

        check(driver.ask("trust %s 127.0.0.1" % os.path.join(work, "server.pem")) == "ok", "test server trusted")

        def cancel_then_pick(state):
            check(state["pickerMessage"] == 'The website "127.0.0.1" requires a client certificate.',
                  "picker names the site")
            time.sleep(0.3)
            driver.ask("shot " + os.path.join(SHOTS, "signin-certificate.png"))
            driver.ask("pick -1")
            driver.wait_for(lambda s: s["picker"] == "0" and s["loading"] == "0" and s["error"] != "",
                            "cancel goes on without one: the server refuses the handshake")
            driver.ask("reload")
            driver.wait_for(lambda s: s["picker"] == "1", "reload asks for a certificate again")
            driver.ask("pick 0")
            driver.wait_for(lambda s: s["uri"] == tls_page[0] and s["loading"] == "0" and s["error"] == "" and
                            s["picker"] == "0",
                            "page loaded with the chosen certificate")

        log = certificate_case("file without password", cancel_then_pick)
        check("Alice Client" in log, "the server saw Alice's certificate")

        def protected_file(state):
            driver.ask("pick 1")
            state = driver.wait_for(lambda s: s["certPassword"] == "1", "a protected file asks for its password")
            time.sleep(0.3)
            driver.ask("shot " + os.path.join(SHOTS, "signin-certificate-password.png"))
            driver.ask("answer wrong")
            state = driver.wait_for(lambda s: s["certPassword"] == "1" and s["certPasswordInformative"] != "",
                                    "a wrong password asks again")
            check(state["certPasswordInformative"] == "The password of the certificate file was not correct.",
                  "wrong-password text: " + state["certPasswordInformative"])
            driver.ask("answer p12pass")
            driver.wait_for(lambda s: s["uri"] == tls_page[0] and s["loading"] == "0" and s["error"] == "" and
                            s["certPassword"] == "0",
                            "page loaded with the unlocked file")

        log = certificate_case("protected file", protected_file)
        check("Carol Protected" in log, "the server saw Carol's certificate")

        def nss_identity(state):
            driver.ask("pick 2")
            driver.wait_for(lambda s: s["certPassword"] == "1", "the NSS database asks for its password")
            driver.ask("answer nsspass")
            driver.wait_for(lambda s: s["uri"] == tls_page[0] and s["loading"] == "0" and s["error"] == "" and
                            s["certPassword"] == "0",
                            "page loaded with the database's identity")

        log = certificate_case("NSS database", nss_identity)
        check("Dave Nss" in log, "the server saw Dave's certificate from the NSS database")

        def cancelled_password(state):
            driver.ask("pick 1")
            driver.wait_for(lambda s: s["certPassword"] == "1", "password asked")
            driver.ask("pick -1")  # Cancel in the password dialog
            state = driver.wait_for(lambda s: s["certPassword"] == "0" and s["picker"] == "0" and s["loading"] == "0",
                                    "a cancelled password ends the challenge")
            check(state["title"] == "" and not state["error"].startswith("The password"),
                  "no page and no password error after the cancel: %r" % state)

        log = certificate_case("cancelled password", cancelled_password)
        check("Carol Protected" not in log, "no certificate reached the server after the cancel")
        driver.ask("quit")
        driver.process.wait(20)
    finally:
        if driver and driver.process.poll() is None:
            driver.process.kill()
            driver.process.wait()
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
