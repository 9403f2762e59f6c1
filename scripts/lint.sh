#!/usr/bin/env bash
# Fails on any lint finding, type error or layout difference: ruff for Python,
# mypy --strict for the quarnel package (settings in pyproject.toml), clang-format for C++.
# To mend: .venv/bin/ruff check --fix . && .venv/bin/ruff format . && clang-format -i <files>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
RUFF="$ROOT/.venv/bin/ruff"
"$RUFF" check --no-cache --quiet .
"$RUFF" format --no-cache --check --quiet .
"$ROOT/.venv/bin/mypy" --strict quarnel
git ls-files -z '*.cpp' '*.hpp' '*.h' '*.inl' | xargs -0 clang-format --dry-run --Werror
