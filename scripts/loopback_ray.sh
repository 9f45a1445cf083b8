#!/usr/bin/env bash
# Runs a command against a two-node Ray cluster on this machine inside a
# network namespace with only the loopback interface, so nothing Ray opens can
# be reached from outside. Usage: loopback_ray.sh PYTHON ARGS... (a Python
# with the package and Ray; it runs ARGS with the cluster's address in
# M31_RAY_ADDRESS), run as root. NUM_CPUS (4) is each node's CPU count.
# The cluster has a process namespace of its own too: `ray stop` sees only its
# processes, and all of them end with this script.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$1
if [ -z "${M31_IN_NETNS:-}" ]; then
  exec unshare --net --pid --fork --mount-proc env M31_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
bin=$(dirname "$python")
work=$(mktemp -d /tmp/m31-ray.XXXXXX)
port=6390
cpus=${NUM_CPUS:-4}
stop() { "$bin/ray" stop --force >/dev/null 2>&1 || true; rm -rf "$work"; }
trap stop EXIT
# Every node and the driver present a token of this cluster's own.
(umask 077; "$python" -c 'import secrets; print(secrets.token_hex(32))' >"$work/auth_token")
export RAY_AUTH_MODE=token RAY_AUTH_TOKEN_PATH=$work/auth_token
common=(--node-ip-address=127.0.0.1 --disable-usage-stats --num-cpus="$cpus")
"$bin/ray" start --head --port=$port --temp-dir="$work/head" --include-dashboard=false "${common[@]}" >"$work/head.log" 2>&1 ||
  { cat "$work/head.log"; exit 1; }
"$bin/ray" start --address=127.0.0.1:$port --temp-dir="$work/second" "${common[@]}" >"$work/second.log" 2>&1 ||
  { cat "$work/second.log"; exit 1; }
M31_RAY_ADDRESS=127.0.0.1:$port "$python" "${@:2}"
