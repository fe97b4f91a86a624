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
import os
import shutil
import subprocess
import tempfile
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

    def test_the_signed_image_boots(self):
        result = harness.run(self.signed, board="zcu102", timeout=60,
                             keys=[harness.Key(harness.PROMPT, b"\r")])
        self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
        self.assertIn("standin: verdict: PASS", result.log, result)


if __name__ == "__main__":
    unittest.main()
