"""TLS and logins of the driver against the real server: a verified session with a login, the
user protocol naming the logged-in user, a read-only user's edit refused, and the refusals (wrong
password, untrusted server, plaintext against a TLS-only port, no login)."""

import base64
import hashlib
import hmac
import os
import subprocess
import time

import pytest

import kivclient
from conftest import SOURCE_DIR


def verifier_line(name, password, access, iterations=4096):
    """A user list line made the way the server's own tool makes it (docs/security.md)."""
    salt = os.urandom(16)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    stored = hashlib.sha256(client_key).digest()
    server = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    b64 = lambda b: base64.b64encode(b).decode()
    return f"{name} SCRAM-SHA-256${iterations}:{b64(salt)}${b64(stored)}:{b64(server)} {access}\n"


@pytest.fixture
def secure(tmp_path, make_server):
    certs = tmp_path / "certs"
    subprocess.run([os.path.join(SOURCE_DIR, "scripts", "make-test-certs"), str(certs)],
                   check=True, capture_output=True)
    users = tmp_path / "users"
    users.write_text(verifier_line("alice", "alice pw", "rw") +
                     verifier_line("reader", "reader pw", "ro"))
    server = make_server(f"\n[TLS]\nMode=required\nCertificate={certs}/server.pem\n"
                         f"Key={certs}/server.key\n[Login]\nUsers={users}\nRequired=*\n"
                         "FailDelay=1\n")
    server.certs = certs
    return server


def test_verified_session_with_login(secure):
    ca = str(secure.certs / "ca.pem")
    with kivclient.connect("localhost", secure.port, ca_file=ca, login="alice",
                           password="alice pw", user="mallory", timeout=10) as c:
        assert c._link.encrypted
        assert c.cursor().execute("select count(*) as n from item").fetchone() == (4,)
    deadline = time.monotonic() + 5
    while "User=alice" not in secure.log("kiv5user.log") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "User=alice" in secure.log("kiv5user.log")
    assert "mallory" not in secure.log("kiv5user.log")  # the claimed name was replaced
    with kivclient.connect("127.0.0.1", secure.port, ca_file=ca, login="reader",
                           password="reader pw", timeout=10) as c:
        assert c.cursor().execute("select 1 as x").fetchone() == (1,)
        with pytest.raises(kivclient.Error) as info:
            c.cursor().execute("update param set value = value where 1 = 0")
        assert "may only read" in str(info.value)


@pytest.mark.parametrize("kwargs, text", [
    ({"ca_file": "ca.pem", "login": "alice", "password": "wrong"}, "Login failed"),
    ({"ca_file": "ca.pem", "login": "nobody", "password": "alice pw"}, "Login failed"),
    ({"ca_file": "other-ca.pem", "login": "alice", "password": "alice pw"}, "not trusted"),
    ({"login": "alice", "password": "alice pw"}, "TLS required"),
])
def test_refusals(secure, kwargs, text):
    if "ca_file" in kwargs:
        kwargs = dict(kwargs, ca_file=str(secure.certs / kwargs["ca_file"]))
    with pytest.raises(kivclient.OperationalError) as info:
        kivclient.connect("127.0.0.1", secure.port, timeout=10, **kwargs)
    assert text in str(info.value)
    assert "alice pw" not in secure.log("netlnk2.log")


def test_requests_before_a_login_are_refused(secure):
    with kivclient.connect("127.0.0.1", secure.port, ca_file=str(secure.certs / "ca.pem"),
                           timeout=10) as c:
        with pytest.raises(kivclient.Error) as info:
            c.cursor().execute("select 1 as x")
        assert "Login required" in str(info.value)
