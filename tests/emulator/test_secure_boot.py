"""Signing a filled image for Secure Boot (docs/secure-boot.md): with a
throw-away key made by openssl, sbsign signs the image that q9image built,
sbverify accepts it, and refuses it once any covered byte changed (a
module's data, its command line, the loader's code) or when it was never
signed. The signed image still boots: the firmware and the loader read it
as before, the signature being appended behind everything the loader uses.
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

    def test_the_signed_image_boots(self):
        result = harness.run(self.signed, board="zcu102", timeout=60,
                             keys=[harness.Key(harness.PROMPT, b"\r")])
        self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
        self.assertIn("standin: verdict: PASS", result.log, result)


if __name__ == "__main__":
    unittest.main()
