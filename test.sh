#!/usr/bin/env bash
# Sets everything up, checks lint, types and format (scripts/lint.sh), then runs every
# test: native (GoogleTest via ctest) and Python (pytest).
# ./test.sh --sanitize [pytest args] runs them against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer instead (scripts/test-sanitized.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The tests write nothing into the checkout: no __pycache__ folders.
export PYTHONDONTWRITEBYTECODE=1
if [ "${1:-}" = "--sanitize" ]; then
    shift
    exec "$ROOT/scripts/test-sanitized.sh" "$@"
fi
"$ROOT/scripts/setup.sh" --packages-only
echo "[test] lint and format"
"$ROOT/scripts/lint.sh"
"$ROOT/scripts/setup.sh"
PY="$ROOT/.venv/bin/python"
NATIVE="$ROOT/build/native"

echo "[test] native tests"
cmake -S "$ROOT" -B "$NATIVE" -G Ninja -DQUARNEL_NATIVE_TESTS=ON \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$NATIVE"
ctest --test-dir "$NATIVE" --output-on-failure --no-tests=error

echo "[test] Python tests"
cd "$ROOT"
"$PY" -m pytest "$@"
