"""The built module contains no fused multiply-add: every product is rounded before it is added."""

import re
import shutil
import subprocess

import _quarnel
import pytest

FUSED = re.compile(r"\bv?f(n?)m(add|sub|addsub|subadd)\w*", re.IGNORECASE)


@pytest.fixture(scope="module")
def disassembly():
    objdump = shutil.which("objdump")
    assert objdump, "objdump (binutils) is needed to inspect the module"
    result = subprocess.run(
        [objdump, "-d", "--no-show-raw-insn", _quarnel.__file__], capture_output=True, text=True, check=True
    )
    return result.stdout


def instructions(text):
    """The mnemonic of every disassembled instruction line."""
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and parts[0].strip().endswith(":"):
            yield parts[1].split()[0] if parts[1].split() else ""


def test_no_fused_multiply_add_instruction(disassembly):
    mnemonics = set(instructions(disassembly))
    assert len(mnemonics) > 50  # really a disassembly
    fused = sorted(m for m in mnemonics if FUSED.fullmatch(m))
    assert not fused


def test_the_eight_lane_path_is_there(disassembly):
    """Both paths are built: 8-lane multiplies and additions on ymm registers, and 4-lane ones."""
    assert re.search(r"\tvmulps\s+.*%ymm", disassembly)
    assert re.search(r"\tvaddps\s+.*%ymm", disassembly)
    assert re.search(r"\tmulps\s+.*%xmm", disassembly)


@pytest.mark.parametrize(
    "mnemonic",
    ["vfmadd231ps", "vfmadd132ss", "vfnmadd213ps", "vfmsub231ss", "vfnmsub132ps", "vfmaddsub213ps", "vfmsubadd231ps"],
)
def test_the_pattern_recognises_every_fused_form(mnemonic):
    assert FUSED.fullmatch(mnemonic)
    assert not FUSED.fullmatch("vmulps") and not FUSED.fullmatch("vaddps") and not FUSED.fullmatch("fmul")
