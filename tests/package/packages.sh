#!/usr/bin/env bash
# The packages of a build: makes the .tar.gz and the Debian .deb (cpack), lists
# what they hold and what the .deb depends on, checks that both hold the
# headers, library, CMake and pkg-config files, README and copyright file, and
# builds the consumer program against the unpacked .deb through find_package
# and pkg-config with each compiler at hand.
# Usage: tests/package/packages.sh BUILD_DIR   (a static build, such as build/default)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
deb=$(find "$build/packages" -maxdepth 1 -name '*.deb')
tarball=$(find "$build/packages" -maxdepth 1 -name '*.tar.gz')

echo "== $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends Suggests Section
dpkg-deb --contents "$deb" | tee "$scratch/deb.list"
echo "== $(basename "$tarball")"
tar -tzvf "$tarball" | tee "$scratch/tarball.list"

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
missing=0
for file in include/vantrel/vantrel.h include/vantrel/export.h "$libdir/libvantrel.a" \
            "$libdir/cmake/Vantrel/VantrelConfig.cmake" "$libdir/cmake/Vantrel/VantrelTargets-static.cmake" \
            "$libdir/pkgconfig/vantrel.pc" share/doc/libvantrel-dev/README.md \
            share/doc/libvantrel-dev/copyright; do
  for list in deb tarball; do
    grep -q "/$file\$" "$scratch/$list.list" || { echo "$list: $file missing"; missing=1; }
  done
done
((missing == 0))

dpkg-deb -x "$deb" "$scratch/root"
for cxx in g++ clang++; do
  command -v "$cxx" >/dev/null || continue
  for route in find-package pkg-config; do
    "$here/consume.sh" "$route" "$cxx" --prefix "$scratch/root/usr" --expect static
  done
done
echo "packages: both complete; the unpacked .deb serves find_package and pkg-config"
