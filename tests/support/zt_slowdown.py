"""Time bounds of tests on a slower build or machine (the Python side of slowdown.h).

A bound about speed (a stop ends within a second) is written for a plain build on a loaded
machine and stretched by scaled(); a bound about order or correctness is never stretched. The
factor is the tree's (ZT_SANITIZER_SLOWDOWN, which ctest and the C++ test binaries set for the
programs they run) times ZT_TEST_SLOWDOWN when set (a positive number, for a slow machine).
Import it with tests/support on sys.path."""

import math
import os


def _factor(name, value):
    try:
        number = float(value)
    except ValueError:
        number = float("nan")
    if not math.isfinite(number) or number <= 0:
        raise ValueError('%s="%s" is not a number above 0' % (name, value))
    return number


def slowdown_factor():
    """The build's factor times ZT_TEST_SLOWDOWN; ValueError when either is not a number above 0."""
    factor = 1.0
    for name in ("ZT_SANITIZER_SLOWDOWN", "ZT_TEST_SLOWDOWN"):
        if os.environ.get(name):
            factor *= _factor(name, os.environ[name])
    return factor


def scaled(seconds):
    """A bound on speed in seconds, stretched by slowdown_factor()."""
    return seconds * slowdown_factor()
