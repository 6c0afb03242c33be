#!/usr/bin/env bash
# Starts or stops a private sound server with a null output, so the real-sound checks play through
# PortAudio without a sound card and record what was played.
#
#   eval "$(scripts/sound-server.sh start pulse|pipewire|pipewire-alsa|jack [DIR])"  # prints the environment
#   ... run the tests ...
#   scripts/sound-server.sh stop "$VELMORA_SERVER_DIR"
#   scripts/sound-server.sh kill "$VELMORA_SERVER_DIR" [SIGNAL]       # signals the server processes
#
# pulse:    PulseAudio with the null sink "velnull" (norewinds=1: an idle null sink renders up to 2 s
#           ahead and rewinds only a few ms when a stream arrives, so new streams would stall).
# pipewire: pipewire, wireplumber and pipewire-pulse on a private session bus, with the null sink
#           "velnull" made through the pulse protocol.
# pipewire-alsa: the same server, reached through PipeWire's own ALSA plugin (see below).
# jack:     jackd with the dummy driver at 48000 Hz, under a server name of its own.
# Clients reach pulse and pipewire through PULSE_SERVER: ALSA's "default" becomes the pulse plugin
# (/etc/alsa/conf.d/99-pulse.conf) while a server answers there. JACK clients find the server
# through JACK_DEFAULT_SERVER.
#
# Every server runs in a fresh 0700 folder used as its XDG_RUNTIME_DIR and HOME and touches no
# other setup; start with DIR starts the same kind again in that folder (same sockets), after a
# kill. The folder lists the PIDs this script started (pids); stop and kill signal only those.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

