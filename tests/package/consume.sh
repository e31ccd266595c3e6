#!/usr/bin/env bash
# Builds and runs the consumer program (consumer/) against Vantrel the way
# another project takes it in, with the given compiler and no language
# standard of its own:
#   find-package   find_package(Vantrel) in an installed tree
#   pkg-config     the compiler driven by `pkg-config vantrel`
#   subdirectory   add_subdirectory of the source tree
#   fetchcontent   FetchContent of the source tree (nothing is downloaded)
# The installed tree is --build installed into a scratch prefix, or --prefix as
# it is (an unpacked package, builds installed side by side). The program must
# end up with the --expect kind of library; the source routes build that kind.
#
# Usage: consume.sh ROUTE CXX --expect static|shared [--build DIR] [--prefix DIR]
#                   [--flags FLAGS] [--link-flags FLAGS] [--cmake-arg ARG]...
set -euo pipefail
route=$1 cxx=$2
shift 2
build='' prefix='' flags='' link_flags='' expect='' cmake_args=()
while (($#)); do
  case $1 in
    --build) build=$2 ;;
    --prefix) prefix=$2 ;;
    --flags) flags=$2 ;;
    --link-flags) link_flags=$2 ;;
    --expect) expect=$2 ;;
    --cmake-arg) cmake_args+=("$2") ;;
    *) echo "consume.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

[[ $expect == static || $expect == shared ]] || { echo "consume.sh: --expect static|shared" >&2; exit 2; }
if [[ -z $prefix && $route != subdirectory && $route != fetchcontent ]]; then
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi

consumer=$scratch/build/consumer
case $route in
  find-package|subdirectory|fetchcontent)
    # From source, the consumer builds the kind expected; an installed tree
    # offers what it holds.
    if [[ $route != find-package ]]; then
      cmake_args+=(-DBUILD_SHARED_LIBS=$([[ $expect == shared ]] && echo ON || echo OFF))
    fi
    cmake -S "$here/consumer" -B "$scratch/build" -DVANTREL_ROUTE="$route" \
          -DVANTREL_SOURCE_DIR="$source_dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
          -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
          "${cmake_args[@]}" >"$scratch/configure.log" || { cat "$scratch/configure.log"; exit 1; }
    grep 'Vantrel from' "$scratch/configure.log" || true
    cmake --build "$scratch/build" -j2 >"$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
    ;;
  pkg-config)
    # Only the tree under test: no .pc file of the system's.
    PKG_CONFIG_LIBDIR=$(dirname "$(find "$prefix" -name vantrel.pc -print -quit)")
    export PKG_CONFIG_LIBDIR
    mkdir -p "$scratch/build"
    # shellcheck disable=SC2046,SC2086
    "$cxx" $flags "$here/consumer/main.cpp" -o "$consumer" \
           $(pkg-config --cflags --libs vantrel) $link_flags
    export LD_LIBRARY_PATH=$(pkg-config --variable=libdir vantrel)
    ;;
  *) echo "consume.sh: unknown route $route" >&2; exit 2 ;;
esac

# The kind of library the program was linked with.
linked=static
readelf -d "$consumer" | grep -q 'NEEDED.*libvantrel\.so' && linked=shared
echo "$route with $cxx: $linked library"
[[ $linked == "$expect" ]] || { echo "expected the $expect library"; exit 1; }
"$consumer"
