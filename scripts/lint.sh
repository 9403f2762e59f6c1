#!/usr/bin/env bash
# Fails on any lint finding or layout difference: ruff for Python, clang-format for C++.
# To mend: .venv/bin/ruff check --fix . && .venv/bin/ruff format . && clang-format -i <files>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
RUFF="$ROOT/.venv/bin/ruff"
"$RUFF" check --no-cache --quiet .
"$RUFF" format --no-cache --check --quiet .
git ls-files -z '*.cpp' '*.hpp' '*.h' '*.inl' | xargs -0 clang-format --dry-run --Werror
