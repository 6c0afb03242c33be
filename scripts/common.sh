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

# velmora_build <build-dir> [cmake options...]: configures once, then builds what changed.
velmora_build() {
    local dir="$1"
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$VELMORA_ROOT" -B "$dir" -G Ninja "$@"
    fi
    cmake --build "$dir" -- -j"$(nproc)"
}

# velmora_build_target <build-dir> <target> [cmake options...]: like velmora_build, one target only.
velmora_build_target() {
    local dir="$1" target="$2"
    shift 2
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$VELMORA_ROOT" -B "$dir" -G Ninja "$@"
    fi
    cmake --build "$dir" --target "$target" -- -j"$(nproc)"
}
