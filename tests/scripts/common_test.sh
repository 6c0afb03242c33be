#!/usr/bin/env bash
# scripts/common.sh: when velmora_configure configures a build folder (a fake cmake records the
# calls), and the tally velmora_junit_tally reads from ctest's JUnit reports.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-common-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# A cmake that only records its arguments, one call a line.
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >>"$VELMORA_FAKE_CMAKE_LOG"
FAKE
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH"
export VELMORA_FAKE_CMAKE_LOG="$work/cmake.log"

# configure_case <name> <expect: configure|keep> <cache lines, | between> [options...]
configure_case() {
    local name="$1" expect="$2" cache="$3"
    shift 3
    local dir="$work/build-$name"
    mkdir -p "$dir"
    if [ "$cache" != "-" ]; then
        : >"$dir/build.ninja"
        tr '|' '\n' <<<"$cache" >"$dir/CMakeCache.txt"
    fi
    : >"$VELMORA_FAKE_CMAKE_LOG"
    velmora_configure "$dir" "$@"
    local calls
    calls="$(wc -l <"$VELMORA_FAKE_CMAKE_LOG")"
    if [ "$expect" = configure ]; then
        [ "$calls" -eq 1 ] || fail "$name: expected one configure, got $calls"
        grep -qxF -- "-S $VELMORA_ROOT -B $dir -G Ninja $*" "$VELMORA_FAKE_CMAKE_LOG" ||
            fail "$name: configured with '$(cat "$VELMORA_FAKE_CMAKE_LOG")'"
    else
        [ "$calls" -eq 0 ] || fail "$name: expected no configure, got '$(cat "$VELMORA_FAKE_CMAKE_LOG")'"
    fi
}

cache='CMAKE_BUILD_TYPE:STRING=RelWithDebInfo|VELMORA_SANITIZE:STRING=|VELMORA_WITH_APP:BOOL=OFF|VELMORA_WITH_APP_EXTRA:BOOL=ON'
configure_case new-folder configure - -DVELMORA_WITH_APP=OFF
configure_case no-options keep "$cache"
configure_case same-values keep "$cache" -DVELMORA_WITH_APP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_case typed-option keep "$cache" -DVELMORA_WITH_APP:BOOL=OFF
configure_case empty-value keep "$cache" -DVELMORA_SANITIZE=
configure_case sanitizer-added configure "$cache" -DVELMORA_WITH_APP=OFF -DVELMORA_SANITIZE=thread
configure_case other-value configure "$cache" -DVELMORA_WITH_APP=ON
configure_case not-in-cache configure "$cache" -DVELMORA_WITH_BENCH=OFF
configure_case name-prefix-is-not-the-name configure "$cache" -DVELMORA_WITH=OFF
configure_case other-options-ignored keep "$cache" -Wno-dev
configure_case folder-without-cache configure "" -DVELMORA_WITH_APP=OFF

# tally_case <name> <expected "PASSED FAILED", or "none"> <file contents>
tally_case() {
    local name="$1" expect="$2" file="$work/$1.xml"
    printf '%s' "$3" >"$file"
    local got
    if got="$(velmora_junit_tally "$file")"; then
        [ "$got" = "$expect" ] || fail "tally $name: expected '$expect', got '$got'"
    else
        [ "$expect" = none ] || fail "tally $name: expected '$expect', got no tally"
    fi
}

tally_case ctest-layout "3 1" '<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++"
	tests="5"
	failures="1"
	disabled="0"
	skipped="1"
	hostname="vm"
	time="0"
	>
	<testcase name="A.b" classname="A.b" time="0.1" status="run">
		<system-out>tests="99" failures="42"</system-out>
	</testcase>
</testsuite>
'
tally_case one-line "568 0" '<testsuite name="x" tests="568" failures="0" disabled="0" skipped="0"><testcase name="a"/></testsuite>'
tally_case disabled-tests "7 2" '<testsuite tests="10" failures="2" disabled="1" skipped="0"></testsuite>'
tally_case no-tally none '<testsuite name="x"></testsuite>'
tally_case not-junit none 'Total Test time (real) = 1.00 sec'
velmora_junit_tally "$work/missing.xml" >/dev/null && fail "tally of a missing file"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "all passed"
