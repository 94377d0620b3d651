"""What the phone walks share: named checks that go on after a failure and
count, exact comparison, and the gateway's request log."""
import os
import sys
import traceback


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def run(self, cases):
        """Runs each (name, fn) of cases, one line each; exits with the
        count, failing when any check did."""
        for what, fn in cases:
            try:
                fn()
                self.passed += 1
                print("ok   " + what)
            except Exception:
                self.failed += 1
                print("FAIL " + what)
                traceback.print_exc(file=sys.stdout)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        sys.exit(1 if self.failed else 0)


def eq(got, want):
    if got != want:
        raise AssertionError("got  %r\nwant %r" % (got, want))


def log_text():
    """The gateway's request log so far (TARVO_LOG), as bytes."""
    try:
        with open(os.environ["TARVO_LOG"], "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""
