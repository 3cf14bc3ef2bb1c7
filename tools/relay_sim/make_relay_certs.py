"""Writes the stand-in relay's test certificates into a folder.

Usage: /usr/bin/python3 make_relay_certs.py DIR

  v1.pem, v1.key           the first relay certificate (self-signed RSA 2048)
  latest.pem, latest.key   the next one (self-signed RSA 2048)
  wrong.pem, wrong.key     a certificate no grid pins
  latest.sig               v1's upgrade signature over latest.pem: PKCS#1
                           v1.5 over the raw 64-byte SHA-512 of the file,
                           with no DigestInfo around it
  ids.json                 {"v1": id, "latest": id, "wrong": id}, each the
                           first 4 digest bytes of the certificate in hex
  peer-ca.pem              a CA for the peer channel's TLS (its key is
                           not kept)
  desk.pem, desk.key       the desk side's certificate, issued by that CA
  desk-foreign.pem, desk-foreign.key
                           a desk certificate issued by another CA (whose
                           key and certificate are not kept)

Keys are new on every run and never leave the folder. Mbed TLS trusts a
pinned end-entity certificate only when it is self-issued, hence no CA.
"""
import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def make(name):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert.public_bytes(serialization.Encoding.PEM)


def make_desk(ca_common_name="peer-channel-ca"):
    """A CA and a desk certificate it issued (RSA 2048 both)."""
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ca_common_name)])
    now = datetime.datetime.utcnow()
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    desk = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "desk")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    return ca.public_bytes(serialization.Encoding.PEM), key, desk.public_bytes(serialization.Encoding.PEM)


def raw_digest_signature(key, data):
    """PKCS#1 v1.5 block type 1 around the bare digest, signed by hand:
    the library's Prehashed signing would wrap the digest in a DigestInfo."""
    digest = hashlib.sha512(data).digest()
    numbers = key.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    block = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), numbers.d, n).to_bytes(k, "big")


def key_id(pem):
    return hashlib.sha512(pem).digest()[:4].hex()


def write(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    ids = {}
    keys = {}
    for name in ("v1", "latest", "wrong"):
        key, pem = make("relay-" + name)
        keys[name] = key
        write(os.path.join(out, name + ".pem"), pem)
        write(os.path.join(out, name + ".key"), key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption()), 0o600)
        ids[name] = key_id(pem)
    with open(os.path.join(out, "latest.pem"), "rb") as f:
        write(os.path.join(out, "latest.sig"), raw_digest_signature(keys["v1"], f.read()))
    write(os.path.join(out, "ids.json"), json.dumps(ids).encode())
    ca_pem, desk_key, desk_pem = make_desk()
    write(os.path.join(out, "peer-ca.pem"), ca_pem)
    write(os.path.join(out, "desk.pem"), desk_pem)
    write(os.path.join(out, "desk.key"), desk_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()), 0o600)
    _, foreign_key, foreign_pem = make_desk("another-ca")
    write(os.path.join(out, "desk-foreign.pem"), foreign_pem)
    write(os.path.join(out, "desk-foreign.key"), foreign_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()), 0o600)


if __name__ == "__main__":
    main()
