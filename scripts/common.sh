# Shared by scripts/run and scripts/test: the Debian packages Velmora needs and the build.
# Sourced, not run.

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build and test tools, the GUI toolkit, the audio back-end, and a virtual display for machines
# without one (xvfb-run).
VELMORA_PACKAGES=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev
    portaudio19-dev
    xvfb xauth
)

# Only scripts/test needs these: the fuzzer's compiler and runtime, and the PulseAudio server
# and tools of the real-sound checks.
VELMORA_TEST_PACKAGES=(
    clang libclang-rt-14-dev
    pulseaudio pulseaudio-utils libasound2-plugins
)

# The Debian package: CPack needs dpkg-shlibdeps (dpkg-dev) and file to find its dependencies
# (scripts/package); scripts/package-check checks it and the desktop files with these tools.
VELMORA_PACKAGING_PACKAGES=(dpkg-dev file)
VELMORA_PACKAGE_CHECK_PACKAGES=(lintian desktop-file-utils appstream)

# Installs the packages that are missing; does nothing (and needs no network) when all are there.
velmora_ensure_packages() {
    local missing=()
    local pkg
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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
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
