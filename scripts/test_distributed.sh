#!/usr/bin/env bash
# The distributed tests: a two-node Ray cluster on this machine inside a
# network namespace with only the loopback interface, so nothing Ray opens can
# be reached from outside; the tests then check with `ss -ltn` that nothing
# listens beyond 127.0.0.0/8. Usage: test_distributed.sh PYTHON (a Python
# with the package, pytest and Ray), run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$1
if [ -z "${M31_IN_NETNS:-}" ]; then
  exec unshare -n env M31_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
bin=$(dirname "$python")
work=$(mktemp -d /tmp/m31-ray.XXXXXX)
port=6390
stop() { "$bin/ray" stop --force >/dev/null 2>&1 || true; rm -rf "$work"; }
trap stop EXIT
common=(--node-ip-address=127.0.0.1 --disable-usage-stats)
"$bin/ray" start --head --port=$port --num-cpus=4 --temp-dir="$work/head" --include-dashboard=false "${common[@]}" >"$work/head.log" 2>&1 ||
  { cat "$work/head.log"; exit 1; }
"$bin/ray" start --address=127.0.0.1:$port --num-cpus=4 --resources='{"second_node": 4}' \
  --temp-dir="$work/second" "${common[@]}" >"$work/second.log" 2>&1 || { cat "$work/second.log"; exit 1; }
M31_RAY_ADDRESS=127.0.0.1:$port "$python" -m pytest -q -p no:cacheprovider python/tests/test_distributed.py "${@:2}"
