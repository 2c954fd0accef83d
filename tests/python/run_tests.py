"""Installs the package as its README says, offline, into two virtual environments of
Debian's /usr/bin/python3 (one seeing the system's NumPy, one without it) and runs
package_test.py in each. DMDL_LIBRARY names the library to install with it."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
WORK = os.path.join(os.environ["DMDL_BUILD"], "python")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    # A copy of the package, so that the build's leftovers stay out of the tree.
    package = os.path.join(WORK, "python")
    shutil.copytree(os.path.join(SOURCE, "python"), package,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    failed = []
    wheels = os.path.join(WORK, "wheels")
    for name, numpy in (("with-numpy", True), ("without-numpy", False)):
        venv = os.path.join(WORK, name)
        pip = os.path.join(venv, "bin", "pip")
        print(f"== {name}", flush=True)
        subprocess.run(["/usr/bin/python3", "-m", "venv", *(["--system-site-packages"] if numpy else []), venv],
                       check=True)
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        if numpy:
            # The README's line; and a wheel for the environment that has no wheel
            # package of its own to build one with.
            subprocess.run([pip, "install", "-q", "--no-build-isolation", package], check=True, env=env)
            subprocess.run([pip, "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", wheels, package],
                           check=True, env=env)
        else:
            wheel = [os.path.join(wheels, w) for w in os.listdir(wheels) if w.endswith(".whl")]
            subprocess.run([pip, "install", "-q", *wheel], check=True, env=env)
        # The installed package must find its own copy of the library.
        env = dict(os.environ, DMDL_EXPECT_NUMPY="1" if numpy else "0")
        env.pop("DMDL_LIBRARY", None)
        env.pop("PYTHONPATH", None)
        run = subprocess.run([os.path.join(venv, "bin", "python"), "-m", "unittest", "package_test"], cwd=HERE,
                             env=env)
        if run.returncode != 0:
            failed.append(name)
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
