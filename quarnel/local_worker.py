"""Set-up of each worker process of the command's own local cluster (a Dask preload module).

These processes share the command's terminal and process group, so:
- SIGINT is ignored: Ctrl+C belongs to the command, which closes the cluster;
- the standard output goes to /dev/null: gaussian_blur writes its trace line
  there before every pass, through the native stream, and the command's own
  output must stay readable.
Workers of a cluster started by hand (--scheduler) keep their own settings.
"""

import os
import signal


def dask_setup(worker) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
    finally:
        os.close(null)
