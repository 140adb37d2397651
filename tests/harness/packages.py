"""Installing what a test or benchmark lacks. Every installation goes through
scripts/install-deps, which installs from Debian's packages whichever of the
named ones are missing; this module only decides what to ask it for. It runs
outside the namespaces, which have no network."""

import os
import shutil
import subprocess
import sys

from harness.checks import Skip

INSTALL_DEPS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts", "install-deps")
INSTALL_LIMIT = 900  # seconds


def install(packages):
    """Have scripts/install-deps install whichever of the Debian `packages`
    are missing; whether it succeeded. What it prints goes to standard error."""
    try:
        result = subprocess.run([INSTALL_DEPS, *packages], stdin=subprocess.DEVNULL,
                                stdout=sys.stderr, timeout=INSTALL_LIMIT)
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"{INSTALL_DEPS}: {e}", file=sys.stderr)
        return False
    return result.returncode == 0


def ensure_installed(tools):
    """Install the packages that bring whichever of `tools` (program ->
    Debian package) is missing; Skip when that cannot be done."""
    def missing():
        return {name: package for name, package in tools.items()
                if not shutil.which(name) and not shutil.which(name, path="/usr/sbin:/sbin")}
    if not missing():
        return
    if os.geteuid() != 0:
        raise Skip(f"needs {', '.join(missing())} (packages {', '.join(set(missing().values()))})"
                   " and root to install them")
    install(sorted(set(missing().values())))
    if missing():
        raise Skip(f"could not install {', '.join(sorted(set(missing().values())))} "
                   f"for {', '.join(missing())}")
