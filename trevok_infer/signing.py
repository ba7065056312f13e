"""Ed25519 signatures for model bundles, and the key files they are made with.

A bundle is reduced to one SHA-256 digest over its format tag, dataset format, present types
and packed files; the hexadecimal text of that digest is what gets signed. The cryptography
package is imported inside each function that needs it, so importing this module costs nothing.
"""

from __future__ import annotations

import errno
import getpass
import hashlib
import os
import stat
import struct
import subprocess
import sys
from collections.abc import Mapping

SIG_ALG = "ed25519"

# An ed25519 key, private or public, is 32 raw bytes: so is each key file of `trevok keys generate`.
_KEY_BYTES = 32

# The most a key file is read for.
_KEY_FILE_LIMIT = 4096

# Leads every digest so that a digest of this encoding can never equal one of another.
_DIGEST_SCHEME = b"trevok-payload-digest/v2"


def _require_crypto():
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import (
            Ed25519PrivateKey,
            Ed25519PublicKey,
        )
    except ImportError as exc:
        raise ImportError(
            "Bundle signing requires the 'cryptography' package.\n  pip install cryptography"
        ) from exc
    return Ed25519PrivateKey, Ed25519PublicKey


def _load_key_bytes(key):
    if isinstance(key, (bytes, bytearray)):
        return bytes(key)
    from trevok_infer._files import open_regular

    # A key file is 32 bytes: a larger read is never needed, whatever the path names.
    with open_regular(key) as f:
        data = f.read(_KEY_FILE_LIMIT + 1)
    if len(data) > _KEY_FILE_LIMIT:
        raise ValueError(f"{_shown_key(key)} is not a key file (larger than {_KEY_FILE_LIMIT} bytes)")
    return data


def _text(value):
    return "None" if value is None else str(value)


def _field(h, data):
    # Every field carries its length, so no text can move across a field boundary unnoticed.
    h.update(struct.pack(">Q", len(data)))
    h.update(data)


def _utf8(value):
    return _text(value).encode("utf-8", "surrogatepass")


def payload_digest(payload):
    h = hashlib.sha256()
    _field(h, _DIGEST_SCHEME)
    _field(h, _utf8(payload.get("format", "")))
    _field(h, _utf8(payload.get("dataset_format", "")))
    types = sorted(_text(t) for t in (payload.get("present_types") or []))
    h.update(struct.pack(">Q", len(types)))
    for t in types:
        _field(h, _utf8(t))
    files = payload.get("files") or {}
    keys = sorted(files, key=_text)
    h.update(struct.pack(">Q", len(keys)))
    for key in keys:
        _field(h, _utf8(key))
        h.update(hashlib.sha256(files[key]).digest())
    return h.hexdigest()


def _private_from(raw):
    private_cls, _ = _require_crypto()
    return private_cls.from_private_bytes(raw)


def _raw_public(private_key):
    from cryptography.hazmat.primitives import serialization

    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )


def _shown_key(key):
    return "the key" if isinstance(key, (bytes, bytearray)) else repr(os.fspath(key))


def _is_key_path(key, role):
    """Whether the key file `key` exists; one that is no regular file is refused in `role`'s words."""
    try:
        mode = os.stat(os.fspath(key)).st_mode
    except FileNotFoundError:
        return False
    # A folder or a pipe is no key file, and a pipe would block the read.
    if not stat.S_ISREG(mode):
        raise ValueError(f"{role} {_shown_key(key)} is not a regular file")
    return True


def _key_bytes(key, kind, holder, error):
    """The bytes of `key`; any length but an ed25519 key's is refused with `error`, naming the
    `kind` of key and the `holder` file `trevok keys generate` writes it to."""
    data = _load_key_bytes(key)
    if len(data) != _KEY_BYTES:
        raise error(
            f"{_shown_key(key)} is not an ed25519 {kind} "
            f"(a {holder} of `trevok keys generate` holds {_KEY_BYTES} raw bytes, this one {len(data)})"
        )
    return data


def _private_key_bytes(private_key):
    """The 32 raw bytes of a private key file, refusing what plainly is not one."""
    if not isinstance(private_key, (bytes, bytearray)):
        path = os.fspath(private_key)
        if path.endswith(".pub"):
            raise ValueError(
                f"{_shown_key(private_key)} is a public key: signing needs the private key "
                "(the same path without .pub)"
            )
        if not _is_key_path(private_key, "signing key"):
            raise FileNotFoundError(f"signing key {_shown_key(private_key)} not found")
    return _key_bytes(private_key, "private key", "key file", ValueError)


