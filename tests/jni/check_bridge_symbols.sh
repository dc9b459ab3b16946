#!/usr/bin/env bash
# Checks that the library exports exactly the Java bridge's native methods under the bridge's
# prefix: check_bridge_symbols.sh LIBRARY EXPECTED_LIST
set -euo pipefail
library=$1
expected=$2
prefix=Java_com_vestrano_harrowpine_sdk_Calibration_
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | { grep "^${prefix}" || true; } | sort)
if ! diff <(sort "$expected") <(printf '%s\n' "$actual"); then
  echo "The exported bridge symbols of $library differ from $expected (< missing, > unexpected)"
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) bridge symbols exported, as expected"
