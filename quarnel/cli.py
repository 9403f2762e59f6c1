"""The `quarnel` command: edge maps for a whole collection, on a Dask cluster.

    quarnel edges INPUT... --out DIR [--blur N | --sigma S] [--low L] [--high H]
                  [--suppression lines|gradient] [--thresholds relative|absolute|quantile]
                  [--magnitude l2|l1] [--size valid|input] [--max-pixels N]
                  [--workers N | --scheduler tcp://HOST:PORT [--wait SECONDS]]
                  [--report FILE] [--force] [-v]
    quarnel --version

Work goes to the workers as paths; each task reads its image, computes and
writes its PNG there. Prints failures and warnings as they come, then one
summary line; --report FILE also writes one JSON line per input.
Exit status: 0 when every image was made or already made, 1 when any failed,
2 for a usage error (an --out or --report that cannot be made among them, or no
worker on --scheduler within --wait), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import base64
import collections
import contextlib
import itertools
import json
import logging
import os
import signal
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TextIO

import quarnel
from quarnel import chunked_files, inputs, task
from quarnel.image_file import DEFAULT_MAX_PIXELS

if TYPE_CHECKING:
    from distributed import Client, Future, LocalCluster

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# --workers is at most this many per core: enough to keep every core busy while others wait
# on their disks, and no more (each worker is a process of its own, ~100 MB).
WORKERS_PER_CORE = 4

# How long to try reaching a scheduler given by --scheduler.
CONNECT_SECONDS = 10
# How long to wait for a first worker on --scheduler (--wait), and how long before saying so.
WAIT_SECONDS = 60.0
NOTICE_SECONDS = 5.0

# A worker that dies with a task is replaced and the task retried, up to this many deaths.
ALLOWED_FAILURES = 3

# Less of the cluster's periodic bookkeeping, which costs CPU that the images need: every
# process's event-loop watch, system and memory monitors run less often, and the scheduler
# neither steals tasks (the groups are alike) nor moves data around (none is kept). The
# watch at its usual 20 ms woke the command's process (scheduler, nannies) 150 times a
# second: 58 ms of CPU per second of an idle cluster, now 18. Ctrl+C does not depend on
# it: the main thread, which waits with a timeout, takes the signal.
QUIET_CLUSTER = {
    "distributed.admin.tick.interval": "500ms",
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.admin.system-monitor.disk": False,
    "distributed.admin.system-monitor.gil.enabled": False,
    "distributed.worker.memory.monitor-interval": "250ms",
    "distributed.scheduler.work-stealing": False,
    "distributed.scheduler.active-memory-manager.start": False,
}

ARENA_VARIABLE = "MALLOC_ARENA_MAX"

# The duration aimed at for one task, and the most images grouped into one.
TASK_SECONDS = 1.0
MAX_GROUP = 64


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command != "edges":
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    options = _checked_options(parser, args)
    _check_cluster_arguments(parser, args)
    if args.chunks is not None and args.chunks < 1:
        parser.error("--chunks must be at least 1")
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
            report=args.report,
            verbose=args.verbose,
            force=args.force,
            wait=WAIT_SECONDS if args.wait is None else args.wait,
            chunks=args.chunks,
        )
    except KeyboardInterrupt:
        # Interrupted before the run's own handler was in place (while planning).
        print("quarnel: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _checked_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> quarnel.Options:
    try:
        return quarnel.check_options(
            args.blur, args.low, args.high, **{name: getattr(args, name) for name in quarnel.NAMED_OPTIONS}
        )
    except (TypeError, ValueError) as error:
        parser.error(str(error))


def _check_cluster_arguments(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.workers > WORKERS_PER_CORE * _cores():
        parser.error(f"--workers must be at most {WORKERS_PER_CORE * _cores()} ({WORKERS_PER_CORE} per core)")
    if args.scheduler is not None and args.memory_limit is not None:
        parser.error("--memory-limit applies to the local cluster only: give it to `dask worker` instead")
    if args.scheduler is None and args.wait is not None:
        parser.error("--wait applies to --scheduler only: the local cluster starts its own workers")
    if args.memory_limit is not None:
        try:
            from dask.utils import parse_bytes

            parse_bytes(args.memory_limit)
        except (ValueError, TypeError):
            parser.error(f"--memory-limit: not a size: {args.memory_limit}")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quarnel", description="Edge maps with _quarnel.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {quarnel.__version__}")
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
    _add_input_arguments(edges)
    _add_chain_arguments(edges)
    _add_cluster_arguments(edges)
    _add_output_arguments(edges)
    return parser


def _add_input_arguments(edges: argparse.ArgumentParser) -> None:
    edges.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="image file, folder (searched recursively) or glob pattern (quote it; ** matches any depth); "
        "links to folders are not entered",
    )
    edges.add_argument("--out", required=True, metavar="DIR", help="folder for the edge maps (created if needed)")
    edges.add_argument(
        "--max-pixels",
        type=_pixel_budget,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help="refuse an image whose header declares more than N pixels, before decoding it (default: "
        "%(default)s, 2**28); 'none' for no budget, which also decodes the formats whose size the check "
        "cannot read from the header",
    )
    edges.add_argument(
        "--force",
        action="store_true",
        help="make every edge map again, also those that an earlier run made from the same content with "
        "the same options (skipped otherwise)",
    )


def _add_chain_arguments(edges: argparse.ArgumentParser) -> None:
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


def _add_cluster_arguments(edges: argparse.ArgumentParser) -> None:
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
        "--wait",
        type=_seconds,
        metavar="SECONDS",
        help="with --scheduler: how long to wait for a first worker to join (saying so after "
        f"{NOTICE_SECONDS:g} s) before stopping with exit status 2 (default: {WAIT_SECONDS:g})",
    )
    edges.add_argument(
        "--memory-limit",
        metavar="BYTES",
        help="memory of each local worker, e.g. 2GB; a worker above it is restarted and its image "
        "retried, then reported (default: the machine's memory shared among the workers)",
    )


def _add_output_arguments(edges: argparse.ArgumentParser) -> None:
    edges.add_argument(
        "--report",
        metavar="FILE",
        help="also write one JSON line per input to FILE (replaced): input, output, status (done, "
        "skipped, failed or warning), reason and seconds",
    )
    edges.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="name each file passed over (no image suffix, or under --out)",
    )
    edges.add_argument(
        "--chunks",
        type=int,
        metavar="N",
        help="read every tiled TIFF chunk by chunk in N x N chunks and write its map as OUT/<name>.zarr "
        "(Zarr stores, and tiled TIFF files above 2**27 pixels, always are; chunks of 4096 by default)",
    )
    edges.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar (default: only when standard error is a terminal and CI is unset)",
    )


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


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}") from None
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"must be at least 0 and finite, not {text}")
    return seconds


@dataclass
class Tally:
    done: int = 0
    skipped: int = 0
    failed: int = 0
    warned: int = 0  # among those done

    def summary(self, seconds: float) -> str:
        rate = self.done / seconds if seconds > 0 else 0.0
        warned = f" ({self.warned} with a warning)" if self.warned else ""
        return (
            f"edges: {self.done} done{warned}, {self.skipped} skipped, {self.failed} failed "
            f"in {seconds:.2f} s ({rate:.1f} images/s)"
        )


class _Reporter:
    """Where each input's outcome goes: the tally, a line on standard error for a failure or a
    warning (around the progress bar, when there is one), and the report's JSON line."""

    def __init__(self, report: TextIO | None) -> None:
        self.tally = Tally()
        self.report = report
        self.bar: Any = None  # a tqdm bar, once the work has started

    def outcome(self, shown: str, output: str | None, status: str, reason: str, seconds: float) -> None:
        if status == task.FAILED:
            self.tally.failed += 1
            self.say(f"quarnel: failed: {inputs.quoted(shown)}: {reason}")
        elif status == task.SKIPPED:
            self.tally.skipped += 1
        else:
            self.tally.done += 1
            if status == task.WARNING:
                self.tally.warned += 1
                self.say(f"quarnel: warning: {inputs.quoted(shown)}: {reason}")
        if self.report is not None:
            self.report.write(report_line(shown, output, status, reason, seconds) + "\n")
            self.report.flush()  # an interrupted run keeps the lines of what it did

    def say(self, line: str) -> None:
        """A line on standard error that leaves the progress bar intact."""
        if self.bar is not None:
            self.bar.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr, flush=True)


