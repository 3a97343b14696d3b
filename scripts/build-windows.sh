#!/usr/bin/env bash
# Cross-builds the Windows executable and its unit tests with mingw-w64.
#
#   scripts/build-windows.sh            build into build/windows
#   PV_WINDOWS_BUILD_DIR=DIR scripts/build-windows.sh
#   PV_WINDOWS_DEPS=DIR      take (or build) RE2 and GoogleTest in DIR
#   PV_WINDOWS_TESTS=OFF     the .exe only: no GoogleTest, no test programs
#   PV_WINDOWS_CMAKE_ARGS    more -D options for the project (the release's)
#   PV_WINDOWS_JOBS=N        build with N jobs (default: every core)
#
# RE2 and GoogleTest are built for mingw from Debian's own sources into
# DIR/deps, once: a later run finds them there and only builds the project.
# Boost is header-only and comes from Debian's headers. Ends by checking that
# pv-tag-configurator.exe is a GUI program and pv-tag.exe a console one, both
# with the version resource, icon and manifest, and that they and the test
# programs import nothing but KnownDLLs
# (cmake/windows/known-dlls.txt), which no file beside the .exe can replace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${PV_WINDOWS_BUILD_DIR:-build/windows}")
deps=$(realpath -m "${PV_WINDOWS_DEPS:-$build/deps}")
tests=${PV_WINDOWS_TESTS:-ON}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${PV_WINDOWS_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

say() { echo "build-windows: $*"; }
die() {
  echo "build-windows: FAILED: $*" >&2
  exit 1
}

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

# Runs a step quietly, keeping its output in a log that is shown on failure.
quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "$* (log: $log)"
  fi
}

mkdir -p "$deps" "$build"

# apt-get source needs a deb-src entry. When the machine has none, add one
# for bookworm main beside the existing sources and refresh only that list.
fetch_source() {
  local package=$1 dir=$2
  if (cd "$dir" && apt-get source --download-only "$package" >/dev/null 2>&1); then
    return
  fi
  local extra=/etc/apt/sources.list.d/pv-deb-src.sources
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    say "adding a deb-src entry ($extra)"
    $sudo tee "$extra" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  if [ -e "$extra" ]; then
    $sudo apt-get update -qq -o Dir::Etc::sourcelist="$extra" -o Dir::Etc::sourceparts=- \
      -o APT::Get::List-Cleanup=0
  else
    $sudo apt-get update -qq
  fi
  quiet "$dir/apt-get-source.log" sh -c "cd '$dir' && apt-get source --download-only $package"
}

# RE2 from Debian's source package, with its Unicode tables made again from
# the machine's unicode-data (the Debian way: the generated tables are not
# shipped in its source).
build_re2() {
  [ -f "$deps/re2/lib/cmake/re2/re2Config.cmake" ] && return
  say "building RE2 for mingw (once; cached in $deps)"
  local src=$deps/src
  rm -rf "$src" "$deps/re2-build" "$deps/re2.part"
  mkdir -p "$src"
  fetch_source re2 "$src"
  quiet "$deps/re2-extract.log" dpkg-source -x "$src"/re2_*.dsc "$src/re2"
  quiet "$deps/re2-tables.log" make -C "$src/re2" REBUILD_TABLES=1 \
    re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc
  quiet "$deps/re2-configure.log" cmake -S "$src/re2" -B "$deps/re2-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src/re2=re2 -ffile-prefix-map=$deps/re2-build=re2-build" \
    -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$deps/re2.part"
  quiet "$deps/re2-build.log" cmake --build "$deps/re2-build" -j "$jobs"
  quiet "$deps/re2-install.log" cmake --install "$deps/re2-build"
  # Only a complete install is ever taken for the cache.
  mv "$deps/re2.part" "$deps/re2"
  rm -rf "$deps/re2-build" "$src"
}

# GoogleTest from Debian's source at /usr/src/googletest (package googletest).
build_gtest() {
  [ -f "$deps/gtest/lib/cmake/GTest/GTestConfig.cmake" ] && return
  say "building GoogleTest for mingw (once; cached in $deps)"
  [ -f /usr/src/googletest/CMakeLists.txt ] || die "/usr/src/googletest is missing (apt-get install googletest)"
  rm -rf "$deps/gtest-build" "$deps/gtest.part"
  quiet "$deps/gtest-configure.log" cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=23 \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$deps/gtest.part"
  quiet "$deps/gtest-build.log" cmake --build "$deps/gtest-build" -j "$jobs"
  quiet "$deps/gtest-install.log" cmake --install "$deps/gtest-build"
  mv "$deps/gtest.part" "$deps/gtest"
  rm -rf "$deps/gtest-build"
}

