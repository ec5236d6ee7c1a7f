"""Builds the quarn package with its own libquarn.so inside.

The C library is compiled by CMake from the repository this directory
belongs to (only the library: no tests, tools or GoogleTest), and put beside
the Python modules together with the public header, from which the package
reads its version.  pyproject.toml holds the rest of the metadata.
"""

import os
import re
import shlex
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADER = os.path.join(ROOT, "include", "quarn.h")


def _version():
    if not os.path.exists(HEADER):
        raise RuntimeError(
            f"{HEADER} not found: the package is built from a quarn source tree "
            f"(pip install ./python from the repository root)")
    with open(HEADER, encoding="utf-8") as f:
        match = re.search(r'^#define QUARN_VERSION "([0-9.]+)"$', f.read(), re.MULTILINE)
    if match is None:
        raise RuntimeError(f"{HEADER} does not define QUARN_VERSION")
    return match.group(1)


class BuildWithLibrary(build_py):
    """build_py, plus libquarn.so, quarn.h and quarn-lm (which estimate_lm()
    runs) in the built package."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "quarn")
        shutil.copyfile(HEADER, os.path.join(package, "quarn.h"))
        build_temp = os.path.join(self.get_finalized_command("build").build_temp,
                                  "libquarn")
        # QUARN_CMAKE_ARGS: more configure arguments (CI passes the release
        # tree's warning flags, so that a compiler cache serves its objects).
        extra = shlex.split(os.environ.get("QUARN_CMAKE_ARGS", ""))
        subprocess.run(["cmake", "-S", ROOT, "-B", build_temp,
                        "-DCMAKE_BUILD_TYPE=Release", "-DQUARN_BUILD_TESTS=OFF",
                        "-DQUARN_BUILD_TOOLS=ON", *extra], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", build_temp, "--target", "quarn", "quarn-lm",
                        "--parallel", jobs], check=True)
        built = os.path.realpath(os.path.join(build_temp, "libquarn.so"))
        shutil.copyfile(built, os.path.join(package, "libquarn.so"))
        tool = os.path.join(package, "quarn-lm")
        shutil.copyfile(os.path.join(build_temp, "tools", "quarn-lm"), tool)
        shutil.copymode(os.path.join(build_temp, "tools", "quarn-lm"), tool)


class BinaryDistribution(Distribution):
    """The wheel carries a compiled library, so it is tied to its platform."""

    def has_ext_modules(self):
        return True


setup(version=_version(), cmdclass={"build_py": BuildWithLibrary},
      distclass=BinaryDistribution)