wait_for() { # wait_for <tries of 0.1 s> <command...>
    local n="$1"
    shift
    local i
    for i in $(seq 1 "$n"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

start_pulse() {
    local dir="$1"
    # -n: no default script; the two modules are all it needs. The server never exits by itself.
    XDG_RUNTIME_DIR="$dir" HOME="$dir" pulseaudio -D --system=false --exit-idle-time=-1 --disallow-exit -n \
        --load="module-null-sink sink_name=velnull norewinds=1" --load="module-native-protocol-unix" \
        --log-target=file:"$dir/server.log" >/dev/null 2>&1 || true
    wait_for 50 test -s "$dir/pulse/pid" || { echo "sound-server: pulseaudio did not start; see $dir/server.log" >&2; return 1; }
    cat "$dir/pulse/pid" >>"$dir/pids"
    echo "export PULSE_SERVER=unix:$dir/pulse/native"
}

start_pipewire() {
    local dir="$1"
    local env=(env XDG_RUNTIME_DIR="$dir" HOME="$dir" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
        PIPEWIRE_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" DISPLAY= WAYLAND_DISPLAY=)
    if [ ! -S "$dir/bus" ] || ! kill -0 "$(cat "$dir/dbus.pid" 2>/dev/null || echo 0)" 2>/dev/null; then
        rm -f "$dir/bus"
        "${env[@]}" dbus-daemon --session --fork --address="unix:path=$dir/bus" --print-pid >"$dir/dbus.pid"
    fi
    local prog
    for prog in pipewire wireplumber pipewire-pulse; do
        "${env[@]}" setsid "$prog" >>"$dir/server.log" 2>&1 </dev/null &
        echo "$!" >>"$dir/pids"
        [ "$prog" = pipewire ] && wait_for 50 test -S "$dir/pipewire-0"
    done
    local pulse="unix:$dir/pulse/native"
    wait_for 100 env PULSE_SERVER="$pulse" pactl info || { echo "sound-server: pipewire-pulse does not answer; see $dir/server.log" >&2; return 1; }
    # The session manager may still be setting up: retry until the sink is there and is the
    # default. Setting the default fails ("Not supported") until wireplumber has made the
    # metadata that holds it, which took a while for a server started right after one was killed.
    local i
    for i in $(seq 1 150); do
        if PULSE_SERVER="$pulse" pactl list short sinks 2>/dev/null | grep -q velnull; then
            PULSE_SERVER="$pulse" pactl set-default-sink velnull 2>/dev/null && break
        else
            PULSE_SERVER="$pulse" pactl load-module module-null-sink sink_name=velnull >/dev/null 2>&1 || true
        fi
        sleep 0.1
    done
    PULSE_SERVER="$pulse" pactl set-default-sink velnull
    echo "export PULSE_SERVER=$pulse"
}

# The PipeWire ALSA plugin, from Debian's pipewire-alsa package unpacked into a cache folder: the
# package itself would make it ALSA's default for the whole machine.
pipewire_alsa_plugin() {
    local lib=/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so
    local cache="${VELMORA_SOUND_CACHE:-/tmp/velmora-sound-cache}"
    [ -f "$lib" ] && { echo "$lib"; return 0; }
    if [ ! -f "$cache/root${lib}" ]; then
        mkdir -p "$cache"
        local version
        version="$(dpkg-query -W -f='${Version}' pipewire-bin)"
        (cd "$cache" && apt-get download "pipewire-alsa=$version" >/dev/null 2>&1 &&
            dpkg-deb -x pipewire-alsa_*.deb root) || return 1
    fi
    echo "$cache/root${lib}"
}

# PipeWire reached through its own ALSA plugin: ALSA's default device is the plugin (a private
# .asoundrc), and PULSE_SERVER points nowhere so that ALSA's pulse hook stays out of the way.
start_pipewire_alsa() {
    local dir="$1" plugin
    plugin="$(pipewire_alsa_plugin)" || { echo "sound-server: no PipeWire ALSA plugin (apt-get download pipewire-alsa failed)" >&2; return 1; }
    start_pipewire "$dir" | sed 's/^export PULSE_SERVER=/export VELMORA_RECORD_PULSE_SERVER=/' || return 1
    cat >"$dir/.asoundrc" <<ASOUND
pcm_type.pipewire { lib "$plugin" }
pcm.!default { type pipewire }
ASOUND
    echo "export PULSE_SERVER=unix:$dir/no-pulse-here"
    echo "export XDG_RUNTIME_DIR=$dir"
    echo "export PIPEWIRE_RUNTIME_DIR=$dir"
    echo "export HOME=$dir"
}

start_jack() {
    local dir="$1"
    local name
    name="velmora-$(basename "$dir")"
    # --no-realtime: CI gives no real-time priority; the dummy driver keeps its own clock.
    env XDG_RUNTIME_DIR="$dir" HOME="$dir" JACK_NO_AUDIO_RESERVATION=1 setsid jackd --no-realtime -n "$name" \
        -d dummy -r 48000 -p 1024 >>"$dir/server.log" 2>&1 </dev/null &
    echo "$!" >>"$dir/pids"
    JACK_DEFAULT_SERVER="$name" wait_for 100 jack_lsp || { echo "sound-server: jackd did not start; see $dir/server.log" >&2; return 1; }
    # ALSA's default device plays into JACK through the jack plugin, to the recorder's port
    # (scripts/realsound-test starts jack_rec (client "jackrec") before anything plays).
    cat >"$dir/.asoundrc" <<'ASOUND'
pcm.!default {
    type jack
    playback_ports { 0 "jackrec:input1" 1 "jackrec:input2" }
}
ASOUND
    echo "export JACK_DEFAULT_SERVER=$name"
    echo "export JACK_NO_START_SERVER=1"
    echo "export HOME=$dir" # ALSA reads the .asoundrc above from there
}

ours() {
    case "$1" in
    /tmp/velmora-sound.*) [ -d "$1" ] ;;
    *) return 1 ;;
    esac
}

start() {
    local kind="$1" dir="${2:-}"
    if [ -z "$dir" ]; then
        dir="$(mktemp -d /tmp/velmora-sound.XXXXXX)"
        chmod 0700 "$dir"
    elif ! ours "$dir"; then
        echo "sound-server: $dir is not one of ours" >&2
        return 1
    fi
    echo "$kind" >"$dir/kind"
    : >"$dir/pids" # the server processes of this start (a restart follows a kill)
    case "$kind" in
    pulse) start_pulse "$dir" ;;
    pipewire) start_pipewire "$dir" ;;
    pipewire-alsa) start_pipewire_alsa "$dir" ;;
    jack) start_jack "$dir" ;;
    *)
        echo "sound-server: unknown kind $kind (pulse, pipewire, pipewire-alsa, jack)" >&2
        return 2
        ;;
    esac || { stop "$dir"; return 1; }
    echo "export VELMORA_SERVER_DIR=$dir"
    echo "export VELMORA_SERVER_KIND=$kind"
}

signal_ours() { # signal_ours <dir> <signal> <pid list file>
    local pid
    [ -f "$3" ] || return 0
    for pid in $(cat "$3"); do
        kill -0 "$pid" 2>/dev/null && kill "-$2" "$pid" 2>/dev/null || true
    done
}

stop() {
    local dir="${1:-}"
    ours "$dir" || { echo "sound-server: give the folder printed by start (VELMORA_SERVER_DIR)" >&2; return 1; }
    signal_ours "$dir" CONT "$dir/pids"
    signal_ours "$dir" TERM "$dir/pids"
    signal_ours "$dir" TERM "$dir/dbus.pid"
    local pid i
    for pid in $(cat "$dir/pids" "$dir/dbus.pid" 2>/dev/null); do
        for i in $(seq 1 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}

case "${1:-}" in
start) start "${2:-}" "${3:-}" ;;
stop) stop "${2:-}" ;;
kill)
    ours "${2:-}" || { echo "sound-server: not one of ours: ${2:-}" >&2; exit 1; }
    signal_ours "$2" "${3:-KILL}" "$2/pids"
    ;;
*)
    echo "usage: $0 start pulse|pipewire|pipewire-alsa|jack [DIR] | stop DIR | kill DIR [SIGNAL]" >&2
    exit 2
    ;;
esac
