#!/usr/bin/env bash
# Sets everything up, then runs the edge-detection demo (see --help).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$ROOT/scripts/setup.sh" >&2
exec "$ROOT/.venv/bin/python" "$ROOT/demo/edge_demo.py" "$@"
