#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a
# consumer program against it, through the CMake package or pkg-config.
# Usage: consume.sh cmake|pkg-config BUILD_DIR CXX "CXX_FLAGS" "LINK_FLAGS"
set -euo pipefail
mode=$1 build=$2 cxx=$3 cxxflags=$4 linkflags=$5
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
case $mode in
  cmake)
    cmake -S "$here/consumer" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
          -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
          -DCMAKE_EXE_LINKER_FLAGS="$linkflags" >/dev/null
    cmake --build "$scratch/build" >/dev/null
    "$scratch/build/consumer"
    ;;
  pkg-config)
    export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
    # shellcheck disable=SC2046,SC2086
    "$cxx" -std=c++17 $cxxflags "$here/consumer/main.cpp" -o "$scratch/consumer" \
           $(pkg-config --cflags --libs vantrel) $linkflags
    "$scratch/consumer"
    ;;
esac
