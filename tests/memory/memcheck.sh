#!/usr/bin/env bash
# Memory: the unit suites and dfaprobe under valgrind's memcheck, on a built
# tree. Fails on any invalid access, use of uninitialised memory, bad free or
# leak; the only leak allowed is dfaprobe's tables (dfaprobe.supp).
#   tests/memory/memcheck.sh [BUILD_DIR]      (default: build/default)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/default}" && pwd) || exit 1
memory_errors=99
memcheck=(valgrind -q --error-exitcode=$memory_errors --leak-check=full
          --errors-for-leak-kinds=definite,indirect --suppressions="$here/dfaprobe.supp"
          --max-threads=3000 --fair-sched=yes)

# Tests left out, and why: under valgrind, a descriptor above a lowered
# RLIMIT_NOFILE is closed by valgrind itself, so an accept at the limit drops
# the client instead of leaving it queued; the 2000 threads start too
# slowly for the test's 10 s waits; and the transfers of hundreds of MiB (the
# same code paths as the smaller ones checked here) outlast the tests' 60 s
# alarm.
declare -A skipped=(
  [server_tests]=ThreadedServer.ListenerWaitsOutDescriptorExhaustion
  [threading_tests]=ThreadResources.TwoThousandThreadsRunAtOnce
  [transport_tests]=CloseRace.SignalsNeverCutASendShort:Transfers.WholeTransfersOf64MiBAgainstASlowReader
)

status=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  local start=$SECONDS
  "${memcheck[@]}" "$@" >"$build/memcheck-$name.log" 2>&1
  local result=$?
  local ran
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1 tests/p' \
        "$build/memcheck-$name.log")
  case $result in
    0) echo "memcheck: $name clean (${ran:-1 run}, $((SECONDS - start)) s)" ;;
    $memory_errors) echo "memcheck: $name: MEMORY ERRORS"; status=1 ;;
    *) echo "memcheck: $name: FAILED with status $result"; status=1 ;;
  esac
  ((result == 0)) || grep -E '^==[0-9]+==|FAILED' "$build/memcheck-$name.log" | head -40
}

for suite in foundation/foundation_tests transport/transport_tests server/server_tests \
             threading/threading_tests dfa/dfa_loader_test; do
  name=${suite#*/}
  check "$name" "$build/tests/$suite" --gtest_brief=1 --gtest_filter="-${skipped[$name]:-}"
done

# dfaprobe reads its table from the working directory.
probe_dir=$(mktemp -d)
cp "$here/../../dfa/sig10.dfa" "$probe_dir/"
cd "$probe_dir" && check dfaprobe "$build/dfa/dfaprobe"
cd - >/dev/null && rm -rf "$probe_dir"
exit $status
