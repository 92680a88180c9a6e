"""Builds the midi0 extension module from the core's C++ sources.

The sources and the version come from CMakeLists.txt, so that the module and
the command line are always built from the same list and carry one version.
"""
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

ROOT = Path(__file__).resolve().parent
CMAKE = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")


def project_version():
    found = re.search(r"^project\(midi0 VERSION ([0-9.]+)", CMAKE, re.MULTILINE)
    if not found:
        raise RuntimeError("no version in project() of CMakeLists.txt")
    return found.group(1)


def core_sources():
    found = re.search(r"add_library\(midi0core STATIC\s([^)]*)\)", CMAKE)
    if not found:
        raise RuntimeError("no add_library(midi0core ...) in CMakeLists.txt")
    return found.group(1).split()


VERSION = project_version()

# MIDI0_BUILD_JOBS=N compiles N sources at once; unset, one per processor.
ParallelCompile("MIDI0_BUILD_JOBS").install()

# Beside the CMake build folders (build/ is the command line's), not in them.
BUILD_BASE = "build-python"
Path(ROOT / BUILD_BASE).mkdir(exist_ok=True)

setup(
    version=VERSION,
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    ext_modules=[
        Pybind11Extension(
            "midi0._midi0",
            ["python/_midi0.cpp"] + core_sources(),
            include_dirs=["src", "include"],
            define_macros=[("MIDI0_VERSION", f'"{VERSION}"')],
            cxx_std=20,
            # -pthread: the core's threads, on C libraries older than glibc 2.34 too.
            extra_compile_args=["-Wall", "-Wextra", "-Wpedantic", "-pthread"],
            extra_link_args=["-pthread"],
        )
    ],
)
