"""An aiosmtpd server for the SMTP tests.

Usage: aiosmtpd_fixture.py --dir DIR --host HOST --port PORT --user U --password-file F
           [--builtin-login-prompts] [--starttls CERT KEY] [--implicit-tls CERT KEY]

AUTH offers CRAM-MD5, LOGIN and PLAIN. LOGIN prompts "Username:" and "Password:" as Postfix
(Cyrus SASL) and Exim do, unless --builtin-login-prompts keeps aiosmtpd's own. Without a TLS
certificate AUTH is allowed in the clear (loopback tests); with --starttls it needs TLS.

Every accepted message N is written to DIR as mail-N.from, mail-N.to (one recipient a line),
mail-N.content (bytes as received), mail-N.login and mail-N.tls, then mail-N.done last, and "STORED N" is printed.
Every AUTH command's mechanism is appended to DIR/auth.log. Prints "PORT <port>", then "READY", when listening.
"""
import argparse
import asyncio
import hashlib
import hmac
import os
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        name = os.path.join(self.directory, "mail-%d" % self.count)
        self.count += 1
        with open(name + ".from", "w") as f:
            f.write(envelope.mail_from or "")
        with open(name + ".to", "w") as f:
            f.write("".join(r + "\n" for r in envelope.rcpt_tos))
        with open(name + ".content", "wb") as f:
            f.write(envelope.original_content or b"")
        with open(name + ".login", "wb") as f:
            login = session.login_data
            f.write(login if isinstance(login, bytes) else (login or "").encode())
        with open(name + ".tls", "w") as f:
            tls = server.transport.get_extra_info("ssl_object") is not None
            f.write("1" if tls else "0")
        open(name + ".done", "w").close()
        print("STORED", self.count - 1, flush=True)
        return "250 2.0.0 accepted"


def make_server_class(args, password):
    class FixtureSMTP(SMTP):
        if not args.builtin_login_prompts:
            AuthLoginUsernameChallenge = "Username:"
            AuthLoginPasswordChallenge = "Password:"

        async def smtp_AUTH(self, arg):
            with open(os.path.join(args.dir, "auth.log"), "a") as f:
                f.write((arg.split() or [""])[0] + "\n")
            return await super().smtp_AUTH(arg)

        async def auth_CRAM__MD5(self, _, args_):
            challenge = "<%d.%d@fixture>" % (os.getpid(), time.time_ns())
            response = await self.challenge_auth(challenge)
            if not isinstance(response, bytes) or b" " not in response:
                return AuthResult(success=False, handled=False)
            user, digest = response.rsplit(b" ", 1)
            expected = hmac.new(password, challenge.encode(), hashlib.md5).hexdigest().encode()
            ok = user == args.user.encode() and hmac.compare_digest(digest, expected)
            # Not handled: aiosmtpd answers a failure with 535.
            return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b"") if ok else None)

    return FixtureSMTP


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--builtin-login-prompts", action="store_true")
    parser.add_argument("--starttls", nargs=2)
    parser.add_argument("--implicit-tls", nargs=2)
    args = parser.parse_args()
    password = open(args.password_file, "rb").read()

    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
              and auth_data.password == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    starttls = None
    if args.starttls:
        starttls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        starttls.load_cert_chain(*args.starttls)
    implicit = None
    if args.implicit_tls:
        implicit = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        implicit.load_cert_chain(*args.implicit_tls)

    recorder = Recorder(args.dir)
    server_class = make_server_class(args, password)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return server_class(recorder, hostname="fixture.test", tls_context=starttls,
                            auth_require_tls=starttls is not None, authenticator=check, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, args.host, args.port, ssl=implicit))
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    print("READY", flush=True)
    loop.run_forever()


main()
