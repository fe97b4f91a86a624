"""Signing a filled image for Secure Boot (docs/secure-boot.md): with a
throw-away key made by openssl, sbsign signs the image that q9image built,
sbverify accepts it, and refuses it once any covered byte changed (a
module's data, its command line, the loader's code) or when it was never
signed. The signed image still boots: the firmware and the loader read it
as before, the signature being appended behind everything the loader uses.
An image with an .sbat section signs without sbsign's warning about gaps
between sections, and `q9image build --sign-key --sign-cert` signs in the
same step.
"""
import fcntl
import os
import pty
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import unittest

import harness
import images


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True,
                          timeout=60, **kw)


class Secure_boot_signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("openssl", "sbsign", "sbverify"):
            if not shutil.which(tool):
                raise AssertionError("%s is missing (tools/packages.txt)" % tool)
        cls.dir = tempfile.mkdtemp(prefix="q9-sign-")
        d = cls.dir
        cls.key, cls.cert = os.path.join(d, "db.key"), os.path.join(d, "db.crt")
        made = run("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048",
                   "-nodes", "-sha256", "-days", "1", "-subj", "/CN=q9boot test db/",
                   "-keyout", cls.key, "-out", cls.cert)
        if made.returncode:
            raise AssertionError("openssl: " + made.stderr)
        cls.modules = images.standard_set("el=1")
        cls.unsigned = images.build(os.path.join(d, "boot.efi"), cls.modules,
                                    cmdline=images.DEFAULT_CMDLINE)
        cls.signed = os.path.join(d, "boot.signed.efi")
        signed = run("sbsign", "--key", cls.key, "--cert", cls.cert,
                     "--output", cls.signed, cls.unsigned)
        if signed.returncode:
            raise AssertionError("sbsign: " + signed.stdout + signed.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def verify(self, path):
        return run("sbverify", "--cert", self.cert, path)

    def test_the_signed_image_verifies(self):
        r = self.verify(self.signed)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Signature verification OK", r.stdout + r.stderr)
        # Signing only appends: everything before the certificate table is
        # the image q9image made, apart from the PE header's table entry and
        # checksum.
        with open(self.unsigned, "rb") as a, open(self.signed, "rb") as b:
            before, after = a.read(), b.read()
        self.assertGreater(len(after), len(before))
        self.assertEqual(after[0x1000:len(before)], before[0x1000:])

    def test_a_changed_or_unsigned_image_fails_verification(self):
        with open(self.signed, "rb") as f:
            signed = f.read()
        with open(os.path.join(images.payload_dir(), "kernel.elf"), "rb") as f:
            kernel = f.read()
        module_at = signed.find(kernel[:256])
        cmdline_at = signed.find(b"el=1")
        self.assertGreater(module_at, 0)
        self.assertGreater(cmdline_at, 0)
        cases = [
            ("a byte of the kernel module", module_at + 200),
            ("the kernel's command line", cmdline_at),
            ("a byte of the loader's code", 0x1000 + 16),
        ]
        for what, offset in cases:
            with self.subTest(what):
                changed = bytearray(signed)
                changed[offset] ^= 0x01
                path = os.path.join(self.dir, "changed.efi")
                with open(path, "wb") as f:
                    f.write(changed)
                r = self.verify(path)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Signature verification failed", r.stdout + r.stderr)
        with self.subTest("never signed"):
            self.assertNotEqual(self.verify(self.unsigned).returncode, 0)

    SBAT = (b"sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\n"
            b"q9boot,1,Q9 project,q9boot,0.9.0,https://example.invalid/q9boot\n")

    def build_with_sbat(self, name, *extra):
        sbat = os.path.join(self.dir, "sbat.csv")
        with open(sbat, "wb") as f:
            f.write(self.SBAT)
        out = os.path.join(self.dir, name)
        r = run(images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                "--sbat", sbat, *extra, *self.module_args(), cwd=images.payload_dir())
        return out, r

    def module_args(self):
        return ["--kernel", "kernel.elf", "--pager", "root-pager.elf",
                "--roottask", "root-task.elf"]

    def test_an_image_with_sbat_signs_without_warnings(self):
        image, r = self.build_with_sbat("sbat.efi")
        self.assertEqual(r.returncode, 0, r.stderr)
        signed = os.path.join(self.dir, "sbat.signed.efi")
        r = run("sbsign", "--key", self.key, "--cert", self.cert, "--output", signed, image)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning", (r.stdout + r.stderr).lower())
        self.assertEqual(self.verify(signed).returncode, 0)
        with open(signed, "rb") as f:
            self.assertIn(self.SBAT, f.read())

    def test_q9image_signs_when_asked(self):
        image, r = self.build_with_sbat("one-step.efi", "--sign-key", self.key,
                                        "--sign-cert", self.cert)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        v = self.verify(image)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        listing = run(images.TOOL, "list", image)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("all offsets and MD5 digests verified", listing.stdout)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith(".")), [])

    def test_signing_refusals(self):
        other_key = os.path.join(self.dir, "other.key")
        with open(other_key, "w") as f:
            f.write("not a key\n")
        no_tools = dict(os.environ, PATH=os.path.join(self.dir, "no-such-dir"))
        cases = [
            ("key without certificate", ["--sign-key", self.key], None, "go together"),
            ("certificate without key", ["--sign-cert", self.cert], None, "go together"),
            ("no such key", ["--sign-key", self.key + ".missing", "--sign-cert", self.cert],
             None, "db.key.missing: "),
            ("sbsign missing", ["--sign-key", self.key, "--sign-cert", self.cert], no_tools,
             "sbsign is not installed (Debian package sbsigntool)"),
            ("a key sbsign cannot read", ["--sign-key", other_key, "--sign-cert", self.cert],
             None, "sbsign could not sign"),
        ]
        for what, extra, env, message in cases:
            with self.subTest(what):
                out = os.path.join(self.dir, "refused.efi")
                r = run(images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                        *extra, *self.module_args(), cwd=images.payload_dir(), env=env)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                # No temporary file of the signing step is left behind.
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(".q9s")], [])

    def make_key_pair(self, name, *extra):
        key, cert = (os.path.join(self.dir, name + ext) for ext in (".key", ".crt"))
        made = run("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-sha256",
                   "-days", "1", "-subj", "/CN=q9boot test %s/" % name, *extra,
                   "-keyout", key, "-out", cert)
        self.assertEqual(made.returncode, 0, made.stderr)
        return key, cert

    def sign_build(self, out, key, cert, **kw):
        return run(images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                   "--sign-key", key, "--sign-cert", cert, *self.module_args(),
                   cwd=images.payload_dir(), **kw)

    def temporaries(self):
        return [f for f in os.listdir(self.dir) if f.startswith(".q9")]

    def test_a_failed_signing_leaves_the_signed_image_as_it_was(self):
        other_key, other_cert = self.make_key_pair("other", "-nodes")
        locked_key, _ = self.make_key_pair("locked", "-passout", "pass:q9-secret")
        garbage = os.path.join(self.dir, "garbage.crt")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")

        def file_size_limit(limit):
            # A disk that is full once the signed image grows past the
            # unsigned one: its writes fail with EFBIG as with ENOSPC.
            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            return limited

        out = os.path.join(self.dir, "kept.efi")
        r = self.sign_build(out, self.key, self.cert)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            signed = f.read()
        os.chmod(out, 0o640)
        unsigned_size = os.path.getsize(self.unsigned)
        cases = [
            # (what, key, certificate, extra arguments of the run, message)
            ("a key that does not match the certificate", other_key, self.cert, {},
             "sbsign could not sign the image"),
            ("a certificate that does not match the key", self.key, other_cert, {},
             "sbsign could not sign the image"),
            ("a directory as key", self.dir, self.cert, {}, "the signing key is a directory"),
            ("a directory as certificate", self.key, self.dir, {}, "the certificate is a directory"),
            ("a garbage certificate", self.key, garbage, {}, "sbsign could not sign the image"),
            ("a key with a passphrase and no terminal", locked_key, self.cert,
             {"stdin": subprocess.DEVNULL},
             "needs a passphrase and the standard input is no terminal"),
            ("a full disk", self.key, self.cert,
             {"preexec_fn": file_size_limit(len(signed) - 1)}, "sbsign could not sign the image"),
        ]
        self.assertGreater(len(signed) - 1, unsigned_size)
        for what, key, cert, extra, message in cases:
            with self.subTest(what):
                r = self.sign_build(out, key, cert, **extra)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                if message.startswith("sbsign"):  # refused after the image was built
                    self.assertIn("kept.efi: not signed, left as it was: " + message, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), signed)
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
                self.assertEqual(self.temporaries(), [])
        # The other side of the full disk: room for the signed image signs.
        r = self.sign_build(out, self.key, self.cert, preexec_fn=file_size_limit(len(signed)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.verify(out).returncode, 0)

    def test_a_key_with_a_passphrase_is_asked_for_on_a_terminal(self):
        locked_key, _ = self.make_key_pair("asked", "-passout", "pass:q9-secret")
        # The same key as the certificate's, locked the older way.
        old_style = os.path.join(self.dir, "old-style.key")
        made = run("openssl", "rsa", "-in", self.key, "-aes256", "-traditional",
                   "-passout", "pass:q9-secret", "-out", old_style)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(old_style) as f:
            self.assertIn("Proc-Type: 4,ENCRYPTED", f.read())
        for what, key, cert in (("PKCS#8", locked_key, locked_key[:-4] + ".crt"),
                                ("Proc-Type header", old_style, self.cert)):
            with self.subTest(what):
                out = os.path.join(self.dir, "asked.efi")
                with self.subTest("no terminal"):
                    r = self.sign_build(out, key, cert, stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("needs a passphrase", r.stderr)
                    self.assertFalse(os.path.exists(out))
                with self.subTest("a terminal"):
                    status, said = self.sign_on_terminal(out, key, cert, b"q9-secret\n")
                    self.assertEqual(status, 0, said)
                    self.assertIn(b"pass phrase", said)
                    v = run("sbverify", "--cert", cert, out)
                    self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                os.unlink(out)
        self.assertEqual(self.temporaries(), [])

    def sign_on_terminal(self, out, key, cert, answer):
        """Builds with the standard input a terminal of its own, answering
        the first prompt: (exit status, what the terminal showed)."""
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        p = subprocess.Popen([images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                              "--sign-key", key, "--sign-cert", cert, *self.module_args()],
                             cwd=images.payload_dir(), stdin=slave, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=own_terminal)
        os.close(slave)
        shown = b""
        try:
            while b"pass phrase" not in shown and select.select([master], [], [], 60)[0]:
                try:
                    piece = os.read(master, 1024)
                except OSError:  # the terminal closed: the child is gone
                    break
                if not piece:
                    break
                shown += piece
            if b"pass phrase" in shown:
                os.write(master, answer)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        return p.returncode, shown

    def test_the_key_and_the_certificate_are_never_an_output(self):
        key, cert = os.path.join(self.dir, "own.key"), os.path.join(self.dir, "own.crt")
        shutil.copyfile(self.key, key)
        shutil.copyfile(self.cert, cert)
        os.link(key, os.path.join(self.dir, "key-link"))
        os.symlink("own.crt", os.path.join(self.dir, "cert-symlink"))
        with open(key, "rb") as f:
            key_bytes = f.read()
        with open(cert, "rb") as f:
            cert_bytes = f.read()
        cases = [
            ("the key", key, "own.key: the output is the input"),
            ("the certificate", cert, "own.crt: the output is the input"),
            ("a hard link of the key", os.path.join(self.dir, "key-link"), "the output is the input"),
            ("a symbolic link to the certificate", os.path.join(self.dir, "cert-symlink"),
             "the output is"),
        ]
        for what, out, message in cases:
            with self.subTest(what):
                r = self.sign_build(out, key, cert)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                with open(key, "rb") as f:
                    self.assertEqual(f.read(), key_bytes)
                with open(cert, "rb") as f:
                    self.assertEqual(f.read(), cert_bytes)
                self.assertEqual(self.temporaries(), [])

    def test_signed_and_unsigned_images_get_the_same_mode(self):
        for umask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(umask)):
                modes = []
                for name, signing in (("plain.efi", []),
                                      ("signed.efi", ["--sign-key", self.key, "--sign-cert",
                                                      self.cert])):
                    out = os.path.join(self.dir, name)
                    if os.path.exists(out):
                        os.unlink(out)
                    r = run(images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                            *signing, *self.module_args(), cwd=images.payload_dir(),
                            preexec_fn=lambda: os.umask(umask))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    modes.append(stat.S_IMODE(os.stat(out).st_mode))
                self.assertEqual(modes, [0o666 & ~umask] * 2)

    def test_names_that_read_as_options_are_signed(self):
        work = os.path.join(self.dir, "dashes")
        os.mkdir(work)
        for name in ("kernel.elf", "root-pager.elf", "root-task.elf"):
            os.symlink(os.path.join(images.payload_dir(), name), os.path.join(work, name))
        shutil.copyfile(self.key, os.path.join(work, "-k.key"))
        shutil.copyfile(self.cert, os.path.join(work, "--cert.crt"))
        for out in ("-x.efi", "--output.efi", "-"):
            with self.subTest(out):
                r = run(images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
                        "--sign-key", "-k.key", "--sign-cert", "--cert.crt",
                        *self.module_args(), cwd=work)
                self.assertEqual(r.returncode, 0, r.stderr)
                v = run("sbverify", "--cert", self.cert, os.path.join(work, out))
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        self.assertEqual([f for f in os.listdir(work) if f.startswith(".q9")], [])

    def test_the_signed_image_boots(self):
        result = harness.run(self.signed, board="zcu102", timeout=60,
                             keys=[harness.Key(harness.PROMPT, b"\r")])
        self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
        self.assertIn("standin: verdict: PASS", result.log, result)


if __name__ == "__main__":
    unittest.main()
