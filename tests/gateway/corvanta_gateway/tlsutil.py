"""Throwaway certificates for the gateway's TLS port, made with the openssl
command line: a test CA and a server certificate that it signs, for the
loopback addresses and "localhost". Nothing here is meant to be kept."""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading

_lock = threading.Lock()
_default = None


class Certificate:
    def __init__(self, directory, ca_cert, ca_key, cert, key, names):
        self.directory = directory
        self.ca_cert = ca_cert
        self.ca_key = ca_key
        self.cert = cert
        self.key = key
        self.names = names

    def __repr__(self):
        return "Certificate(%s for %s)" % (self.cert, ", ".join(self.names))


def _openssl(*args, cwd):
    r = subprocess.run(["openssl"] + list(args), cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s"
                           % (args[0], r.stderr.decode(errors="replace")))


def make_certificate(directory, names=("127.0.0.1", "127.0.0.2", "127.0.0.3",
                                       "127.0.0.4", "::1", "localhost"),
                     common_name="corvanta-gateway", days=2):
    """Makes ca.pem/ca.key and server.pem/server.key in `directory`; the
    server certificate names `names` (IP addresses or DNS names) in its
    subject alternative names."""
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _openssl("req", "-x509", *ec, "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", str(days),
             "-subj", "/CN=Corvanta Gateway Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-new", *ec, "-nodes", "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=%s" % common_name,
             cwd=directory)
    san = ",".join(("IP:%s" if _is_ip(n) else "DNS:%s") % n for n in names)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % san)
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("basicConstraints=CA:FALSE\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
             "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
             "-days", str(days), "-extfile", "server.ext", cwd=directory)
    for name in ("ca.key", "server.key"):
        os.chmod(os.path.join(directory, name), 0o600)
    j = lambda n: os.path.join(directory, n)   # noqa: E731
    return Certificate(directory, j("ca.pem"), j("ca.key"), j("server.pem"),
                       j("server.key"), list(names))


def _is_ip(name):
    import ipaddress
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def default_certificate():
    """One certificate per process, made on first use in a temporary
    directory that is removed when the process ends."""
    global _default
    with _lock:
        if _default is None:
            directory = tempfile.mkdtemp(prefix="corvanta-gateway-tls-")
            atexit.register(shutil.rmtree, directory, True)
            _default = make_certificate(directory)
        return _default


def make_certificate_with_fields(directory, common_name, issuer_name=None,
                                 dns_names=(), uris=(), ocsp=(), crl=(),
                                 days=2):
    """Makes a self-signed server certificate (server.pem/server.key, its
    own CA) whose fields hold the given texts as they are: the common
    name, the issuer's common name, SAN DNS names and URIs, OCSP and CRL
    addresses. For a client's handling of what a server's certificate says;
    texts that are not ASCII go only into the names."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

    os.makedirs(directory, exist_ok=True)
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                            common_name)])
    issuer = x509.Name([x509.NameAttribute(
        NameOID.COMMON_NAME, issuer_name or common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    sans = [x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]
    sans += [x509.DNSName(n) for n in dns_names]
    sans += [x509.UniformResourceIdentifier(u) for u in uris]
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=days))
         .add_extension(x509.SubjectAlternativeName(sans), critical=False))
    if ocsp:
        b = b.add_extension(x509.AuthorityInformationAccess([
            x509.AccessDescription(AuthorityInformationAccessOID.OCSP,
                                   x509.UniformResourceIdentifier(u))
            for u in ocsp]), critical=False)
    if crl:
        b = b.add_extension(x509.CRLDistributionPoints([
            x509.DistributionPoint([x509.UniformResourceIdentifier(u)],
                                   None, None, None) for u in crl]),
            critical=False)
    cert = b.sign(key, hashes.SHA256())
    j = lambda n: os.path.join(directory, n)   # noqa: E731
    with open(j("server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(j("server.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(j("server.key"), 0o600)
    return Certificate(directory, j("server.pem"), j("server.key"),
                       j("server.pem"), j("server.key"), ["127.0.0.1"])
