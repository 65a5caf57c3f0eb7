#!/usr/bin/env bash
# Runs every test: the installer's logic on this machine against a fake of the
# platform; the 32-bit build's checks on updater.exe, its library, the builds
# integrators make against it and the end-to-end suite; then the same library
# built for 64-bit programs, with its own integrators' builds and round trips.
set -euo pipefail
cd "$(dirname "$0")"

scripts/require-packages.sh $(cat scripts/build-packages.txt)
cmake --workflow --preset host
cmake --workflow --preset win32
ctest --preset win32
cmake --workflow --preset win64