def report_line(shown: str, output: str | None, status: str, reason: str, seconds: float) -> str:
    """One input's JSON line. A path is text; one that is not UTF-8 is written with U+FFFD for
    each byte that does not decode, and its exact bytes follow in base64 ("input_bytes",
    "output_bytes"), so that any JSON reader can read the line and none loses the name."""
    line: dict[str, object] = {**_path_fields("input", shown), "output": None}
    if output is not None:
        line.update(_path_fields("output", output))
    line.update(status=status, reason=reason, seconds=round(seconds, 6))
    return json.dumps(line, ensure_ascii=False)


def _path_fields(key: str, path: str) -> dict[str, str]:
    raw = os.fsencode(path)
    text = raw.decode("utf-8", "replace")
    if text.encode("utf-8") == raw:
        return {key: text}
    return {key: text, f"{key}_bytes": base64.b64encode(raw).decode("ascii")}


@dataclass(frozen=True)
class _Settings:
    """How a run goes, beside the chain's options."""

    max_pixels: int | None = DEFAULT_MAX_PIXELS
    workers: int | None = None
    scheduler: str | None = None
    memory_limit: str | None = None
    wait: float = WAIT_SECONDS
    progress: bool | None = None
    verbose: bool = False
    force: bool = False
    chunks: int | None = None  # --chunks: the side of the chunks of chunk-wise images


