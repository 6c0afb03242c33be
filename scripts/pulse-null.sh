#!/usr/bin/env bash
# Starts or stops a private PulseAudio server whose only sink is a null sink ("velnull", with
# norewinds=1), so the real-sound tests play through PortAudio without a sound card and record
# what was played from velnull.monitor. The PulseAudio case of scripts/sound-server.sh, which
# says how the server is kept private.
#
#   eval "$(scripts/pulse-null.sh start)"    # prints the environment to use, nothing else on stdout
#   ... run the tests ...
#   scripts/pulse-null.sh stop "$VELMORA_PULSE_DIR"
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

case "${1:-}" in
start)
    velmora_ensure_packages --no-install-recommends "${VELMORA_SOUND_SERVER_PACKAGES[@]}" >&2
    env="$("$here/sound-server.sh" start pulse)"
    echo "$env"
    sed -n 's/^export VELMORA_SERVER_DIR=/export VELMORA_PULSE_DIR=/p' <<<"$env"
    ;;
stop) "$here/sound-server.sh" stop "${2:-${VELMORA_PULSE_DIR:-}}" ;;
*)
    echo "usage: $0 start | stop <folder>" >&2
    exit 2
    ;;
esac
