#!/usr/bin/env bash
# Builds the small main program in app/ as an integrator would, against this
# project either installed into a prefix (find_package) or as a subdirectory
# of its build (add_subdirectory), installs it, and checks what came out: the
# program of the wanted architecture, with a 32-bit x86 updater.exe beside it
# in its build folder and in its installation, its key list and probation built in, and
# nothing else installed.
# Installed: the prefix holds the package as laid out, and a build of the other
# architecture is told the package does not fit. Package: the same, from a
# package this script first builds from the source tree with GENERATOR itself
# (BUILD_DIR unused). As a subdirectory: none of this project's tests or test
# programs were configured. Multi-config generators build the Release configuration, but around the source
# tree the generator's default one, as `cmake --build` without --config does (Debug).
# Usage: check_consumer.sh installed|package|subdirectory i386|x86-64 SOURCE_DIR BUILD_DIR TOOLCHAIN OTHER_TOOLCHAIN
#        GENERATOR
set -euo pipefail
mode=$1 arch=$2 source=$3 build=$4 toolchain=$5 other_toolchain=$6 generator=$7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
run() {  # LOG COMMAND...: runs COMMAND, its output to LOG, shown when it fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { echo "FAIL: $* exited $?:"; tail -n 40 "$log"; exit 1; }
}

# The machine a PE image is built for (i386, x86-64), read from its headers.
machine() {
  [ -f "$1" ] || { echo "missing"; return; }
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  if [ "$(head -c 2 "$1")" != MZ ] || [ "$(od -An -tx1 -j"$pe" -N4 "$1" | tr -d ' ')" != 50450000 ]; then
    echo "not a PE image"; return
  fi
  case $(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ') in
    014c) echo i386 ;;
    8664) echo x86-64 ;;
    *) echo "another machine" ;;
  esac
}
expect_machine() {  # WHAT FILE WANTED
  local got
  got=$(machine "$2")
  if [ "$got" = "$3" ]; then echo "ok: $1 is $3"; else fail "$1 ($2) is $got, wanted $3"; fi
}
expect_files() {  # WHAT FOLDER WANTED...: the folder holds exactly these files (relative paths)
  local what=$1 folder=$2; shift 2
  local got wanted
  got=$(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd ' ')
  wanted=$(printf '%s\n' "$@" | LC_ALL=C sort | paste -sd ' ')
  if [ "$got" = "$wanted" ]; then echo "ok: $what holds $got"; else fail "$what holds '$got', wanted '$wanted'"; fi
}

config=Release
build_config=(--config $config)
case $generator in
  "Ninja Multi-Config" | "Visual Studio"*)
    if [ "$mode" = subdirectory ]; then config=Debug build_config=(); fi
    out="$scratch/build/$config" configure=(cmake) ;;
  *) out="$scratch/build" configure=(cmake -DCMAKE_BUILD_TYPE=$config) ;;
esac
configure+=(-G "$generator" -S "$source/tests/consumer/app" -B "$scratch/build")
if [ "$mode" = package ]; then
  # The package as an integrator builds it with this generator: its updater.exe, for x86-64 an external build.
  build="$scratch/package-build"
  package_configure=(cmake -G "$generator" -S "$source" -B "$build" --toolchain "$toolchain")
  [ "$out" = "$scratch/build" ] && package_configure+=(-DCMAKE_BUILD_TYPE=$config)
  run "$scratch/package-configure.log" "${package_configure[@]}"
  updater_target=tarvex_updater
  [ "$arch" = x86-64 ] && updater_target=tarvex_updater_x86
  run "$scratch/package-build.log" cmake --build "$build" --config $config --parallel 2 \
    --target tarvex_update $updater_target
