#!/usr/bin/python3
"""A mail server on 127.0.0.1 for the tests of the e-mail notices (Debian's python3-aiosmtpd).

  smtp_server.py certs DIR
      makes a certificate authority and a server certificate for localhost and 127.0.0.1 signed
      by it (ca.pem, server.pem, server.key), and a second authority that signed nothing
      (other-ca.pem)
  smtp_server.py serve --certs DIR --inbox DIR [--tls starttls|ssl|none] [--user U --password P]
                       [--port N] [--hang]
      prints "READY <port>" once it listens and runs until it is killed. Every message it accepts
      becomes one JSON file in the inbox: the envelope, and the message as Python's e-mail parser
      reads it (decoded subject, body, header defects). --hang accepts connections and never
      answers. --until-stdin-ends: ends when its standard input ends, so that a test that dies
      leaves no server behind.
"""
import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import warnings


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-subj", f"/CN=KM_Backup Test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-sha256", "-extfile", "server.ext",
            "-out", "server.pem")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Inbox:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.count = len([n for n in os.listdir(folder) if n.endswith(".json")])

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        defects = [type(d).__name__ for d in message.defects]
        headers = {}
        for name in message.keys():
            value = message[name]
            defects += [f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ())]
            headers[name.lower()] = str(value)
        date = message["date"]
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if session.authenticated else None,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "headers": headers,
            "raw_subject": email.message_from_bytes(raw, policy=email.policy.compat32)["subject"],
            "raw_date": email.message_from_bytes(raw, policy=email.policy.compat32)["date"],
            "date": date.datetime.isoformat() if date is not None and date.datetime else None,
            "content_type": message.get_content_type(),
            "charset": message.get_content_charset(),
            "body": message.get_content() if not message.is_multipart() else None,
            "defects": defects,
            "longest_line": max(len(line) for line in raw.split(b"\r\n")),
            "bare_line_feeds": raw.replace(b"\r\n", b"").count(b"\n"),
        }
        self.count += 1
        path = os.path.join(self.folder, f"{self.count:04d}.json")
        with open(path + ".part", "w", encoding="utf-8") as out:
            json.dump(record, out, ensure_ascii=False, indent=1)
        os.replace(path + ".part", path)
        return "250 2.0.0 Ok: angenommen als %04d" % self.count


def serve(args):
    # A refused handshake or login is what the tests provoke: no tracebacks for it.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore")
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    if args.until_stdin_ends:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    port = args.port or free_port()
    if args.hang:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        print(f"READY {port}", flush=True)
        held = []
        while True:
            connection, _ = listener.accept()
            held.append(connection)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(args.certs, "server.pem"),
                            os.path.join(args.certs, "server.key"))

    def authenticator(server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and args.user is not None
                and auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode()):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    options = {"hostname": "127.0.0.1", "port": port, "ready_timeout": 30}
    if args.user is not None:
        # A connection through SSL is encrypted from the start; aiosmtpd only knows of STARTTLS.
        options.update(authenticator=authenticator, auth_required=True,
                       auth_require_tls=args.tls == "starttls")
    if args.tls == "starttls":
        options.update(tls_context=context, require_starttls=True)
    elif args.tls == "ssl":
        options.update(ssl_context=context)
    controller = Controller(Inbox(args.inbox), **options)
    controller.start()
    print(f"READY {port}", flush=True)
    try:
        threading.Event().wait()
    finally:
        controller.stop()


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    certs = commands.add_parser("certs")
    certs.add_argument("folder")
    server = commands.add_parser("serve")
    server.add_argument("--certs", required=True)
    server.add_argument("--inbox", required=True)
    server.add_argument("--tls", choices=("starttls", "ssl", "none"), default="starttls")
    server.add_argument("--user")
    server.add_argument("--password")
    server.add_argument("--port", type=int, default=0)
    server.add_argument("--hang", action="store_true")
    server.add_argument("--until-stdin-ends", action="store_true")
    args = parser.parse_args()
    if args.command == "certs":
        make_certs(args.folder)
    else:
        serve(args)


if __name__ == "__main__":
    main()
