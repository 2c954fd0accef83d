#!/usr/bin/env bash
# A private sound server for tests and measurements: PipeWire speaking PulseAudio's
# protocol, with a null sink as the default device (record it from its monitor).
#   scripts/sound_server.sh start DIR   starts one with its sockets in DIR
#   scripts/sound_server.sh stop DIR    stops the one started in DIR
# Clients reach it with PULSE_SERVER=unix:DIR/pulse/native.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
case "$cmd" in
  start)
    for p in dbus-daemon pipewire wireplumber pipewire-pulse pactl; do
      command -v "$p" >/dev/null || { echo "$p is not installed (scripts/setup.sh --sound)" >&2; exit 1; }
    done
    mkdir -p -m 700 "$dir"
    export XDG_RUNTIME_DIR="$dir"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
    echo $! >"$dir/dbus.pid"
    for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.05; done
    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.05; done
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >"$dir/pipewire-pulse.pid"
    export PULSE_SERVER="unix:$dir/pulse/native"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl load-module module-null-sink sink_name=null >/dev/null
    for _ in $(seq 100); do
      pactl set-default-sink null 2>/dev/null && pactl info | grep -q 'Default Sink: null$' && exit 0
      sleep 0.05
    done
    echo "the sound server did not start (see $dir/*.log)" >&2
    exit 1
    ;;
  stop)
    for p in pipewire-pulse wireplumber pipewire dbus; do
      [ -f "$dir/$p.pid" ] && kill "$(cat "$dir/$p.pid")" 2>/dev/null || true
      rm -f "$dir/$p.pid"
    done
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