class _Stop(Exception):
    """Ends the run before its work, with a message and an exit status (no summary)."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def run_edges(
    given: list[str],
    out: str,
    options: quarnel.Options,
    *,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    workers: int | None = None,
    scheduler: str | None = None,
    memory_limit: str | None = None,
    wait: float = WAIT_SECONDS,
    progress: bool | None = None,
    verbose: bool = False,
    force: bool = False,
    report: str | None = None,
    chunks: int | None = None,
) -> int:
    """Plans the work, runs it on a cluster, reports; returns the exit status."""
    start = time.perf_counter()
    settings = _Settings(max_pixels, workers, scheduler, memory_limit, wait, progress, verbose, force, chunks)
    try:
        with _report_file(report) as report_stream:
            reporter = _Reporter(report_stream)
            status = _edges(given, out, options, settings, reporter)
    except _Stop as stop:
        print(f"quarnel: {stop}", file=sys.stderr)
        return stop.status
    print(reporter.tally.summary(time.perf_counter() - start))
    return status


@contextlib.contextmanager
def _report_file(path: str | None) -> Iterator[TextIO | None]:
    """The report, open for writing (replaced), or None; one that cannot be made stops the run."""
    if path is None:
        yield None
        return
    try:
        stream = open(path, "w", encoding="utf-8")  # noqa: SIM115 - a failure to open stops the run; then `with`
    except OSError as error:
        raise _Stop(f"cannot write --report {inputs.quoted(path)}: {error.strerror or error}", EXIT_USAGE) from None
    with stream:
        yield stream


def _edges(given: list[str], out: str, options: quarnel.Options, settings: _Settings, reporter: _Reporter) -> int:
    found = inputs.plan(given, out)
    _report_plan(found, reporter, settings.verbose)
    if found.jobs:
        _make_out(out)
        if not _run(found.jobs, out, options, settings, reporter):
            return EXIT_INTERRUPTED
    return EXIT_FAILED if reporter.tally.failed else 0


def _report_plan(found: inputs.Plan, reporter: _Reporter, verbose: bool) -> None:
    """What planning refused (failed) and passed over."""
    for path, reason in found.refused:
        reporter.outcome(path, None, task.FAILED, reason, 0.0)
    if verbose:
        for path, why in found.passed_over:
            reporter.say(f"quarnel: passed over: {inputs.quoted(path)}: {why}")
    if found.ignored:
        reporter.say(f"quarnel: ignored {found.ignored} file(s) without an image suffix or under --out")


def _make_out(out: str) -> None:
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as error:
        raise _Stop(f"cannot make --out {inputs.quoted(out)}: {error.strerror or error}", EXIT_USAGE) from None


def _run(jobs: list[inputs.Job], out: str, options: quarnel.Options, settings: _Settings, reporter: _Reporter) -> bool:
    """Runs the jobs on a cluster, each outcome to the reporter; False when interrupted."""
    wall_start = time.time()
    run = os.urandom(4).hex()  # names this run's tasks and temporary files
    interrupted = False
    try:
        with _Cluster(settings.workers, settings.scheduler, settings.memory_limit, settings.wait) as client:
            reporter.bar = _progress_bar(len(jobs), settings.progress)
            in_memory, chunk_wise = chunked_files.split_jobs(jobs, settings.chunks)
            work = _Work(in_memory, options, os.path.abspath(out), run, settings.max_pixels, settings.force)
            side = chunked_files.chunk_side_within(settings.max_pixels, settings.chunks)
            chunk_results = chunked_files.results(client, chunk_wise, options, run, side, reporter.bar, settings.force)
            for job, outcome in itertools.chain(_results(client, work), chunk_results):
                reporter.outcome(job.shown, job.shown_target, *outcome)
                if reporter.bar is not None:
                    reporter.bar.update(1)
    except KeyboardInterrupt:
        interrupted = True
    except NoWorkers as error:
        raise _Stop(str(error), EXIT_USAGE) from None
    except ClusterUnavailable as error:
        raise _Stop(str(error), EXIT_FAILED) from None
    finally:
        if reporter.bar is not None:
            reporter.bar.close()
            reporter.bar = None
    # Every task of this run is over (or its cluster closed): clear what killed writes left.
    task.remove_stale_temporaries({os.path.dirname(job.target) for job in jobs}, run, 0 if interrupted else wall_start)
    if interrupted:
        print("quarnel: interrupted; run the same command again to resume", file=sys.stderr)
    return not interrupted


class ClusterUnavailable(Exception):
    """The cluster cannot be started or reached: the run ends before any task."""


class NoWorkers(ClusterUnavailable):
    """No worker joined the scheduler in time."""


class _Cluster:
    """A Client on the given scheduler (once a worker has joined it), or on a new local cluster
    of single-threaded worker processes."""

    def __init__(
        self, workers: int | None, scheduler: str | None, memory_limit: str | None = None, wait: float = WAIT_SECONDS
    ) -> None:
        self.workers = workers or _cores()
        self.memory_limit = "auto" if memory_limit is None else memory_limit
        self.scheduler = scheduler
        self.wait = wait
        self.cluster: LocalCluster | None = None
        self.client: Client | None = None
        self.settings: Any = None  # dask's configuration, set for the local cluster's life

    def __enter__(self) -> Client:
        try:
            return self._remote() if self.scheduler is not None else self._local()
        except BaseException:
            self.__exit__()
            raise

    def _remote(self) -> Client:
        from distributed import Client

        assert self.scheduler is not None
        try:
            self.client = Client(self.scheduler, timeout=f"{CONNECT_SECONDS}s")
        except OSError as error:
            raise ClusterUnavailable(f"cannot reach the scheduler at {self.scheduler}: {error}") from None
        _wait_for_a_worker(self.client, self.scheduler, self.wait)
        return self.client

    def _local(self) -> Client:
        import dask
        from distributed import Client, LocalCluster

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
        pressed: list[bool] = []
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
        except Exception as error:
            if pressed:
                raise KeyboardInterrupt from None  # the start failed after Ctrl+C: report the Ctrl+C
            raise ClusterUnavailable(f"cannot start a local cluster: {type(error).__name__}: {error}") from error
        if pressed:
            raise KeyboardInterrupt
        return self.client

    def __exit__(self, *exc: object) -> None:
        for closable in (self.client, self.cluster):
            if closable is not None:
                with contextlib.suppress(Exception):  # closing after a failure: report the failure, not this
                    closable.close()
        self.client = self.cluster = None
        if self.settings is not None:
            self.settings.__exit__(None, None, None)
            self.settings = None


def _wait_for_a_worker(client: Client, address: str, wait: float) -> None:
    """Returns once a worker has joined the scheduler. Says that it waits after NOTICE_SECONDS;
    raises NoWorkers after `wait` seconds."""
    notice = min(NOTICE_SECONDS, wait)
    if _a_worker_within(client, notice):
        return
    print(
        f"quarnel: waiting for a worker to join the scheduler at {address} (up to {wait:g} s: --wait)",
        file=sys.stderr,
        flush=True,
    )
    if _a_worker_within(client, wait - notice):
        return
    raise NoWorkers(
        f"no worker joined the scheduler at {address} in {wait:g} s: start some with "
        f"`dask worker {address}`, or wait longer with --wait SECONDS"
    )


def _a_worker_within(client: Client, seconds: float) -> bool:
    if client.nthreads():
        return True
    if seconds <= 0:
        return False
    try:
        client.wait_for_workers(1, timeout=seconds)
    except TimeoutError:
        return False
    return True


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
    force: bool = False


# (status, reason, seconds) of one image, as a task gives it.
Outcome = tuple[str, str, float]


def _results(client: Client, work: _Work) -> Iterator[tuple[inputs.Job, Outcome]]:
    """(job, (status, reason, seconds)) as tasks finish, with a bounded number of tasks in flight.

    Images go to the workers in groups sized by group_size (one image per task,
    one task per worker thread, until the first ones have been timed): the
    cluster's own cost per task, some milliseconds, would otherwise weigh on
    every image. Each task sends its outcomes as an event before it ends, so
    that its result needs no request of its own; the result is fetched only
    for a task whose event did not come (it failed, or its worker died first).
    A task that the scheduler runs again after its worker died gives its
    outcomes once: those of the first event, or else its result.

    Blame. The scheduler gives up a task (KilledWorker) when the workers that
    held it died too often, and it counts every task a dying worker held, also
    those waiting beside the one that killed it. So a group whose workers keep
    dying is tried again one image per task; an image whose own task keeps
    losing its workers is only a suspect, and is tried once more alone: once
    every other task has ended, with nothing started beside it until it ends.
    Only an image whose workers keep dying while it runs alone is given up.
    """
    feed = _TaskFeed(client, work)
    try:
        feed.fill()
        for future in feed.finished:
            yield from feed.collect(future)
            feed.fill()
    finally:
        feed.cancel()
        feed.close()


@dataclass
class _Task:
    future: Future[list[Outcome]]
    jobs: list[inputs.Job]
    alone: bool  # a suspect, with nothing running beside it


class _TaskFeed:
    """The tasks of a run in flight, and the images waiting for a task."""

    def __init__(self, client: Client, work: _Work) -> None:
        from distributed import as_completed

        self.client = client
        self.work = work
        self.threads = sum(client.nthreads().values()) or 1
        self.pending = iter(work.jobs)
        self.taken = 0  # images handed out in groups so far
        self.singles: collections.deque[inputs.Job] = collections.deque()  # from groups that lost their workers
        self.suspects: collections.deque[inputs.Job] = collections.deque()  # their own task lost its workers
        self.seconds_per_image: float | None = None
        self.in_flight: dict[object, _Task] = {}  # by the future's key
        self.numbers = itertools.count()
        # On this client's own loop: by default as_completed takes the latest client's, which
        # in a process with two clients (two clusters) is not the one whose futures it watches.
        self.finished = as_completed(loop=client.loop)
        # Outcomes sent by the tasks as events, by task key; the first event of a key counts.
        # Filled on the client's loop, which handles an event before the end of its task.
        self.topic = f"quarnel-outcomes-{work.run}"
        self.told: dict[object, list[Outcome]] = {}
        client.subscribe_topic(self.topic, self._told)

    def _told(self, event: tuple[float, Any]) -> None:
        key, outcomes = event[1]
        self.told.setdefault(key, [tuple(outcome) for outcome in outcomes])

    def fill(self) -> None:
        while self._room() and self._submit():
            pass

    def _room(self) -> bool:
        if any(running.alone for running in self.in_flight.values()):
            return False  # nothing beside a suspect
        # Until an image has been timed, one task per worker thread: the groups that follow
        # are sized from its time.
        window = self.threads if self.seconds_per_image is None else max(16, 4 * self.threads)
        return len(self.in_flight) < window

    def _submit(self) -> bool:
        group, alone = self._next_group()
        if not group:
            return False
        work = self.work
        key = f"quarnel-edges-{work.run}-{next(self.numbers)}"
        future = self.client.submit(
            task.make_edge_maps_and_tell,
            self.topic,
            key,
            [(job.source, job.target) for job in group],
            work.out_root,
            work.options,
            work.run,
            work.max_pixels,
            work.force,
            key=key,
            pure=False,
        )
        self.in_flight[future.key] = _Task(future, group, alone)
        self.finished.add(future)
        return True

    def _next_group(self) -> tuple[list[inputs.Job], bool]:
        if self.suspects:
            if self.in_flight:
                return [], False  # it will run alone: the others end first
            return [self.suspects.popleft()], True
        if self.singles:
            return [self.singles.popleft()], False
        left = len(self.work.jobs) - self.taken
        size = 1 if self.seconds_per_image is None else group_size(self.seconds_per_image, left, self.threads)
        group = list(itertools.islice(self.pending, size))
        self.taken += len(group)
        return group, False

    def collect(self, future: Future[list[Outcome]]) -> Iterator[tuple[inputs.Job, Outcome]]:
        """The outcomes of a finished task; its images go back to wait when the blame is open."""
        done = self.in_flight.pop(future.key)
        told = self.told.pop(future.key, None)
        if told is not None and len(told) == len(done.jobs):
            outcomes: list[Outcome] | None = told
        else:
            outcomes = _outcomes(future, len(done.jobs), done.alone)
        future.release()
        if outcomes is None:
            (self.singles if len(done.jobs) > 1 else self.suspects).extend(done.jobs)
            return
        for job, outcome in zip(done.jobs, outcomes, strict=True):
            self._time(outcome)
            yield job, outcome

    def _time(self, outcome: Outcome) -> None:
        status, _, seconds = outcome
        if status == task.FAILED:
            return  # failures are quick and tell nothing of the work
        before = self.seconds_per_image
        self.seconds_per_image = seconds if before is None else 0.8 * before + 0.2 * seconds

    def cancel(self) -> None:
        """Nothing more may start for this run (it was interrupted, or is over)."""
        if self.in_flight:
            self.finished.clear()
            self.client.cancel([running.future for running in self.in_flight.values()])

    def close(self) -> None:
        """No more events for this run."""
        with contextlib.suppress(Exception):  # a client already closing has no subscription left
            self.client.unsubscribe_topic(self.topic)
        self.told.clear()


def group_size(seconds_per_image: float, left: int, threads: int) -> int:
    """Images in the next task: about TASK_SECONDS of work, so that the cluster's own cost per
    task (some 10 ms of CPU) is shared by many images; but towards the end no more than a
    share of what is left (half of an even share, rounded up: rounded down, the last several
    images went one task each), so that the last groups end together on every worker thread."""
    size = min(MAX_GROUP, int(TASK_SECONDS / seconds_per_image))
    return max(1, min(size, -(-left // (2 * threads))))


def _outcomes(future: Future[list[Outcome]], count: int, alone: bool) -> list[Outcome] | None:
    """(status, reason, seconds) of each image of a finished task; None when its workers kept
    dying but it did not run alone, so that the image at fault is not known yet. A result
    lost with its worker right after the task ended is computed again (the task then finds
    its maps written, and skips them)."""
    from concurrent.futures import CancelledError

    from distributed import KilledWorker

    try:
        outcomes: list[Outcome] = future.result()
        return outcomes
    except KilledWorker:
        if not alone:
            return None
        reason = "worker processes kept dying on this file (out of memory, or a crash); given up"
    except CancelledError:
        reason = "cancelled by the cluster"
    except Exception as error:  # the task could not run at all (e.g. quarnel missing on a worker)
        reason = f"{type(error).__name__}: {error}"
    return [(task.FAILED, reason, 0.0)] * count


def _progress_bar(total: int, wanted: bool | None) -> Any:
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
    size: dict[str, Any] = {"dynamic_ncols": True} if width > 0 else {"ncols": 80, "nrows": 24}
    return tqdm(total=total, unit="img", file=sys.stderr, smoothing=0.1, **size)
