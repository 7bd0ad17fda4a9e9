#!/usr/bin/env bash
# Builds Velmora and runs every test. The services that integration tests need (audio server,
# Secret Service, X server, ...) are started here, each private to this run, and stopped on exit.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The test build: product code at -Og with each library's files compiled in batches (cheaper to
# compile; the application scripts/run.sh launches is built at -O2 file by file in build-release/)
# and no benchmarks.
build="${VELMORA_BUILD_DIR:-$top/build}"
# The product code's optimisation: -Og, cheapest to compile, unless VELMORA_PRODUCT_OPTIMIZATION says
# otherwise (-O2 runs the suite over the code releases ship). CI keeps -Og: built cold on two cores,
# the test build at -O2 alone takes about 62 minutes of the run's 75.
optimization="${VELMORA_PRODUCT_OPTIMIZATION:--Og}"
# The ThreadSanitizer pass (below) runs for a whole run unless skipped. Its test programs then run
# only there: the main build leaves them out (VELMORA_TSAN_PROGRAMS_APART), which a filtered or
# skipped run turns off again.
tsan_runs=0
if [ "$#" -eq 0 ] && [ "${VELMORA_SKIP_TSAN:-0}" != 1 ]; then tsan_runs=1; fi
apart=OFF; [ "$tsan_runs" = 1 ] && apart=ON
if [ -f "$build/build.ninja" ]; then
  cmake -DVELMORA_TSAN_PROGRAMS_APART="$apart" -DVELMORA_PRODUCT_OPTIMIZATION="$optimization" "$build" >/dev/null
fi
VELMORA_BUILD_DIR="$build" "$top/scripts/build.sh" -DVELMORA_PRODUCT_OPTIMIZATION="$optimization" \
  -DVELMORA_UNITY_LIBRARIES=ON -DVELMORA_BUILD_BENCHMARKS=OFF -DVELMORA_TSAN_PROGRAMS_APART="$apart"

VELMORA_TEST_RUNTIME="$(mktemp -d -t velmora-test.XXXXXX)"
export VELMORA_TEST_RUNTIME
cleanups=()
on_exit() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[$i]}" || true; done
  rm -rf "$VELMORA_TEST_RUNTIME"
}
trap on_exit EXIT

# The services (and the ThreadSanitizer build) keep their temporary files in a folder of their own;
# the tests get another, which a run must leave as empty as it found it (named and failed at the
# end). Like /tmp, every user can reach the tests' folder: some tests run a child as another user.
# Where the session names no runtime folder, Qt would make one in $TMPDIR: the run gives it one.
tests_tmp="$VELMORA_TEST_RUNTIME/tests-tmp"
chmod 711 "$VELMORA_TEST_RUNTIME"
mkdir -m 700 "$VELMORA_TEST_RUNTIME/services-tmp"
mkdir -m 1777 "$tests_tmp"
export TMPDIR="$VELMORA_TEST_RUNTIME/services-tmp"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$VELMORA_TEST_RUNTIME/xdg-runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi

