#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small outside
# program against it with pkg-config and with find_package.
#   run.sh BUILD_DIR SOURCE_DIR CFLAGS
set -euo pipefail
build=$1 source=$2 cflags=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
demo=$source/demo/kobalund.mdl
want="$(sed -n 's/^project(dmdlplay VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt") Kobalund 62.77 44100"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig
# shellcheck disable=SC2046,SC2086
cc -std=c99 $cflags "$source/tests/lib/consumer/main.c" -o "$prefix/by_pkgconfig" $(pkg-config --cflags --libs dmdl) \
  -Wl,-rpath,"$(pkg-config --variable=libdir dmdl)"
got=$("$prefix/by_pkgconfig" "$demo")
[ "$got" = "$want" ] || { echo "pkg-config: '$got', want '$want'"; exit 1; }

cmake -S "$source/tests/lib/consumer" -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
for program in consumer_shared consumer_static; do
  got=$("$prefix/consumer/$program" "$demo")
  [ "$got" = "$want" ] || { echo "find_package, $program: '$got', want '$want'"; exit 1; }
done
echo "pkg-config and find_package: $want"
