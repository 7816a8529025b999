#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer (CI does), with clang, which
# builds the instrumented tree in about half the time g++ takes.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
build_dir=build
compilers=()
if [ "${1:-}" = "--sanitize" ]; then
    sanitize=ON
    build_dir=build-sanitize
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi

./scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHM_SANITIZE="$sanitize" "${compilers[@]}"
cmake --build "$build_dir"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Many tests spend part of their time waiting on the programs they start: a quarter more tests than
# processors keeps the processors busy.
ctest --test-dir "$build_dir" --output-on-failure -j "$(( $(nproc) * 5 / 4 ))" --timeout 300