# Boost's headers through a folder that holds nothing else: adding all of
# /usr/include would put the host's C library headers before mingw's.
boost_headers() {
  [ -d /usr/include/boost/beast ] || die "Boost headers missing (apt-get install libboost1.81-dev)"
  mkdir -p "$deps/boost-include"
  ln -sfn /usr/include/boost "$deps/boost-include/boost"
}

build_re2
[ "$tests" = OFF ] || build_gtest
boost_headers

# The npm packages the page embeds (the labels' QR code generator).
scripts/page-deps.sh
project=$build/project
say "building the project in $project"
quiet "$build/configure.log" cmake -S "$root" -B "$project" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DPV_WERROR=ON \
  -DPV_BENCHMARKS=OFF -DPV_TESTS="$tests" \
  -DPV_BOOST_INCLUDE_DIR="$deps/boost-include" \
  "-DCMAKE_PREFIX_PATH=$deps/re2$([ "$tests" = OFF ] || echo ";$deps/gtest")" \
  ${PV_WINDOWS_CMAKE_ARGS:-}
quiet "$build/build.log" cmake --build "$project" -j "$jobs"

exe=$project/pv-tag-configurator.exe
[ -f "$exe" ] || die "$exe was not built"

# Only KnownDLLs: the loader maps them from the system directory, while any
# other DLL named in the import table (bcrypt.dll, mswsock.dll, and
# libstdc++-6.dll or libwinpthread-1.dll of a dynamic link) is looked for
# beside the .exe first. Delay-loaded DLLs are searched for the same way, so
# there must be none.
known_dlls=$(grep -v '^#' cmake/windows/known-dlls.txt | tr -d '\r')
check_imports() {
  local file=$1 bad=""
  local headers dlls
  headers=$($triple-objdump -p "$file")
  dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  [ -n "$dlls" ] || die "$file: no imports found"
  for dll in $dlls; do
    grep -qxF "${dll,,}" <<<"$known_dlls" || bad+=" $dll"
  done
  [ -z "$bad" ] || die "$(basename "$file") imports DLLs that are not KnownDLLs:$bad"
  local delay
  delay=$(sed -nE 's/^Entry d ([0-9a-fA-F]+) .*Delay Import Directory.*/\1/p' <<<"$headers")
  [ -z "${delay//0/}" ] || die "$(basename "$file") has delay-loaded imports"
  echo "$dlls" | tr '\n' ' '
}

cli=$project/pv-tag.exe
[ -f "$cli" ] || die "$cli was not built"

imports=$(check_imports "$exe")
cli_imports=$(check_imports "$cli")
if [ "$tests" != OFF ]; then
  while IFS= read -r t; do
    check_imports "$t" >/dev/null
  done < <(find "$project/tests" -name '*.exe')
fi

grep -q 'Subsystem.*(Windows GUI)' <<<"$($triple-objdump -p "$exe")" ||
  die "pv-tag-configurator.exe is not built for the GUI subsystem"
grep -q 'Subsystem.*(Windows CUI)' <<<"$($triple-objdump -p "$cli")" ||
  die "pv-tag.exe is not built for the console subsystem"
version=$(sed -nE 's/^project\(.* VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1, \2, \3, 0/p' CMakeLists.txt)
[ -n "$version" ] || die "no project version in CMakeLists.txt"
product_version=$(sed -nE 's/^project\(.* VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
vendor=$(sed -nE 's/^set\(PV_VENDOR "([^"]+)"\)/\1/p' CMakeLists.txt)
[ -n "$vendor" ] || die "no PV_VENDOR in CMakeLists.txt"
# Both executables carry the same version information and icon, each under
# its own file name.
for file in "$exe" "$cli"; do
  name=$(basename "$file")
  resources=$($triple-windres -J coff -i "$file" -O rc 2>/dev/null) || die "cannot read the resources of $name"
  for want in "FILEVERSION $version" '"ProductName", "ZORIVANTEL PV Tag Configurator"' \
    "\"CompanyName\", \"$vendor\"" "\"OriginalFilename\", \"$name\"" \
    "\"ProductVersion\", \"$product_version\"" '1 24 /\* RT_MANIFEST \*/' \
    'requestedExecutionLevel level=""asInvoker""' '^1 14 /\* RT_GROUP_ICON \*/'; do
    grep -q "$want" <<<"$resources" || die "$name: resources lack: $want"
  done
done

say "OK: $exe ($(stat -c %s "$exe") bytes), imports: $imports"
say "OK: $cli ($(stat -c %s "$cli") bytes), imports: $cli_imports"
