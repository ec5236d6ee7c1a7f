#!/bin/sh
# Installs the built library into a scratch prefix, then builds a consumer of
# it twice: with pkg-config and with CMake's find_package.
set -eu
build=$1
example=$2
major=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n 1)

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists quarn
cc -std=c99 -o "$tmp/by_pkgconfig" "$example" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quarn)
LD_LIBRARY_PATH="$libdir" "$tmp/by_pkgconfig" >/dev/null

mkdir "$tmp/consumer"
cp "$example" "$tmp/consumer/main.c"
cat > "$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(quarn ${major} REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE quarn::quarn)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" \
      -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/consumer/build/consumer" >/dev/null
echo "installed library consumed through pkg-config and find_package"
