#!/usr/bin/env bash
# Style and static checks: every C++ source in the project's clang-format style,
# and the library clean under the project's clang-tidy checks.
# Usage: tests/lint.sh BUILD_DIR   (a configured build with compile_commands.json)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
clang-tidy --quiet -p "$build" lib/*.cpp
echo "lint: format and tidy clean"
