#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# --test adds clang with its sanitizer and libFuzzer runtimes, which `make test`
# needs for the fuzz targets, clang-format, GNU parallel (for the job-runner test)
# and what --web adds.
# --format adds clang-format only.
# --web adds emscripten for the browser build, Chromium, Firefox ESR and GoogleTest's
# sources for its tests, and node with npm when there is none. Firefox comes without
# its recommended packages (they would bring a media library this project keeps out).
# --gst adds GStreamer's development files and tools for the dmdldec plugin and its
# tests, and Python's venv, setuptools and NumPy for the dmdl package; --test adds it too.
# Only GStreamer's base and good plugins: the others carry decoders of other module formats.
# --sound adds a sound server for the real-time tests (scripts/sound_server.sh): PipeWire
# with its PulseAudio server, without what they recommend; --test adds it too. (Debian's
# pulseaudio itself needs libasound2-plugins, and with it ffmpeg's codec library.)
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libsdl2-dev libsoxr-dev libflac-dev libsndfile1-dev libpulse-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
bare=()
case "${1:-}" in
  --test) packages+=(clang libclang-rt-14-dev clang-format parallel) ;;
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  --format) packages+=(clang-format) ;;
esac
case "${1:-}" in
  --test | --gst)
    packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
               gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
               python3-gst-1.0 python3-numpy python3-venv python3-setuptools)
    ;;
esac
case "${1:-}" in
  --test | --web)
    packages+=(emscripten chromium googletest)
    bare+=(firefox-esr)
    # A node from elsewhere (with its own npm) is used as it is.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    ;;
esac
case "${1:-}" in
  --test | --sound) bare+=(pipewire pipewire-pulse wireplumber pulseaudio-utils dbus) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
missingBare=()
for p in "${bare[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missingBare+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missingBare[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Some packages are missing. Run:"
  [ ${#missing[@]} -eq 0 ] || echo "  sudo apt-get install -y ${missing[*]}"
  [ ${#missingBare[@]} -eq 0 ] || echo "  sudo apt-get install -y --no-install-recommends ${missingBare[*]}"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#missing[@]} -eq 0 ] || apt-get install -y -qq "${missing[@]}"
[ ${#missingBare[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missingBare[@]}"
