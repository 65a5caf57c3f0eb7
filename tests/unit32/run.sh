#!/bin/sh
# run.sh SOURCE_DIR BUILD_DIR: builds the readers' tests as 32-bit code (CMakeLists.txt here) and
# runs them. Where the compiler cannot make 32-bit programs with the sanitizers (no g++-multilib),
# the test fails as root or with CI=true, where it is meant to run, and is skipped (77) elsewhere.
set -eu
source_dir=$1
build_dir=$2
gtest=/usr/src/googletest
probe=$build_dir/probe
mkdir -p "$build_dir"
printf 'int main() { return 0; }\n' >"$probe.cpp"
if ! g++ -m32 -fsanitize=address,undefined "$probe.cpp" -o "$probe" 2>"$probe.log" || ! "$probe" || [ ! -d "$gtest" ]; then
    echo "cannot build 32-bit tests here: g++ -m32 with the sanitizers and $gtest are needed"
    echo "(apt-get install g++-multilib libgtest-dev; scripts/build-packages.txt lists them)"
    cat "$probe.log"
    if [ "$(id -u)" = 0 ] || [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
fi
cmake -S "$source_dir/tests/unit32" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-m32 \
      -DGTEST_SOURCE_DIR="$gtest" >"$build_dir/configure.log" || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" --target readers_test32 -j2 >"$build_dir/build.log" 2>&1 || { tail -50 "$build_dir/build.log"; exit 1; }
# The readers see 32-bit sizes, as in updater.exe.
[ "$(od -An -tx1 -j4 -N1 "$build_dir/readers_test32" | tr -d ' ')" = 01 ] || { echo "readers_test32 is not 32-bit code"; exit 1; }
exec "$build_dir/readers_test32"
