# Shared by scripts/run and scripts/test: the Debian packages Velmora needs and the build.
# Sourced, not run.

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build and test tools, the GUI toolkit, the audio back-end, sd-bus (to ask the desktop's
# RealtimeKit for real-time priority), and a virtual display for machines without one (xvfb-run).
VELMORA_PACKAGES=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev
    portaudio19-dev libsoxr-dev
    libsystemd-dev
    xvfb xauth
)

# Only scripts/test needs these: the fuzzer's compiler and runtime, the PulseAudio server and
# tools of the real-sound checks, and a bus with a RealtimeKit stand-in for the priority test.
VELMORA_TEST_PACKAGES=(
    clang libclang-rt-14-dev
    pulseaudio pulseaudio-utils libasound2-plugins
    dbus-daemon python3-dbus python3-gi
)

# The Debian package: CPack needs dpkg-shlibdeps (dpkg-dev) and file to find its dependencies
# (scripts/package); scripts/package-check checks it and the desktop files with these tools.
VELMORA_PACKAGING_PACKAGES=(dpkg-dev file)
VELMORA_PACKAGE_CHECK_PACKAGES=(lintian desktop-file-utils appstream)

# The real-sound checks' private sound servers (scripts/sound-server.sh), installed without their
# recommendations (desktop session and GUI packages). jackd2's one question (real-time limits)
# takes its default; never pipewire-alsa, which would take over ALSA's default for the machine.
VELMORA_SOUND_SERVER_PACKAGES=(
    pulseaudio pulseaudio-utils libasound2-plugins
    pipewire pipewire-bin wireplumber pipewire-pulse dbus-daemon
    jackd2
)

# Installs the packages that are missing; does nothing (and needs no network) when all are there.
# A first argument --no-install-recommends is passed on to apt-get.
velmora_ensure_packages() {
    local missing=() options=()
    local pkg
    [ "${1:-}" = --no-install-recommends ] && options+=("$1") && shift
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}" </dev/null
}

# velmora_configure <build-dir> [cmake options...]: configures a new build folder with Ninja, and an
# existing one again when an option asks for a value its cache does not hold (a sanitizer for a
# folder built without one, say); otherwise leaves it alone, so that an unchanged build stays
# quick. Options the caller leaves out keep whatever the cache holds.
velmora_configure() {
    local dir="$1"
    shift
    if [ ! -f "$dir/build.ninja" ] || ! velmora_cache_holds "$dir" "$@"; then
        cmake -S "$VELMORA_ROOT" -B "$dir" -G Ninja "$@"
    fi
}

# velmora_cache_holds <build-dir> [cmake options...]: true when every -DNAME=VALUE (or
# -DNAME:TYPE=VALUE) among the options has that value in the folder's CMakeCache.txt.
velmora_cache_holds() {
    local dir="$1"
    shift
    local cache="$dir/CMakeCache.txt" option name value cached
    [ -f "$cache" ] || return 1
    for option in "$@"; do
        case "$option" in
        -D*=*) ;;
        *) continue ;;
        esac
        name="${option#-D}"
        value="${name#*=}"
        name="${name%%=*}"
        name="${name%%:*}"
        # A cache line is NAME:TYPE=VALUE; the first one for the name counts.
        cached="$(grep -m 1 -E "^${name}:[A-Z_]+=" "$cache")" || return 1
        [ "${cached#*=}" = "$value" ] || return 1
    done
    return 0
}

# velmora_build <build-dir> [cmake options...]: configures (see velmora_configure), then builds
# what changed.
velmora_build() {
    local dir="$1"
    shift
    velmora_configure "$dir" "$@"
    cmake --build "$dir" -- -j"$(nproc)"
}

# velmora_build_target <build-dir> <target> [cmake options...]: like velmora_build, one target only.
velmora_build_target() {
    local dir="$1" target="$2"
    shift 2
    velmora_configure "$dir" "$@"
    cmake --build "$dir" --target "$target" -- -j"$(nproc)"
}

# velmora_junit_tally <junit-file>: prints "PASSED FAILED" for a JUnit file that ctest wrote with
# --output-junit, read from the attributes of its <testsuite>: failed are the failures, passed
# the tests that ran without one (skipped and disabled tests are neither). False when the file
# is missing or holds no tally.
velmora_junit_tally() {
    local file="$1" tests failures skipped disabled
    [ -f "$file" ] || return 1
    tests="$(velmora_junit_count "$file" tests)" || return 1
    failures="$(velmora_junit_count "$file" failures)" || return 1
    skipped="$(velmora_junit_count "$file" skipped)" || skipped=0
    disabled="$(velmora_junit_count "$file" disabled)" || disabled=0
    echo "$((tests - failures - skipped - disabled)) $failures"
}

# velmora_junit_count <junit-file> <attribute>: the number in that attribute of the file's
# <testsuite> element, which comes first; the test cases' output after it is not read.
velmora_junit_count() {
    sed -n '/<testsuite/,/>/p' "$1" | grep -m 1 -oE "\b$2=\"[0-9]+\"" | grep -oE '[0-9]+'
}