# Each file in services.d starts one service and appends its stop command to `cleanups`.
for service in "$top"/scripts/services.d/*.sh; do
  [ -e "$service" ] || continue
  # shellcheck source=/dev/null
  source "$service"
done

# A test that fails runs once more (a crash prints every thread's stack first): a test that fails
# only on a loaded or unfamiliar machine should not hide the rest of the run. Each one that needed
# the second run is named at the end of the output.
retried_log="$VELMORA_TEST_RUNTIME/retried.log"
timed_out_log="$VELMORA_TEST_RUNTIME/timed-out.log"
: >"$retried_log"
: >"$timed_out_log"
# What the tests hold while they run (VELMORA_TEST_HOLDS_A_CORE in cmake/Velmora.cmake): a slot of
# `cores` per core (VELMORA_JOBS, or every core; two at least), and 8 of `waits` (VELMORA_TEST_WAITS)
# for the tests that mostly wait, which so run beside the others.
test_cores="${VELMORA_JOBS:-$(nproc)}"
[ "$test_cores" -ge 2 ] || test_cores=2
test_resources="$VELMORA_TEST_RUNTIME/test-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}], %s}]}\n' \
  "$test_cores" '"waits": [{"id": "0", "slots": 8}]' >"$test_resources"
test_jobs=(-j "$((test_cores + 8))" --resource-spec-file "$test_resources")
# Each run's output is kept in $ctest_log.
run_ctest() {
  local out="$VELMORA_TEST_RUNTIME/ctest-$RANDOM.log" code=0
  ctest_log="$out"
  TMPDIR="$tests_tmp" ctest --output-on-failure --repeat until-pass:2 "$@" 2>&1 | tee "$out" || code=$?
  sed -n -E 's/^.*Test +#[0-9]+: ([^ ]+) \.+\*\*\*.*$/\1/p' "$out" >>"$retried_log"
  sed -n -E 's/^.*Test +#[0-9]+: ([^ ]+) \.+\*\*\*Timeout.*$/\1/p' "$out" >>"$timed_out_log"
  return "$code"
}

# ThreadSanitizer pass over the concurrency code: its own build dir and only the test programs
# listed in scripts/tsan-tests.txt. Skipped for filtered runs (arguments given) and with
# VELMORA_SKIP_TSAN=1 (those programs then build and run in the main pass). Its build runs at the
# lowest priority beside the main pass's tests, on the CPU time that their waits leave idle (the
# longest tests mostly wait: a player held paused, a hold past a deadline); its tests run after
# the main pass's, never beside them (locks and serial tests hold within one CTest run only). A
# failure here does not stop the main run: both run, and the script fails at the end.
tsan_failed=0
if [ "$tsan_runs" = 1 ]; then
  tsan="${VELMORA_TSAN_BUILD_DIR:-$top/build-tsan}"
  # As in build.sh: ccache shares results between checkouts in different folders.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  if [ ! -f "$tsan/build.ninja" ]; then
    # GCC warns that TSan cannot see Asio's atomic fences; that is a note, not an error. The
    # product code compiles with -O1, as ThreadSanitizer advises: it still inlines and keeps
    # races visible, at a fraction of -O2's compile time. Its libraries are batched too.
    cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_SANITIZE_THREAD=ON -DVELMORA_BUILD_BENCHMARKS=OFF -DVELMORA_UNITY_LIBRARIES=ON \
      -DCMAKE_CXX_FLAGS=-Wno-tsan \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
  fi
  tsan_targets=(); tsan_prefixes=()
  while read -r target prefix; do
    tsan_targets+=("$target"); tsan_prefixes+=("${prefix//./\\.}")
  done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/scripts/tsan-tests.txt")
  tsan_regex="^($(IFS='|'; echo "${tsan_prefixes[*]}"))\\."
  tsan_build_log="$VELMORA_TEST_RUNTIME/tsan-build.log"
  # In a process group of its own, ended with the run. A step killed from outside (out of memory,
  # say) should not cost the whole pass: one more try, which resumes where the build stopped.
  setsid nice -n 19 bash -c '
    log="$1" dir="$2" jobs="$3"; shift 3
    cmake --build "$dir" -j "$jobs" --target "$@" >>"$log" 2>&1 && exit 0
    echo "test.sh: the ThreadSanitizer build failed; trying once more" >&2
    cmake --build "$dir" -j "$jobs" --target "$@" >>"$log" 2>&1' \
    _ "$tsan_build_log" "$tsan" "${VELMORA_JOBS:-$(nproc)}" "${tsan_targets[@]}" &
  tsan_build=$!
  cleanups+=("kill -- -$tsan_build 2>/dev/null")
fi

cd "$build"
status=0
run_ctest "${test_jobs[@]}" "$@" || status=$?
main_log="$ctest_log"

if [ "$tsan_runs" = 1 ]; then
  tests_ended=$SECONDS
  if ! wait "$tsan_build"; then
    tsan_failed=2
  else
    echo "test.sh: the ThreadSanitizer build, begun beside the tests, ended $((SECONDS - tests_ended)) s after them"
    # G_SLICE makes GLib allocate through malloc, which ThreadSanitizer follows. (Each test runs
    # without address randomisation: the build names `setarch -R` as the programs' launcher.)
    if ! G_SLICE=always-malloc \
        TSAN_OPTIONS="halt_on_error=1 suppressions=$top/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}" \
        run_ctest --test-dir "$tsan" "${test_jobs[@]}" -R "$tsan_regex" -LE without-tsan; then
      tsan_failed=1
    fi
  fi
  # The main pass's summary closes the output.
  echo "test.sh: the main pass:"
  sed -n '/% tests passed/,$p' "$main_log"
fi
if [ -s "$retried_log" ]; then
  echo "test.sh: failed at first and so ran again (see their output above):" >&2
  sort -u "$retried_log" | sed 's/^/  /' >&2
fi
# What the tests left in their temporary folder (a test or a command that does not clean up after
# itself). A test names its folders after itself (tests/test_support/test_folder.sh): a GoogleTest
# test by Suite.Test, the end of its ctest name, a script by its ctest name. What a test left that
# failed or was killed at its timeout, and then ran again, belongs to that failed run: it is named
# here, and the test's status is the one its second run decides. Anything else fails the run,
# naming its test where the folder does.
# shellcheck source=../tests/test_support/test_folder.sh
source "$top/tests/test_support/test_folder.sh"
# The ctest name, among those on standard input, of the test whose folder name (without mktemp's
# suffix) is $1.
owner_among() {
  local test last rest start hint="${1#velmora-test-}"
  hint="${hint%-*}"
  while IFS= read -r test; do
    last="${test##*.}"
    start="${last:0:10}"
    [ "${start//[^A-Za-z0-9._-]/_}" = "$hint" ] || continue
    # A script's folder is named by its ctest name, a GoogleTest test's by its last two parts.
    rest="${test%.*}"
    for name in "$test" "${rest##*.}.$last"; do
      if [ "$(test_folder_name "$name")" = "$1" ]; then
        echo "$test"
        return
      fi
    done
  done
}
# ThreadSanitizer's runtime makes tsan.rodata.PID in $TMPDIR as a process starts and removes it at
# once: a child that a test ends in that instant leaves it. It is the sanitizer's, not a test's.
rm -f "$tests_tmp"/tsan.rodata.*
failed_left=""
all_tests=""
excused_left=""
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  files="$(cd "$tests_tmp" && find "$entry" | sort || true)"
  listed="$(head -n 20 <<<"$files" | sed 's/^/    /')"
  count="$(wc -l <<<"$files")"
  owner=""
  folder=""
  if [[ "$entry" =~ ^(velmora-test-.+-[0-9a-f]{6})-[A-Za-z0-9]{6}$ ]]; then
    folder="${BASH_REMATCH[1]}"
    owner="$(sort -u "$retried_log" | owner_among "$folder" || true)"
  fi
  if [ -n "$owner" ]; then
    how="failed"
    if grep -qxF "$owner" "$timed_out_log"; then how="killed at its timeout"; fi
    excused_left+="  $owner ($how, then ran again): $count file(s)"$'\n'"$listed"$'\n'
  else
    if [ -n "$folder" ]; then
      # Every test of this run's builds, listed once.
      if [ -z "$all_tests" ]; then
        for dir in "$build" "${tsan:-}"; do
          if [ -n "$dir" ] && [ -f "$dir/CTestTestfile.cmake" ]; then
            all_tests+="$(ctest --test-dir "$dir" -N | sed -n -E 's/^ *Test +#[0-9]+: (.+)$/\1/p' || true)"$'\n'
          fi
        done
      fi
      owner="$(owner_among "$folder" <<<"$all_tests" || true)"
    fi
    failed_left+="  ${owner:-no test named by the folder}: $count file(s)"$'\n'"$listed"$'\n'
  fi
done < <(ls -A "$tests_tmp")
if [ -n "$excused_left" ]; then
  echo "test.sh: tests that failed at first left files in their temporary folder (counted in those runs):" >&2
  printf '%s' "$excused_left" >&2
fi
if [ -n "$failed_left" ]; then
  echo "test.sh: the tests left files in their temporary folder:" >&2
  printf '%s' "$failed_left" >&2
  [ "$status" -ne 0 ] || status=1
fi
if [ "$tsan_failed" -ne 0 ]; then
  # Repeated at the end, where a shortened log still shows it.
  if [ "$tsan_failed" -eq 2 ]; then
    {
      echo "test.sh: the ThreadSanitizer build failed in:"
      if grep -q '^FAILED: ' "$tsan_build_log"; then
        grep -A 20 '^FAILED: ' "$tsan_build_log" | cut -c 1-400 | head -n 80
      else
        tail -n 20 "$tsan_build_log" | cut -c 1-400
      fi
      df -h "$tsan" | tail -n 1 | awk '{print "test.sh: " $4 " free on the build disk"}'
      free -m | awk '/^Mem:/ {print "test.sh: " $7 " MB of memory available"}'
    } >&2
  else
    echo "test.sh: the ThreadSanitizer pass failed in:" >&2
    sed 's/^/  /' "$tsan/Testing/Temporary/LastTestsFailed.log" >&2 2>/dev/null || true
  fi
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