fi
case $mode in
  installed | package)
    install_package=(cmake --install "$build" --prefix "$scratch/package")
    [ "$mode" = package ] && install_package+=(--config $config)  # the outer build's own configuration otherwise
    run "$scratch/package-install.log" "${install_package[@]}"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
    [ "$mode" = package ] && build_type=$(tr '[:upper:]' '[:lower:]' <<<"$config")
    package=lib/cmake/TarvexUpdate/TarvexUpdate
    expect_files "the package's prefix" "$scratch/package" bin/updater.exe include/tarvex_update.h \
      lib/libtarvex_update.a "${package}Config.cmake" "${package}ConfigVersion.cmake" "${package}Ship.cmake" \
      "${package}Keys.cmake" "${package}Probation.cmake" \
      "${package}Targets.cmake" "${package}Targets-${build_type:-noconfig}.cmake"
    expect_machine "the package's updater.exe" "$scratch/package/bin/updater.exe" i386
    configure+=(-DCMAKE_PREFIX_PATH="$scratch/package")
    # The same package seen from a build for the other architecture: refused by its version file.
    if cmake -G "$generator" -S "$source/tests/consumer/app" -B "$scratch/other" --toolchain "$other_toolchain" \
         -DCMAKE_PREFIX_PATH="$scratch/package" >"$scratch/other.log" 2>&1; then
      fail "a build for the other architecture took the $arch package"
    elif grep -Eq "TarvexUpdateConfig.cmake, version: [0-9.]+ \((32|64)bit\)" "$scratch/other.log"; then
      echo "ok: a build for the other architecture is told the $arch package does not fit"
    else
      fail "a build for the other architecture failed, but not for the package's architecture:"
      tail -n 20 "$scratch/other.log"
    fi
    ;;
  subdirectory)
    configure+=(-DTARVEX_UPDATE_SOURCE_DIR="$source")
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

run "$scratch/configure.log" "${configure[@]}" --toolchain "$toolchain"
run "$scratch/build.log" cmake --build "$scratch/build" "${build_config[@]}" --parallel 2
expect_machine "the program" "$out/app.exe" "$arch"
# tarvex_update_keys put the list into the program as it is written (the updater reads the resource).
if python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read().find(open(sys.argv[1], "rb").read()) < 0)' \
     "$source/tests/consumer/app/update-keys.txt" "$out/app.exe"; then
  echo "ok: the program carries its key list"
else
  fail "the program does not carry tests/consumer/app/update-keys.txt"
fi
# tarvex_update_probation gave the program the RCDATA resource TARVEX_UPDATE_PROBATION holding the digits alone.
if python3 - "$out/app.exe" <<'PY'
import struct, sys
image = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
optional = pe + 24
directories = optional + (96 if struct.unpack_from("<H", image, optional)[0] == 0x10B else 112)
root = struct.unpack_from("<I", image, directories + 2 * 8)[0]
def offset(rva):
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8)
        if address <= rva < address + max(size, 1):
            return rva - address + raw
    sys.exit("rva outside the sections")
base = offset(root)
def entries(at):
    named, ids = struct.unpack_from("<HH", image, base + at + 12)
    for i in range(named + ids):
        yield struct.unpack_from("<II", image, base + at + 16 + 8 * i)
def name_of(field):
    if not field & 0x80000000:
        return field
    length = struct.unpack_from("<H", image, base + (field & 0x7FFFFFFF))[0]
    start = base + (field & 0x7FFFFFFF) + 2
    return image[start:start + 2 * length].decode("utf-16-le")
for kind, types in entries(0):
    if name_of(kind) != 10:  # RT_RCDATA
        continue
    for name, languages in entries(types & 0x7FFFFFFF):
        if name_of(name) != "TARVEX_UPDATE_PROBATION":
            continue
        for _, data in entries(languages & 0x7FFFFFFF):
            rva, size = struct.unpack_from("<II", image, base + data)
            sys.exit(0 if image[offset(rva):offset(rva) + size] == b"45" else "holds %r" % image[offset(rva):offset(rva) + size])
sys.exit("no RCDATA TARVEX_UPDATE_PROBATION")
PY
then
  echo "ok: the program carries its probation resource, 45 seconds"
else
  fail "the program does not carry TARVEX_UPDATE_PROBATION holding \"45\""
fi
expect_machine "updater.exe beside the program in its build folder" "$out/updater.exe" i386
run "$scratch/install.log" cmake --install "$scratch/build" --config $config --prefix "$scratch/installed"
expect_files "the program's installation" "$scratch/installed" bin/app.exe bin/updater.exe
expect_machine "updater.exe beside the installed program" "$scratch/installed/bin/updater.exe" i386

if [ "$mode" = subdirectory ]; then
  tests=$(cd "$scratch/build" && ctest -N | sed -n 's/^Total Tests: //p')
  if [ "$tests" = 0 ]; then echo "ok: no tests registered"; else fail "the program's build has '$tests' tests, wanted 0"; fi
  configured=$(cd "$scratch/build" && find . -path ./tarvex-update/tests -o -path ./tarvex-update/bench \
                 -o -name e2e-helpers | paste -sd ' ')
  if [ -z "$configured" ]; then echo "ok: no tests or benchmark configured"; else fail "configured: $configured"; fi
fi
exit $failed
