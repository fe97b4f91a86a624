"""The one stripper of terminal escape sequences (tools/q9run/escapes.py),
which the runner and every test that reads a console use: each kind of
sequence the loader and the two virt firmwares print, the text next to it
kept, and what is no sequence left alone."""

import io
import unittest

import harness  # noqa: F401  (puts tools/ on the path)
from q9run import escapes


class Escapes_test(unittest.TestCase):
    def test_strip_escapes(self):
        cases = [
            ("\x1b[1mKey press reboots...\x1b[m", "Key press reboots..."),    # the loader's bold
            ("\x1b[0;1;33mwarn\x1b[0m", "warn"),                               # parameters
            ("\x1b[2J\x1b[01;01H", ""),                                        # edk2's screen set-up
            ("\x1b[?25lhidden\x1b[?25h", "hidden"),                            # private parameters
            ("\x1b7\x1b8No EFI system partition", "No EFI system partition"),  # U-Boot: the letter after ESC 8 stays
            ("\x1b(Bplain", "plain"),                                          # character set: one intermediate
            ("\x1b[ qbar", "bar"),                                             # an intermediate in a control sequence
            ("a\x1bZb", "ab"),                                                 # two-character sequence
            ("?[1mKey", "?[1mKey"),                                            # no ESC: no sequence
            ("[1m text", "[1m text"),
            ("tail \x1b", "tail \x1b"),                                        # unfinished: left for the filter
            ("\x1b[12", "\x1b[12"),
            ("r\r\n", "r\r\n"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(escapes.strip_escapes(text), expected)

    def test_clean_drops_carriage_returns_too(self):
        self.assertEqual(escapes.clean("\x1b[1mA\x1b[m\r\nB\r\n"), "A\nB\n")

    def test_filter_holds_a_sequence_that_arrives_in_pieces(self):
        cases = [
            ([b"\x1b", b"(", b"Bx"], b"x"),
            ([b"a\x1b[", b"1", b";2", b"mb"], b"ab"),
            ([b"x\x1b(", b"B"], b"x"),
            ([b"keep\x1b"], b"keep"),      # cut off by the end of the run: dropped
            ([b"\x1b[1m", b"", b"ok"], b"ok"),
            # What the runner's console meets: the reboot prompt, U-Boot's
            # cursor saves, a text cut off, and plain lines kept as they are.
            ([b"\n\x1b[1mKey press reboots...\x1b[m\n"], b"\nKey press reboots...\n"),
            ([b"a\x1b", b"[1mb", b"\x1b[", b"0;1", b"mc"], b"abc"),
            ([b"\x1b7\x1b8No EFI system partition"], b"No EFI system partition"),
            ([b"cut \x1b"], b"cut "),
            ([b"plain\r\n"], b"plain\r\n"),
        ]
        for pieces, expected in cases:
            with self.subTest(pieces=pieces):
                out = io.BytesIO()
                f = escapes.Escape_filter(out)
                for piece in pieces:
                    f.write(piece)
                f.close()
                self.assertEqual(out.getvalue(), expected)


if __name__ == "__main__":
    unittest.main()
