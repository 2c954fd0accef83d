"""Installs the package with a copy of libdmdl.so.0 beside it, taken from DMDL_LIBRARY
or from the tree's release build, so that the installed package needs no path."""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SONAME = "libdmdl.so.0"


def built_library():
    path = os.environ.get("DMDL_LIBRARY")
    if path:
        return path
    path = os.path.join(HERE, "..", "build", "release", SONAME)
    return path if os.path.exists(path) else None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        library = built_library()
        if library is None:
            print(f"{SONAME} not found (build the tree or set DMDL_LIBRARY): the package will look for it when imported")
            return
        target = os.path.join(self.build_lib, "dmdl", SONAME)
        shutil.copyfile(os.path.realpath(library), target)
        os.chmod(target, 0o755)


setup(cmdclass={"build_py": BuildWithLibrary})
