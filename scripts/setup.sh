#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# --test adds clang with its sanitizer and libFuzzer runtimes, which `make test`
# needs for the fuzz targets, clang-format, and what --web adds.
# --format adds clang-format only.
# --web adds emscripten for the browser build, Chromium, Firefox ESR and GoogleTest's
# sources for its tests, and node with npm when there is none. Firefox comes without
# its recommended packages (they would bring a media library this project keeps out).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libsdl2-dev libsoxr-dev libsndfile1-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
bare=()
case "${1:-}" in
  --test) packages+=(clang libclang-rt-14-dev clang-format) ;;
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  --format) packages+=(clang-format) ;;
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
