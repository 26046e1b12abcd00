"""A throwaway MIT Kerberos realm for tests.

The realm lives in a temporary directory: its krb5.conf and kdc.conf,
a database made by kdb5_util, principals and keytabs made by kadmin.local,
and a krb5kdc serving it on a free loopback port. DNS plays no part: the
client takes host names as they are written (no forward or reverse
canonicalisation) and finds the KDC from the configuration alone.

    kdc = Kdc().start()              # sets KRB5_CONFIG and KRB5_KDC_PROFILE
    kdc.add_user("alice", "pw")
    keytab = kdc.add_service("CORVANTA/gw.krb.invalid")
    ccache = kdc.kinit("alice", "pw")  # a FILE: cache of its own
    ...
    kdc.stop()                       # restores the environment, removes all

The KDC's programs are Debian's krb5-kdc, krb5-admin-server and
krb5-user; `Kdc.available()` says whether they are installed."""

import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

_PROGRAMS = ("krb5kdc", "kdb5_util", "kadmin.local", "kinit")
_SBIN = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")


def _which(name):
    found = shutil.which(name)
    if found:
        return found
    for d in _SBIN:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KdcError(Exception):
    pass


class Kdc:
    """One realm and its KDC. The environment variables KRB5_CONFIG and
    KRB5_KDC_PROFILE point at the realm while it runs (the Kerberos
    library reads them for every new context, so the test process itself,
    python-gssapi and a loaded driver all see the realm)."""

    def __init__(self, realm="CVT.TEST", directory=None, keep=False):
        self.realm = realm
        self.keep = keep
        self.dir = directory or tempfile.mkdtemp(prefix="cvt-kdc-")
        self.port = None
        self.proc = None
        self._saved_env = {}
        self._ccaches = 0

    @staticmethod
    def available():
        return all(_which(p) for p in _PROGRAMS)

    # -------------------------------------------------------------- files

    @property
    def krb5_conf(self):
        return os.path.join(self.dir, "krb5.conf")

    @property
    def kdc_conf(self):
        return os.path.join(self.dir, "kdc.conf")

    def _write_config(self):
        d = self.dir
        with open(self.krb5_conf, "w") as f:
            f.write(
                "[libdefaults]\n"
                "  default_realm = %(r)s\n"
                "  dns_lookup_kdc = false\n"
                "  dns_lookup_realm = false\n"
                "  dns_canonicalize_hostname = false\n"
                "  rdns = false\n"
                "  ignore_acceptor_hostname = false\n"
                "  udp_preference_limit = 1\n"
                "  default_ccache_name = FILE:%(d)s/ccache_default\n"
                "  default_keytab_name = FILE:%(d)s/default.keytab\n"
                "  forwardable = false\n"
                "[realms]\n"
                "  %(r)s = {\n"
                "    kdc = 127.0.0.1:%(p)d\n"
                "  }\n"
                "[domain_realm]\n"
                "  .krb.invalid = %(r)s\n"
                "  localhost = %(r)s\n"
                % {"r": self.realm, "d": d, "p": self.port})
        with open(self.kdc_conf, "w") as f:
            f.write(
                "[kdcdefaults]\n"
                "  kdc_listen = 127.0.0.1:%(p)d\n"
                "  kdc_tcp_listen = 127.0.0.1:%(p)d\n"
                "[realms]\n"
                "  %(r)s = {\n"
                "    database_name = %(d)s/principal\n"
                "    key_stash_file = %(d)s/stash\n"
                "    acl_file = %(d)s/kadm5.acl\n"
                "    max_life = 1h\n"
                "    supported_enctypes = aes256-cts-hmac-sha1-96:normal "
                "aes128-cts-hmac-sha1-96:normal\n"
                "  }\n"
                "[logging]\n"
                "  kdc = FILE:%(d)s/kdc.log\n"
                "  default = FILE:%(d)s/kdc.log\n"
                % {"r": self.realm, "d": d, "p": self.port})
        with open(os.path.join(d, "kadm5.acl"), "w") as f:
            f.write("")

    def env(self):
        return {"KRB5_CONFIG": self.krb5_conf,
                "KRB5_KDC_PROFILE": self.kdc_conf}

    def _run(self, argv, stdin=None):
        env = dict(os.environ)
        env.update(self.env())
        r = subprocess.run(argv, input=stdin, env=env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            raise KdcError("%s failed (%d): %s%s" % (
                os.path.basename(argv[0]), r.returncode, r.stdout,
                r.stderr))
        return r.stdout

    def kadmin(self, query):
        return self._run([_which("kadmin.local"), "-r", self.realm,
                          "-q", query])

    # ---------------------------------------------------------- lifecycle

    def start(self):
        if not self.available():
            raise KdcError("the MIT KDC programs are not installed")
        self.port = _free_port()
        self._write_config()
        master = secrets.token_hex(16)
        self._run([_which("kdb5_util"), "-r", self.realm, "create", "-s",
                   "-W"], stdin="%s\n%s\n" % (master, master))
        for k, v in self.env().items():
            self._saved_env[k] = os.environ.get(k)
            os.environ[k] = v
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            [_which("krb5kdc"), "-n", "-r", self.realm], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace")
                self.proc = None
                self.stop()
                raise KdcError("krb5kdc exited: " + err)
            try:
                with socket.create_connection(("127.0.0.1", self.port),
                                              timeout=0.5):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise KdcError("krb5kdc does not listen on port %d"
                                   % self.port)
                time.sleep(0.05)
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        for k, v in self._saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        self._saved_env = {}
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --------------------------------------------------------- principals

    def principal(self, name):
        return name if "@" in name else "%s@%s" % (name, self.realm)

    def add_user(self, name, password):
        self.kadmin("addprinc -pw %s %s" % (password, self.principal(name)))
        return self.principal(name)

    def add_service(self, *names, keytab=None):
        """Makes each service principal with a random key and writes the
        keys into one keytab (a new file unless `keytab` is given)."""
        keytab = keytab or os.path.join(
            self.dir, "service%d.keytab" % len(os.listdir(self.dir)))
        for name in names:
            p = self.principal(name)
            self.kadmin("addprinc -randkey %s" % p)
            self.kadmin("ktadd -k %s %s" % (keytab, p))
        return keytab

    def new_ccache(self):
        self._ccaches += 1
        return "FILE:%s/ccache%d" % (self.dir, self._ccaches)

    def kinit(self, name, password, ccache=None):
        """A ticket-granting ticket for `name`, got with the password fed
        on standard input, in a credential cache of its own (returned)."""
        ccache = ccache or self.new_ccache()
        env = dict(os.environ)
        env.update(self.env())
        env["KRB5CCNAME"] = ccache
        r = subprocess.run([_which("kinit"), self.principal(name)],
                           input=password + "\n", env=env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise KdcError("kinit failed: " + (r.stderr or r.stdout).strip())
        return ccache
