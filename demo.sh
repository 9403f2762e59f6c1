#!/usr/bin/env bash
# Sets everything up, then runs the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$ROOT/scripts/setup.sh" >&2
exec "$ROOT/.venv/bin/python" -c '
import _quarnel
print(_quarnel.__doc__)
rank = _quarnel.make_tensor()
t = _quarnel.Tensor(2, 3)
print("make_tensor() ->", rank)
print("Tensor(2, 3):", repr(t), sep="\n")
' "$@"
