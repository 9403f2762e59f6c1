"""Set-up of each worker process of the command's own local cluster (a Dask preload module).

These processes share the command's terminal and process group, so:
- SIGINT is ignored: Ctrl+C belongs to the command, which closes the cluster;
- the standard output goes to /dev/null: gaussian_blur writes its trace line
  there before every pass, through the native stream, and the command's own
  output must stay readable.
Memory freed after an image is kept for the next one (see keep_freed_memory),
and _quarnel's own arrays kept for reuse are bounded by the worker's memory
limit (see limit_kept_arrays). Workers of a cluster started by hand
(--scheduler) keep their own settings.
"""

from __future__ import annotations

import ctypes
import os
import signal
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from distributed import Worker

# glibc's mallopt parameters.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
# Blocks up to this size come from the heap, not from a mapping of their own:
# glibc's largest allowed value on 64-bit systems.
MMAP_THRESHOLD = 32 << 20
# Free memory at the top of the heap kept for the next image, at most; and at most
# this share of the worker's memory limit, so that what is kept never brings the
# worker near the limit at which Dask pauses or restarts it.
TRIM_THRESHOLD = 512 << 20
TRIM_SHARE_OF_LIMIT = 4
# The arrays _quarnel keeps for reuse hold at most this share of the worker's memory
# limit (1 GiB, _quarnel's own default, without a limit). With the heap kept above, what
# an idle worker keeps stays within half its limit.
KEPT_ARRAYS_SHARE_OF_LIMIT = 4
KEPT_ARRAYS_WITHOUT_LIMIT = 1 << 30


def dask_setup(worker: Worker) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
    finally:
        os.close(null)
    memory_limit = getattr(getattr(worker, "memory_manager", None), "memory_limit", None)
    keep_freed_memory(memory_limit)
    limit_kept_arrays(memory_limit)


def limit_kept_arrays(memory_limit: int | None = None) -> int:
    """Bounds the arrays that _quarnel keeps for reuse (see _quarnel.release_memory) by a
    share of the worker's memory limit, so that a worker of little memory does not keep up
    to 1 GiB of them whatever its limit, nor a worker of much memory too little for its
    images. Returns the limit set, in bytes."""
    import _quarnel

    kept = KEPT_ARRAYS_WITHOUT_LIMIT if not memory_limit else memory_limit // KEPT_ARRAYS_SHARE_OF_LIMIT
    _quarnel.set_kept_memory_limit(kept)
    return kept


def keep_freed_memory(memory_limit: int | None = None) -> bool:
    """Tells glibc's malloc to keep the images' large arrays for reuse: True when it took the settings.

    By default (and more so with the trim setting that Dask gives its workers)
    the arrays of one image, several MiB each, go back to the kernel when freed
    and the next image faults every page of them in again: thousands of page
    faults per image. Here blocks up to MMAP_THRESHOLD come from the heap, and
    up to TRIM_THRESHOLD of free heap is kept; beyond that it is returned as
    usual. Other C libraries (and sanitizer builds, whose allocator ignores
    these settings) are left as they are.
    """
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    kept = TRIM_THRESHOLD if not memory_limit else min(TRIM_THRESHOLD, memory_limit // TRIM_SHARE_OF_LIMIT)
    return bool(mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)) and bool(mallopt(M_TRIM_THRESHOLD, kept))
