import os

import _quarnel
import numpy as np
import pytest
from support.dicom_files import (
    EXPLICIT_LITTLE,
    IMPLICIT_LITTLE,
    damaged_dicoms,
    read_in_one_process,
    write_damaged_dicoms,
    write_dicom,
)
from support.helpers import to_array

ROWS, COLS = 23, 37


def random_pixels(dtype=np.uint8, seed=0):
    high = 65536 if dtype == np.uint16 else 256
    return np.random.default_rng(seed).integers(0, high, (ROWS, COLS)).astype(dtype)


@pytest.mark.parametrize("syntax", [EXPLICIT_LITTLE, IMPLICIT_LITTLE], ids=["explicit", "implicit"])
def test_valid_8_bit_dicom_files_read_exactly(tmp_path, syntax):
    pixels = random_pixels()
    write_dicom(str(tmp_path / "image.dcm"), pixels, syntax)
    t = _quarnel.imread(str(tmp_path / "image.dcm"))
    assert t.dims == [ROWS, COLS]
    np.testing.assert_array_equal(to_array(t, np.float64), pixels)


def test_16_bit_dicom_files_keep_the_high_byte(tmp_path):
    pixels = random_pixels(np.uint16)
    write_dicom(str(tmp_path / "image.dcm"), pixels)
    t = _quarnel.imread(str(tmp_path / "image.dcm"))
    np.testing.assert_array_equal(to_array(t, np.float64), pixels >> 8)


def test_a_file_that_ends_the_decoder_gives_no_image_data(tmp_path, run_python):
    # Samples per pixel 0: the DICOM library's assertion stops the process
    # that decodes it. Nothing reaches the error output, not even through a
    # crash handler writing to a descriptor of its own, as pytest's does.
    (damaged,) = [data for label, data in damaged_dicoms(per_kind=0) if label == "00280002-value0"]
    (tmp_path / "damaged.dcm").write_bytes(damaged)
    result = run_python(
        f"""
        import faulthandler, os, _quarnel
        faulthandler.enable(os.fdopen(os.dup(2), "w"))
        for attempt in range(3):
            try:
                _quarnel.imread({str(tmp_path / "damaged.dcm")!r})
            except RuntimeError as error:
                print(error)
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            print("no child left")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "read_gray: No image data\n" * 3 + "no child left\n"
    assert result.stderr == ""


def test_damaged_dicom_files_never_end_the_process(tmp_path):
    paths = write_damaged_dicoms(str(tmp_path), per_kind=4)[::3]  # every kind of damage, a third of the files
    outcomes, status = read_in_one_process(paths)
    assert status == 0
    assert len(outcomes) == len(paths)
    # No image data, or a matrix mat2tensor refuses ("unsupported image format").
    unexpected = {
        os.path.basename(path): outcome
        for path, outcome in outcomes.items()
        if not outcome.startswith(("read ", "RuntimeError: read_gray: ", "RuntimeError: mat2tensor: "))
    }
    assert unexpected == {}
    assert outcomes[paths[0]] == "read 12x10"  # the undamaged file
