#!/usr/bin/env bash
# The build scripts asked for help print their usage on standard output and
# exit 0 without building or running anything (a bounded time shows that).
set -uo pipefail
cd "$(dirname "$0")/../.."
failed=0
for script in scripts/test.sh scripts/bench.sh; do
  for flag in --help -h; do
    out=$(timeout 30 bash "$script" "$flag" 2>/dev/null)
    status=$?
    if [ "$status" -ne 0 ] || [[ "$(head -n 1 <<<"$out")" != "usage: $script "* ]]; then
      echo "FAIL: $script $flag: status $status, first line '$(head -n 1 <<<"$out")'"
      failed=1
    fi
  done
done
exit "$failed"
