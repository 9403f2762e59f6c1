"""A private Xvfb server for window tests, with screenshots and window look-up."""

import contextlib
import os
import queue
import select
import shutil
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

TOOLS = ("Xvfb", "xdotool", "xwd")


def read_xwd(data):
    """Pixels of an XWD screenshot of a TrueColor screen as an (H, W, 3) RGB array."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, colours = fields[14:17], fields[19]
    pixel_bytes = bits_per_pixel // 8
    start = header_size + colours * 12  # the colour map entries come first
    lines = np.frombuffer(data, np.uint8, height * bytes_per_line, start).reshape(height, bytes_per_line)
    pixels = lines[:, : width * pixel_bytes].reshape(height, width, pixel_bytes).astype(np.uint32)
    order = range(pixel_bytes) if byte_order == 0 else reversed(range(pixel_bytes))
    value = sum(pixels[:, :, k] << (8 * n) for n, k in enumerate(order))
    channels = []
    for mask in masks:
        shift = (mask & -mask).bit_length() - 1
        channels.append(((value & mask) >> shift).astype(np.uint8))
    return np.stack(channels, axis=-1)


def locate(screen, gray):
    """Top-left corner (y, x) where the gray image appears 1:1 on the screen, or None."""
    h, w = gray.shape
    rows, cols = screen.shape[:2]
    if rows < h or cols < w:
        return None
    red = screen[..., 0]
    fits = (red[: rows - h + 1, : cols - w + 1] == gray[0, 0]) & (red[: rows - h + 1, w - 1 :] == gray[0, -1])
    fits &= (red[h - 1 :, : cols - w + 1] == gray[-1, 0]) & (red[h - 1 :, w - 1 :] == gray[-1, -1])
    expected = np.repeat(gray[:, :, None], 3, axis=2)
    for y, x in zip(*np.nonzero(fits), strict=True):
        if np.array_equal(screen[y : y + h, x : x + w], expected):
            return int(y), int(x)
    return None


def wait_until(condition, timeout, interval=0.1):
    """Polls `condition` until it returns a true value, which is returned; None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(interval)


class Display:
    def __init__(self, number, runtime_dir):
        self.name = f":{number}"
        self.runtime_dir = runtime_dir

    def env(self):
        """Environment for a child that should use this display through X11 only."""
        env = {
            k: v
            for k, v in os.environ.items()
            if k not in ("WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE", "GDK_BACKEND")
        }
        env.update(DISPLAY=self.name, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=self.runtime_dir)
        return env

    def run(self, *args):
        return subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=30)

    def windows(self, title):
        """Ids of the mapped windows with exactly this title."""
        result = self.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$")
        return result.stdout.split()

    def wait_for_window(self, title, timeout=20):
        found = wait_until(lambda: self.windows(title), timeout)
        assert found, f"no window titled {title!r} appeared"
        return found

    def screenshot(self):
        result = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True, timeout=30)
        assert result.returncode == 0, result.stderr
        return read_xwd(result.stdout)

    def wait_for_image(self, gray, timeout=20):
        """Waits until the gray image is shown 1:1 somewhere on the screen; returns where."""
        gray = np.asarray(gray, dtype=np.uint8)
        where = wait_until(lambda: locate(self.screenshot(), gray), timeout, interval=0.2)
        assert where is not None, "the image did not appear on the screen"
        return where

    def press_key(self, window, key="space"):
        result = self.run("xdotool", "key", "--window", window, key)
        assert result.returncode == 0, result.stderr


@contextlib.contextmanager
def virtual_display(tmp_dir, width=1920, height=1080):
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.fail(f"window tests need {', '.join(missing)} (Debian packages xvfb, xdotool, x11-apps)")
    runtime_dir = os.path.join(tmp_dir, "runtime")
    os.mkdir(runtime_dir, 0o700)
    log = open(os.path.join(tmp_dir, "xvfb.log"), "w+")  # noqa: SIM115 - closed once the server has stopped
    read_end, write_end = os.pipe()
    # -displayfd: the server picks a free display number and writes it to us.
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,),
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=log,
    )
    os.close(write_end)
    try:
        announced = b""
        deadline = time.monotonic() + 30
        while not announced.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1.0)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                announced += chunk
        if not announced.strip().isdigit():
            log.seek(0)
            pytest.fail(f"Xvfb did not start: {log.read()}")
        yield Display(int(announced), runtime_dir)
    finally:
        os.close(read_end)
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


class Child:
    """A Python child process whose output lines can be awaited with a timeout."""

    def __init__(self, code, env, tmp_dir):
        self.stderr = open(os.path.join(tmp_dir, "child-stderr.log"), "w+")  # noqa: SIM115 - closed by close()
        self.process = subprocess.Popen(
            [sys.executable, "-c", code],
            env=env,
            text=True,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
        )
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=20):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            self.stderr.seek(0)
            pytest.fail(f"no output from the child (exit code {self.process.poll()}): {self.stderr.read()}")
        return line

    def has_line(self):
        return not self.lines.empty()

    def running(self):
        return self.process.poll() is None

    def finish(self, timeout=20):
        """Closes the child's stdin and returns its exit code."""
        self.process.stdin.close()
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.running():
            self.process.kill()
        self.process.wait()
        self.reader.join(timeout=10)
        for stream in (self.process.stdin, self.process.stdout, self.stderr):
            if not stream.closed:
                stream.close()
