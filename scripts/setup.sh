#!/usr/bin/env bash
# Installs what Quarnel needs, builds the module and installs it into .venv.
# Idempotent: each step is skipped when its result is already in place.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
APT_PACKAGES=(build-essential cmake ninja-build pkg-config libopencv-dev libdeflate-dev libgtest-dev xvfb xdotool x11-apps clang-format)

say() { printf '[setup] %s\n' "$*"; }

# CPython 3.12: on PATH, else any pyenv-installed 3.12.
find_python312() {
    local candidate
    for candidate in "$(command -v python3.12 2>/dev/null || true)" \
        "$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)"; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

PYTHON312="$(find_python312)" || {
    echo "Quarnel needs CPython 3.12: install it (with its venv module) so that python3.12 is on your PATH, then run this command again." >&2
    exit 1
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    say "creating the virtual environment .venv with $PYTHON312"
    rm -rf "$VENV"
    "$PYTHON312" -m venv "$VENV"
fi

# Python packages: pyproject.toml's dependency group dev (pip 25.1 or later reads
# groups), reinstalled only when pyproject.toml changes.
PYPROJECT="$ROOT/pyproject.toml"
STAMP="$VENV/.pyproject.sha256"
WANT="$(sha256sum "$PYPROJECT" | cut -d' ' -f1)"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$WANT" ]; then
    say "installing Python packages: dependency group dev of pyproject.toml"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade "pip>=25.1"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --group "$PYPROJECT:dev"
    echo "$WANT" >"$STAMP"
fi

# --packages-only: stop here (./test.sh lints before the build).
[ "${1:-}" = "--packages-only" ] && exit 0

say "building and installing _quarnel"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$ROOT"
