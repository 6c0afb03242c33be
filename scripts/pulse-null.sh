#!/usr/bin/env bash
# Starts or stops a private PulseAudio server whose only sink is a null sink ("velnull"), so the
# real-sound tests play through PortAudio without a sound card and record what was played from
# velnull.monitor.
#
#   eval "$(scripts/pulse-null.sh start)"    # prints the environment to use, nothing else on stdout
#   ... run the tests ...
#   scripts/pulse-null.sh stop "$VELMORA_PULSE_DIR"
#
# The server runs as the calling user (root here) in a fresh 0700 folder used as its
# XDG_RUNTIME_DIR and HOME, so it touches no other PulseAudio setup. Clients find it through
# PULSE_SERVER. How PortAudio reaches it: PortAudio's ALSA back-end opens ALSA's "default" PCM;
# with a server reachable (PULSE_SERVER), the hook in /etc/alsa/conf.d/99-pulse.conf (package
# pulseaudio) makes "default" the pulse plugin of libasound2-plugins. No ~/.asoundrc is needed;
# the plugin's own "pulse" PCM is listed as a second device.
set -euo pipefail

packages=(pulseaudio pulseaudio-utils libasound2-plugins)

ensure_packages() {
    local missing=() pkg
    for pkg in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "pulse-null: installing ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

start() {
    ensure_packages
    local dir
    dir="$(mktemp -d /tmp/velmora-pulse.XXXXXX)"
    chmod 0700 "$dir"
    # -n: no default script; the two modules are all it needs. The server never exits by itself.
    if ! XDG_RUNTIME_DIR="$dir" HOME="$dir" pulseaudio -D --system=false --exit-idle-time=-1 --disallow-exit -n \
        --load="module-null-sink sink_name=velnull" --load="module-native-protocol-unix" \
        --log-target=file:"$dir/server.log" >&2 2>/dev/null; then
        echo "pulse-null: pulseaudio did not start; see $dir/server.log" >&2
        exit 1
    fi
    local i
    for i in $(seq 1 50); do
        [ -S "$dir/pulse/native" ] && [ -s "$dir/pulse/pid" ] && break
        sleep 0.1
    done
    if ! PULSE_SERVER="unix:$dir/pulse/native" pactl info >/dev/null 2>&1; then
        echo "pulse-null: the server in $dir does not answer" >&2
        exit 1
    fi
    echo "export PULSE_SERVER=unix:$dir/pulse/native"
    echo "export VELMORA_PULSE_DIR=$dir"
}

stop() {
    local dir="${1:-${VELMORA_PULSE_DIR:-}}"
    if [ -z "$dir" ] || [ ! -d "$dir" ]; then
        echo "pulse-null: give the folder printed by start (VELMORA_PULSE_DIR)" >&2
        exit 1
    fi
    case "$dir" in
    /tmp/velmora-pulse.*) ;;
    *)
        echo "pulse-null: $dir is not one of ours" >&2
        exit 1
        ;;
    esac
    local pid=""
    [ -s "$dir/pulse/pid" ] && pid="$(cat "$dir/pulse/pid")"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        local i
        for i in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
    fi
    rm -rf "$dir"
}

case "${1:-}" in
start) start ;;
stop) stop "${2:-}" ;;
*)
    echo "usage: $0 start | stop <folder>" >&2
    exit 2
    ;;
esac
