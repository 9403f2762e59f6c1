"""The compile commands CMake generates: the build type alone sets the
optimisation level, and every target keeps the floating-point rules."""

import json
import shlex
import subprocess
import sys
from pathlib import Path

import pybind11
import pytest
from support.helpers import ROOT

FORBIDDEN = {
    "-ffast-math",
    "-Ofast",
    "-funsafe-math-optimizations",
    "-ffp-contract=fast",
    "-mdaz-ftz",
    "-ffinite-math-only",
    "-fassociative-math",
}


@pytest.fixture(scope="module")
def compile_commands(tmp_path_factory):
    def configure(build_type):
        build = tmp_path_factory.mktemp(f"cmake-{build_type}")
        subprocess.run(
            [
                "cmake",
                "-S",
                str(ROOT),
                "-B",
                str(build),
                "-G",
                "Ninja",
                f"-DCMAKE_BUILD_TYPE={build_type}",
                "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                "-DQUARNEL_NATIVE_TESTS=ON",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ],
            check=True,
            capture_output=True,
            timeout=300,
            stdin=subprocess.DEVNULL,
        )
        entries = json.loads((build / "compile_commands.json").read_text())
        return {Path(e["file"]).relative_to(ROOT).as_posix(): shlex.split(e["command"]) for e in entries}

    return configure


@pytest.mark.parametrize("build_type, level", [("Release", "-O3"), ("RelWithDebInfo", "-O2"), ("Debug", None)])
def test_every_source_keeps_the_build_type_s_level_and_the_floating_point_rules(compile_commands, build_type, level):
    commands = compile_commands(build_type)
    folders = {source.split("/")[0] for source in commands}
    assert {"tensor", "imgproc", "imageio", "python", "tests"} <= folders
    for source, args in commands.items():
        levels = [a for a in args if a.startswith("-O")]
        assert (levels[-1] if levels else None) == level, source
        assert "-ffp-contract=off" in args, source
        assert "-fno-fast-math" in args, source
        assert not FORBIDDEN & set(args), source
