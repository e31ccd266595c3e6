#!/usr/bin/env bash
# A static and a shared build installed into one prefix: each way in gives the
# library it should. find_package and pkg-config give the shared one by default;
# find_package gives the static one when the component static is asked for,
# when VANTREL_SHARED_LIBS is OFF, and when the project's BUILD_SHARED_LIBS is OFF.
# Usage: tests/package/side_by_side.sh STATIC_BUILD SHARED_BUILD
set -euo pipefail
static_build=${1:?usage: $0 STATIC_BUILD SHARED_BUILD} shared_build=${2:?usage: $0 STATIC_BUILD SHARED_BUILD}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for build in "$static_build" "$shared_build"; do
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
done
consume() { "$here/consume.sh" "$1" g++ --prefix "$scratch/prefix" --expect "$2" "${@:3}"; }
consume find-package shared
consume pkg-config shared
consume find-package static --cmake-arg -DVANTREL_COMPONENTS=static
consume find-package shared --cmake-arg -DVANTREL_COMPONENTS=shared
consume find-package static --cmake-arg -DVANTREL_SHARED_LIBS=OFF
consume find-package static --cmake-arg -DBUILD_SHARED_LIBS=OFF
echo "side by side: each way in found the library it asked for"
