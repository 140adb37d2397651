"""Failure and Skip, which every runner reports, and the checks that raise them."""

SKIPPED = 77  # the exit status CTest reports as skipped (SKIP_RETURN_CODE)


class Failure(AssertionError):
    """The daemon did not behave as it should."""


class Skip(Exception):
    """The test cannot run on this machine; reported as skipped."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(got, expected, what):
    check(got == expected, f"{what}:\n  expected {expected!r}\n  got      {got!r}")
