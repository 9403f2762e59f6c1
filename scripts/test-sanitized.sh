#!/usr/bin/env bash
# Runs every test against a copy of the module and of the native tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer: any out-of-bounds
# access, use after free or undefined behaviour fails the run.
# The copy lives in build/sanitize; the .venv install is left as it is.
# Arguments are passed to pytest, as with ./test.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
PY="$ROOT/.venv/bin/python"
BUILD="$ROOT/build/sanitize"
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

echo "[sanitize] building the module and the native tests in build/sanitize"
# -O1 with line tables halves the build time of -O2 -g and keeps usable
# reports; assertions stay on; no link-time optimisation.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_NATIVE_TESTS=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
    -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" -DCMAKE_MODULE_LINKER_FLAGS="$SANITIZE" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD"

# Every report is fatal. An allocation too large fails as std::bad_alloc, as
# without the sanitizer, instead of ending the process.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="allocator_may_return_null=1:detect_stack_use_after_return=1"

echo "[sanitize] native tests"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j 2

echo "[sanitize] Python tests"
# The interpreter itself is not instrumented: the sanitizer's runtime must be
# loaded first, and libstdc++ with it, or the first C++ exception aborts.
# Python objects go through malloc, so misuse of them shows up too. The
# interpreter frees little at exit by design: leaks are not reported there.
library() { readlink -f "$(c++ -print-file-name="$1")"; }
export LD_PRELOAD="$(library libasan.so) $(library libstdc++.so)"
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
export PYTHONMALLOC=malloc
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
cd "$ROOT"
MODULE="$("$PY" -c 'import _quarnel; print(_quarnel.__file__)')"
# ldd's output is read whole before it is searched: under pipefail, grep -q
# leaving at its first match can end ldd with SIGPIPE and fail the check.
LIBRARIES="$(env -u LD_PRELOAD ldd "$MODULE")"
if [[ "$MODULE" != "$BUILD/"* ]] || [[ "$LIBRARIES" != *libasan* ]]; then
    echo "[sanitize] the module imported is not the sanitized one: $MODULE" >&2
    exit 1
fi
# Left out here: the tests whose workers run under a small memory limit (one
# needs them to die of it on one file only, one needs them to live within
# 400 MB); the sanitizer's shadow memory and quarantine change how much
# memory every worker uses, so under it they die or not by timing.
"$PY" -m pytest \
    --deselect tests/python/batch/test_batch_cluster.py::test_a_file_that_keeps_killing_workers_is_given_up \
    --deselect tests/python/batch/test_batch_cluster.py::test_a_local_worker_keeps_arrays_within_a_quarter_of_its_memory_limit \
    "$@"