def _public_key_bytes(verify_key):
    """The 32 raw bytes of a pinned public key; one of another length can match no signer."""
    if not isinstance(verify_key, (bytes, bytearray)):
        _is_key_path(verify_key, "verification key")
    return _key_bytes(verify_key, "public key", ".pub file", RuntimeError)


def check_private_key(private_key):
    """Refuse a signing key that `sign_payload` would refuse, before any work depends on it."""
    _private_from(_private_key_bytes(private_key))


def sign_payload(payload: Mapping[str, object], private_key: bytes | str | os.PathLike[str]) -> dict:
    """A new signature block for `payload`, which is left unchanged (storing it is the caller's).

    `private_key` is the 32 raw bytes of an Ed25519 private key or the path of a key file
    of `trevok keys generate`. The block holds "alg" ("ed25519"), "digest" (the hex
    SHA-256 over the format tag, dataset format, present types and packed files), "sig"
    (the signature of that text) and "public_key" (the signer's 32 raw bytes).

    Raises ValueError for a .pub path, a path that is no regular file or a key that is not
    32 bytes; FileNotFoundError for a missing key file; ImportError without the
    cryptography package.
    """
    private_cls, _ = _require_crypto()
    key = private_cls.from_private_bytes(_private_key_bytes(private_key))
    digest = payload_digest(payload)
    return {
        "alg": SIG_ALG,
        "digest": digest,
        "sig": key.sign(digest.encode("utf-8")),
        "public_key": _raw_public(key),
    }


def _entry(block, name):
    return block.get(name) if isinstance(block, dict) else None


def _block_bytes(block, name):
    # Anything but a byte string counts as no bytes at all, so it fails the checks cleanly.
    value = _entry(block, name)
    return bytes(value) if isinstance(value, (bytes, bytearray)) else b""


def _check_alg(block):
    alg = _entry(block, "alg")
    if alg != SIG_ALG:
        raise RuntimeError("unsupported signature algorithm: " + repr(alg))


def _check_digest(payload, block):
    digest = payload_digest(payload)
    if digest != _entry(block, "digest"):
        raise RuntimeError("bundle contents do not match its signed digest — tampered")
    return digest


def _check_sig(public_cls, public_bytes, block, digest):
    from cryptography.exceptions import InvalidSignature

    try:
        public_cls.from_public_bytes(public_bytes).verify(
            _block_bytes(block, "sig"), digest.encode("utf-8")
        )
    except InvalidSignature as exc:
        raise RuntimeError("bundle signature is invalid — tampered or forged") from exc


def verify_payload(payload: Mapping[str, object], verify_key: bytes | str | os.PathLike[str]) -> bool:
    """True when `payload` is signed by the pinned public key `verify_key` and unchanged since.

    `verify_key` is the 32 raw bytes of an Ed25519 public key or the path of a .pub file.
    Checks, in order: a signature is present, its algorithm is ed25519, the key is a public
    key of 32 bytes (the signer's private key is refused with its own message), it is the
    signer's, the digest matches the contents, the signature is valid.

    Raises RuntimeError at the first failed check (never returns False); OSError when the
    key file cannot be opened and ValueError when it is far larger than a key; ImportError
    without the cryptography package.
    """
    _, public_cls = _require_crypto()
    block = payload.get("signature")
    if not block:
        raise RuntimeError(
            "bundle is not signed, but a verification key was supplied — refusing to load"
        )
    _check_alg(block)
    pinned = _public_key_bytes(verify_key)
    signer = _block_bytes(block, "public_key")
    if signer != pinned and _raw_public(_private_from(pinned)) == signer:
        raise RuntimeError(
            f"{_shown_key(verify_key)} is the signer's private key, not its public key: "
            "pass the .pub file (and keep the private key secret)"
        )
    if signer != pinned:
        raise RuntimeError(
            "bundle was signed by a different key than the one you pinned — refusing to load"
        )
    digest = _check_digest(payload, block)
    _check_sig(public_cls, pinned, block, digest)
    return True


def verify_self_signed(payload):
    _, public_cls = _require_crypto()
    block = payload.get("signature")
    if not block:
        raise RuntimeError("bundle is not signed")
    _check_alg(block)
    embedded = _block_bytes(block, "public_key")
    if len(embedded) != _KEY_BYTES:
        raise RuntimeError("bundle signature carries no valid ed25519 public key")
    digest = _check_digest(payload, block)
    _check_sig(public_cls, embedded, block, digest)
    return embedded


