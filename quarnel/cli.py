"""The `quarnel` command: edge maps for a whole collection, on a Dask cluster.

    quarnel edges INPUT... --out DIR [--blur N | --sigma S] [--low L] [--high H]
                  [--suppression lines|gradient] [--thresholds relative|absolute|quantile]
                  [--magnitude l2|l1] [--size valid|input] [--max-pixels N]
                  [--workers N | --scheduler tcp://HOST:PORT]

Work goes to the workers as paths; each task reads its image, computes and
writes its PNG there. Prints failures as they come, then one summary line.
Exit status: 0 when every image was made or already made, 1 when any failed,
2 for a usage error (an --out that cannot be made among them), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import collections
import itertools
import logging
import os
import signal
import sys
import time
from dataclasses import dataclass

import quarnel
from quarnel import chunked_files, inputs, task
from quarnel.image_file import DEFAULT_MAX_PIXELS

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# --workers is at most this many per core: enough to keep every core busy while others wait
# on their disks, and no more (each worker is a process of its own, ~100 MB).
WORKERS_PER_CORE = 4


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command != "edges":
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    try:
        options = quarnel.check_options(
            args.blur, args.low, args.high, **{name: getattr(args, name) for name in quarnel.NAMED_OPTIONS}
        )
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    if args.chunks is not None and args.chunks < 1:
        parser.error("--chunks must be at least 1")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.workers > WORKERS_PER_CORE * _cores():
        parser.error(f"--workers must be at most {WORKERS_PER_CORE * _cores()} ({WORKERS_PER_CORE} per core)")
    if args.scheduler is not None and args.memory_limit is not None:
        parser.error("--memory-limit applies to the local cluster only: give it to `dask worker` instead")
    if args.memory_limit is not None:
        try:
            from dask.utils import parse_bytes

            parse_bytes(args.memory_limit)
        except (ValueError, TypeError):
            parser.error(f"--memory-limit: not a size: {args.memory_limit}")
    try:
        return run_edges(
            args.inputs,
            args.out,
            options,
            max_pixels=args.max_pixels,
            workers=args.workers,
            scheduler=args.scheduler,
            memory_limit=args.memory_limit,
            progress=args.progress,
            chunks=args.chunks,
        )
    except KeyboardInterrupt:
        # Interrupted before the run's own handler was in place (while planning).
        print("quarnel: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quarnel", description="Edge maps with _quarnel.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    edges = commands.add_parser(
        "edges",
        help="write an 8-bit PNG edge map for every image",
        description="Write an 8-bit PNG edge map (255 on edges, 0 elsewhere) for every image found, "
        "mirroring the input tree under --out: a folder's images keep their path inside it, a file goes "
        "to the top of --out, a glob pattern keeps the path below its wildcard-free part; every output "
        "name is the input's name with .png appended. Outputs already made from the same content with "
        "the same options are skipped, so an interrupted run resumes.",
    )
    edges.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="image file, folder (searched recursively) or glob pattern (quote it; ** matches any depth); "
        "links to folders are not entered",
    )
    edges.add_argument("--out", required=True, metavar="DIR", help="folder for the edge maps (created if needed)")
    edges.add_argument(
        "--blur",
        type=int,
        default=quarnel.DEFAULT_BLUR,
        metavar="N",
        help="Gaussian blur passes, at least 1 (default: %(default)s)",
    )
    edges.add_argument(
        "--sigma",
        type=float,
        metavar="S",
        help="instead of --blur: one Gaussian blur of standard deviation S > 0, radius ceil(4 S)",
    )
    edges.add_argument(
        "--low",
        type=float,
        default=quarnel.DEFAULT_LOW,
        metavar="L",
        help="weak-edge threshold, read by the --thresholds rule (default: %(default)g)",
    )
    edges.add_argument(
        "--high",
        type=float,
        default=quarnel.DEFAULT_HIGH,
        metavar="H",
        help="strong-edge threshold, at least L (default: %(default)g)",
    )
    edges.add_argument(
        "--thresholds",
        choices=quarnel.THRESHOLD_RULES,
        default=quarnel.THRESHOLD_RULES[0],
        help="how L and H are read: relative = on the gradient scaled so that each image's strongest "
        "gradient is 255 (every image gets edges, noise too); absolute = on the unscaled gradient "
        "magnitude (a step of d grey levels gives about 4 d; flat images get none); quantile = L and H "
        "in [0, 1] are quantiles of the gradient magnitude (default: %(default)s)",
    )
    edges.add_argument(
        "--suppression",
        choices=quarnel.SUPPRESSIONS,
        default=quarnel.SUPPRESSIONS[0],
        help="lines = keep maxima along any of four lines (wide ridges); gradient = only across the "
        "edge, one-pixel lines (default: %(default)s)",
    )
    edges.add_argument(
        "--magnitude",
        choices=quarnel.MAGNITUDES,
        default=quarnel.MAGNITUDES[0],
        help="gradient magnitude: l2 = sqrt(gx^2 + gy^2), l1 = |gx| + |gy| (default: %(default)s)",
    )
    edges.add_argument(
        "--size",
        choices=quarnel.SIZES,
        default=quarnel.SIZES[0],
        help="valid = the map lacks the border the chain cannot cover; input = padded with zeros to "
        "the image's size, each edge on its pixel (default: %(default)s)",
    )
    edges.add_argument(
        "--max-pixels",
        type=_pixel_budget,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help="refuse an image whose header declares more than N pixels, before decoding it (default: "
        "%(default)s, 2**28); 'none' for no budget, which also decodes the formats whose size the check "
        "cannot read from the header",
    )
    where = edges.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help=f"worker processes of the local cluster, one thread each, at most {WORKERS_PER_CORE} per core "
        "(default: one per core)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on an existing Dask cluster, e.g. tcp://HOST:8786; its workers need the "
        "quarnel package and must see the same paths",
    )
    edges.add_argument(
        "--memory-limit",
        metavar="BYTES",
        help="memory of each local worker, e.g. 2GB; a worker above it is restarted and its image "
        "retried, then reported (default: the machine's memory shared among the workers)",
    )
    edges.add_argument(
        "--chunks",
        type=int,
        metavar="N",
        help="read every tiled TIFF chunk by chunk in N x N chunks and write its map as OUT/<name>.zarr "
        "(Zarr stores, and tiled TIFF files above 2**27 pixels, always are; chunks of 2048 by default)",
    )
    edges.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar (default: only when standard error is a terminal and CI is unset)",
    )
    return parser


def _pixel_budget(text: str) -> int | None:
    if text.strip().lower() == "none":
        return None
    try:
        budget = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number or 'none': {text}") from None
    if budget < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {budget}")
    return budget


@dataclass
class Tally:
    done: int = 0
    skipped: int = 0
    failed: int = 0

    def summary(self, seconds: float) -> str:
        rate = self.done / seconds if seconds > 0 else 0.0
        return (
            f"edges: {self.done} done, {self.skipped} skipped, {self.failed} failed "
            f"in {seconds:.2f} s ({rate:.1f} images/s)"
        )


def run_edges(
    given: list[str],
    out: str,
    options: quarnel.Options,
    *,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    workers: int | None = None,
    scheduler: str | None = None,
    memory_limit: str | None = None,
    progress: bool | None = None,
    chunks: int | None = None,
) -> int:
    """Plans the work, runs it on a cluster, reports; returns the exit status."""
    start = time.perf_counter()
    wall_start = time.time()
    run = os.urandom(4).hex()  # names this run's tasks and temporary files
    tally = Tally()

    def fail(path: str, reason: str) -> None:
        tally.failed += 1
        _report(f"quarnel: failed: {inputs.quoted(path)}: {reason}", bar)

    bar = None
    found = inputs.plan(given, out)
    for path, reason in found.refused:
        fail(path, reason)
    if found.ignored:
        print(f"quarnel: ignored {found.ignored} file(s) without an image suffix or under --out", file=sys.stderr)
    if not found.jobs:
        print(tally.summary(time.perf_counter() - start))
        return EXIT_FAILED if tally.failed else 0
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as error:
        print(f"quarnel: cannot make --out {inputs.quoted(out)}: {error.strerror or error}", file=sys.stderr)
        return EXIT_USAGE

    interrupted = False
    try:
        with _cluster(workers, scheduler, memory_limit) as client:
            bar = _progress_bar(len(found.jobs), progress)
            in_memory, chunk_wise = chunked_files.split_jobs(found.jobs, chunks)
            work = _Work(in_memory, options, os.path.abspath(out), run, max_pixels)
            side = chunked_files.chunk_side_within(max_pixels, chunks)
            chunk_results = chunked_files.results(client, chunk_wise, options, run, side, bar)
            for job, (status, reason) in itertools.chain(_results(client, work), chunk_results):
                if status == task.DONE:
                    tally.done += 1
                elif status == task.SKIPPED:
                    tally.skipped += 1
                else:
                    fail(job.shown, reason)
                if bar is not None:
                    bar.update(1)
    except KeyboardInterrupt:
        interrupted = True
    except ClusterUnavailable as error:
        print(f"quarnel: {error}", file=sys.stderr)
        return EXIT_FAILED
    finally:
        if bar is not None:
            bar.close()
    # Every task of this run is over (or its cluster closed): clear what killed writes left.
    _remove_stale_temporaries(
        {os.path.dirname(job.target) for job in found.jobs}, run, 0 if interrupted else wall_start
    )
    chunked_files.remove_stale_stores(
        {os.path.dirname(job.target) for job in found.jobs}, run, 0 if interrupted else wall_start
    )
    if interrupted:
        print("quarnel: interrupted; run the same command again to resume", file=sys.stderr)
        print(tally.summary(time.perf_counter() - start))
        return EXIT_INTERRUPTED
    print(tally.summary(time.perf_counter() - start))
    return EXIT_FAILED if tally.failed else 0


class _cluster:
    """A Client on the given scheduler, or on a new local cluster of single-threaded worker processes."""

    def __init__(self, workers: int | None, scheduler: str | None, memory_limit: str | None = None):
        self.workers = workers or _cores()
        self.memory_limit = "auto" if memory_limit is None else memory_limit
        self.scheduler = scheduler
        self.cluster = None
        self.client = None
        self.settings = None

    def __enter__(self):
        import dask
        from distributed import Client, LocalCluster

        if self.scheduler is not None:
            try:
                self.client = Client(self.scheduler, timeout=f"{CONNECT_SECONDS}s")
            except OSError as error:
                raise ClusterUnavailable(f"cannot reach the scheduler at {self.scheduler}: {error}") from None
            return self.client
        # The local scheduler lives in this process: its settings apply. A task whose
        # worker dies this many times is given up (KilledWorker) instead of retried forever.
        # Ctrl+C reaches the whole foreground process group, workers included. The workers
        # are forked from a fork server started with SIGINT ignored, so they ignore it from
        # birth (restarted ones too, hence the settings stay for the cluster's life), and only
        # this process acts on it: it closes the cluster.
        # The workers' stack sampler only feeds a dashboard that nobody looks at here: off.
        self.settings = dask.config.set(
            {
                "distributed.scheduler.allowed-failures": ALLOWED_FAILURES,
                "distributed.worker.multiprocessing-method": "forkserver",
                "distributed.worker.profile.enabled": False,
                **QUIET_CLUSTER,
            }
        )
        # While the cluster starts, a Ctrl+C is held back until it is up.
        pressed = []
        previous = signal.signal(signal.SIGINT, lambda *_: pressed.append(True))
        try:
            try:
                _start_fork_server_ignoring_sigint()
                self.cluster = LocalCluster(
                    n_workers=self.workers,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address="127.0.0.1:0",
                    memory_limit=self.memory_limit,
                    silence_logs=logging.CRITICAL,
                    preload=["quarnel.local_worker"],
                )
                self.client = Client(self.cluster)
            finally:
                signal.signal(signal.SIGINT, previous)
            if pressed:
                raise KeyboardInterrupt
        except BaseException as error:
            self.__exit__()
            if pressed and not isinstance(error, KeyboardInterrupt):
                raise KeyboardInterrupt from None  # the start failed after Ctrl+C: report the Ctrl+C
            if isinstance(error, Exception):
                raise ClusterUnavailable(f"cannot start a local cluster: {type(error).__name__}: {error}") from error
            raise
        return self.client

    def __exit__(self, *exc):
        for closable in (self.client, self.cluster):
            if closable is not None:
                try:
                    closable.close()
                except Exception:  # closing after a failure: report the failure, not this
                    pass
        if self.settings is not None:
            self.settings.__exit__(None, None, None)
            self.settings = None
        return False


# Less of the cluster's periodic bookkeeping, which costs CPU that the images need: every
# process's system and memory monitors run less often, and the scheduler neither steals
# tasks (the groups are alike) nor moves data around (none is kept). The event-loop watch
# ("distributed.admin.tick.interval") keeps its pace: run slower, it left Ctrl+C unnoticed
# by the command until the run ended.
QUIET_CLUSTER = {
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.admin.system-monitor.disk": False,
    "distributed.admin.system-monitor.gil.enabled": False,
    "distributed.worker.memory.monitor-interval": "250ms",
    "distributed.scheduler.work-stealing": False,
    "distributed.scheduler.active-memory-manager.start": False,
}

# How long to try reaching a scheduler given by --scheduler.
CONNECT_SECONDS = 10


class ClusterUnavailable(Exception):
    """The cluster cannot be started or reached: the run ends before any task."""


# A worker that dies with a task is replaced and the task retried, up to this many deaths.
ALLOWED_FAILURES = 3


def _start_fork_server_ignoring_sigint() -> None:
    """Starts multiprocessing's fork server, as Dask sets it up, with SIGINT ignored: the
    server keeps that disposition and hands it to every process it forks.

    Its C library's malloc also gets one arena for all threads (MALLOC_ARENA_MAX,
    read when a process starts, and so handed to every process it forks): in an
    arena of its own, the worker thread's images would be freed in 64 MiB heaps
    that go back to the kernel whole, whatever the worker set-up asks
    (local_worker.keep_freed_memory), and be faulted in again for the next image.
    """
    import multiprocessing.forkserver

    from distributed.utils import get_mp_context

    get_mp_context()  # Dask's preload list for the server
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    arenas = os.environ.get(ARENA_VARIABLE)
    os.environ[ARENA_VARIABLE] = "1"
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        signal.signal(signal.SIGINT, previous)
        if arenas is None:
            del os.environ[ARENA_VARIABLE]
        else:
            os.environ[ARENA_VARIABLE] = arenas


ARENA_VARIABLE = "MALLOC_ARENA_MAX"


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@dataclass(frozen=True)
class _Work:
    """What the tasks of a run are given: the jobs, and the settings every task shares."""

    jobs: list[inputs.Job]
    options: quarnel.Options
    out_root: str
    run: str
    max_pixels: int | None


def _results(client, work: _Work):
    """(job, (status, reason)) as tasks finish, with a bounded number of tasks in flight.

    Images go to the workers in groups sized by group_size (one image per task,
    one task per worker thread, until the first ones have been timed): the
    cluster's own cost per task, some milliseconds, would otherwise weigh on
    every image.

    Blame. The scheduler gives up a task (KilledWorker) when the workers that
    held it died too often, and it counts every task a dying worker held, also
    those waiting beside the one that killed it. So a group whose workers keep
    dying is tried again one image per task; an image whose own task keeps
    losing its workers is only a suspect, and is tried once more alone: once
    every other task has ended, with nothing started beside it until it ends.
    Only an image whose workers keep dying while it runs alone is given up.
    """
    from distributed import as_completed

    threads = sum(client.nthreads().values()) or 1
    window = max(16, 4 * threads)
    pending = iter(work.jobs)
    singles: collections.deque[inputs.Job] = collections.deque()  # from groups that lost their workers
    suspects: collections.deque[inputs.Job] = collections.deque()  # their own task lost its workers
    seconds_per_image = None
    numbers = itertools.count()
    taken = [0]  # images handed out in groups so far
    in_flight = {}  # key -> (future, its jobs, whether it runs alone)
    finished = as_completed()

    def submit() -> bool:
        alone = False
        if suspects:
            if in_flight:
                return False  # it will run alone: the others end first
            group, alone = [suspects.popleft()], True
        elif singles:
            group = [singles.popleft()]
        else:
            size = 1 if seconds_per_image is None else group_size(seconds_per_image, len(work.jobs) - taken[0], threads)
            group = list(itertools.islice(pending, size))
            taken[0] += len(group)
            if not group:
                return False
        future = client.submit(
            task.make_edge_maps,
            [(job.source, job.target) for job in group],
            work.out_root,
            work.options,
            work.run,
            work.max_pixels,
            key=f"quarnel-edges-{work.run}-{next(numbers)}",
            pure=False,
        )
        in_flight[future.key] = future, group, alone
        finished.add(future)
        return True

    def room() -> bool:
        if any(alone for _, _, alone in in_flight.values()):
            return False  # nothing beside a suspect
        # Until an image has been timed, one task per worker thread: the groups that follow
        # are sized from its time.
        return len(in_flight) < (threads if seconds_per_image is None else window)

    while room() and submit():
        pass
    try:
        for future in finished:
            _, group, alone = in_flight.pop(future.key)
            outcomes = _outcomes(future, len(group), alone)
            future.release()
            if outcomes is None:
                (singles if len(group) > 1 else suspects).extend(group)
            else:
                for job, (status, reason, seconds) in zip(group, outcomes, strict=True):
                    if status != task.FAILED:  # failures are quick and tell nothing of the work
                        seconds_per_image = (
                            seconds if seconds_per_image is None else (0.8 * seconds_per_image + 0.2 * seconds)
                        )
                    yield job, (status, reason)
            while room() and submit():
                pass
    finally:
        if in_flight:  # interrupted: nothing more may start for this run
            finished.clear()
            client.cancel([future for future, _, _ in in_flight.values()])


# The duration aimed at for one task, and the most images grouped into one.
TASK_SECONDS = 1.0
MAX_GROUP = 64


def group_size(seconds_per_image: float, left: int, threads: int) -> int:
    """Images in the next task: about TASK_SECONDS of work, so that the cluster's own cost per
    task (some 10 ms of CPU) is shared by many images; but towards the end no more than a
    share of what is left, so that the last groups end together on every worker thread."""
    size = min(MAX_GROUP, int(TASK_SECONDS / seconds_per_image))
    return max(1, min(size, left // (2 * threads)))


def _outcomes(future, count: int, alone: bool) -> list[tuple[str, str, float]] | None:
    """(status, reason, seconds) of each image of a finished task; None when its workers kept
    dying but it did not run alone, so that the image at fault is not known yet. A result
    lost with its worker right after the task ended is computed again (the task then finds
    its maps written, and skips them)."""
    from concurrent.futures import CancelledError

    from distributed import KilledWorker

    try:
        return future.result()
    except KilledWorker:
        if not alone:
            return None
        reason = "worker processes kept dying on this file (out of memory, or a crash); given up"
    except CancelledError:
        reason = "cancelled by the cluster"
    except Exception as error:  # the task could not run at all (e.g. quarnel missing on a worker)
        reason = f"{type(error).__name__}: {error}"
    return [(task.FAILED, reason, 0.0)] * count


def _progress_bar(total: int, wanted: bool | None):
    """A tqdm bar on standard error (images done, images/s, ETA), or None when nobody watches."""
    if wanted is None:
        wanted = sys.stderr.isatty() and not os.environ.get("CI")
    if not wanted:
        return None
    from tqdm import tqdm

    try:
        width = os.get_terminal_size(sys.stderr.fileno()).columns
    except (OSError, ValueError):
        width = 0
    # A terminal that reports no size (some pseudo-terminals) would get no bar at all.
    size = {"dynamic_ncols": True} if width > 0 else {"ncols": 80, "nrows": 24}
    return tqdm(total=total, unit="img", file=sys.stderr, smoothing=0.1, **size)


def _report(line: str, bar) -> None:
    """A line on standard error that leaves the progress bar intact."""
    if bar is not None:
        bar.write(line, file=sys.stderr)
    else:
        print(line, file=sys.stderr, flush=True)


def _remove_stale_temporaries(folders: set[str], run: str, before: float) -> None:
    """Temporary files left in these folders by killed writes: this run's own (all its tasks are
    over), and any older than this run. Newer ones of another run are left to it."""
    for folder in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            if not (entry.name.startswith(".") and entry.name.endswith(task.TEMP_SUFFIX)):
                continue
            try:
                if entry.is_file(follow_symlinks=False) and (
                    task.is_temporary_of(entry.name, run) or entry.stat(follow_symlinks=False).st_mtime < before
                ):
                    os.unlink(entry.path)
            except OSError:
                pass