def is_signed(payload):
    return bool(payload.get("signature"))


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _write_bytes(path, data, exclusive=False):
    # Owner-only from the first byte; exclusive creation never replaces an existing file.
    flags = os.O_WRONLY | os.O_CREAT | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
    flags |= os.O_EXCL if exclusive else os.O_TRUNC
    fd = os.open(path, flags, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException as exc:
        if exclusive:
            # Created just now, so ours: a short key left behind would block the retry.
            _remove_quietly(path)
        if isinstance(exc, OSError) and exc.filename is None:
            raise OSError(exc.errno, exc.strerror, os.fspath(path)) from None
        raise


def _restrict_to_owner(path):
    try:
        os.chmod(path, 0o600)
    except OSError:
        pass
    if os.name != "nt":
        # Here the permission bits are the whole access control: confirm they took.
        try:
            return stat.S_IMODE(os.stat(path).st_mode) == 0o600
        except OSError:
            return False
    try:
        user = os.environ.get("USERNAME") or getpass.getuser()
    except (OSError, KeyError, ImportError):
        return False
    if not user:
        return False
    try:
        done = subprocess.run(
            ["icacls", os.fspath(path), "/inheritance:r", "/grant:r", user + ":F"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    except (OSError, ValueError):
        return False
    return done.returncode == 0


def _inside_git_worktree(path):
    try:
        current, previous = os.path.dirname(os.path.abspath(path)), None
        while current and current != previous:
            if os.path.lexists(os.path.join(current, ".git")):
                return current
            previous, current = current, os.path.dirname(current)
    except OSError:
        return None
    return None


def _finish_keypair(out_path, private_bytes, public_path, public_bytes):
    """Restrict and check the private key just written, warn, and write the public key."""
    from trevok_infer._files import write_bytes_whole

    protected = _restrict_to_owner(out_path)
    try:
        with open(out_path, "rb") as f:
            intact = f.read() == private_bytes
    except OSError:
        intact = False
    if not intact:
        _write_bytes(out_path, private_bytes)
    shown = repr(os.fspath(out_path))
    if not protected:
        print(
            f"WARNING: could not restrict permissions on the private key {shown}. "
            "Protect it manually — anyone who can read it can forge signed bundles.",
            file=sys.stderr,
        )
    repo = _inside_git_worktree(out_path)
    if repo:
        print(
            f"WARNING: the private key {shown} is inside a git repository ({repo}). "
            "Never commit it - .gitignore it. Anyone who can read it can forge signed bundles.",
            file=sys.stderr,
        )
    write_bytes_whole(public_path, public_bytes)


def generate_keypair(out_path: str | os.PathLike[str]) -> tuple[str | os.PathLike[str], str]:
    """Create a new Ed25519 key pair as two raw key files; returns (private path, public path).

    The private key (32 bytes) goes to `out_path`, readable by its owner only where the
    platform allows; the public key (32 bytes) to `out_path` + ".pub". The private path is
    returned as given. A warning goes to standard error when the permissions cannot be
    restricted or the key lies inside a git work tree. Missing parent folders are created.

    Raises FileExistsError when a private key already exists at `out_path` (nothing is
    replaced); ImportError without the cryptography package; OSError from disk.
    """
    private_cls, _ = _require_crypto()
    from cryptography.hazmat.primitives import serialization

    key = private_cls.generate()
    private_bytes = key.private_bytes(
        serialization.Encoding.Raw,
        serialization.PrivateFormat.Raw,
        serialization.NoEncryption(),
    )
    public_bytes = _raw_public(key)
    public_path = os.fspath(out_path) + ".pub"
    folder = os.path.dirname(os.path.abspath(out_path))
    if folder:
        os.makedirs(folder, exist_ok=True)
    try:
        _write_bytes(out_path, private_bytes, exclusive=True)
    except FileExistsError:
        # Replacing a key pair orphans every bundle signed with it: the user removes it on purpose.
        raise FileExistsError(
            errno.EEXIST,
            "a private key already exists there; refusing to overwrite it "
            "(remove the old key pair first to make a new one)",
            os.fspath(out_path),
        ) from None
    try:
        _finish_keypair(out_path, private_bytes, public_path, public_bytes)
    except BaseException:
        _remove_quietly(out_path)
        raise
    return out_path, public_path
