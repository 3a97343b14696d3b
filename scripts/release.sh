#!/usr/bin/env bash
# Builds the release from the committed tree and writes into dist/:
#   pv-tag-configurator-<version>-windows-x64.zip   the .exe, README.txt,
#       LICENSE.txt and THIRD-PARTY-NOTICES.txt
#   pv-tag-configurator_<version>_amd64.deb         for Debian 12 and alike
#   SHA256SUMS                                      for both
# The build is reproducible: the same commit gives the same bytes, in any
# directory and at any time (SOURCE_DATE_EPOCH is the last commit's time).
#
#   scripts/release.sh
#   PV_WINDOWS_DEPS=DIR scripts/release.sh   take the mingw RE2 from DIR
#                                            (as built by build-windows.sh)
#   PV_RELEASE_DIRTY=1 scripts/release.sh    allow uncommitted changes (the
#                                            result is then no release)
#   PV_RELEASE_JOBS=N scripts/release.sh     N jobs for every build step: the
#                                            Linux build, and the Windows one
#                                            with its RE2 (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$(date +%s)
say() { echo "release: $*"; }
die() {
  echo "release: FAILED: $*" >&2
  exit 1
}

scripts/install-packages.sh cmake ninja-build g++ pkg-config git libboost1.81-dev libre2-dev \
  g++-mingw-w64-x86-64-posix unicode-data dpkg-dev python3 librsvg2-bin icoutils |
  sed 's/^/release: /'

if [ "${PV_RELEASE_DIRTY:-0}" != 1 ] && [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
  git status --short >&2
  die "the tree has uncommitted changes (commit them, or PV_RELEASE_DIRTY=1 for a trial)"
fi

version=$(sed -nE 's/^project\(.* VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no project version in CMakeLists.txt"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=${PV_RELEASE_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "PV_RELEASE_JOBS must be a number of jobs, 1 or more (it is \"$jobs\")"

out=$root/build/release
dist=$root/dist
rm -rf "$out" "$dist"
mkdir -p "$out" "$dist"
release_args=(-DPV_RELEASE=ON -DPV_TESTS=OFF -DPV_BENCHMARKS=OFF -DPV_WERROR=ON)

quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "$* (log: $log)"
  fi
}

gcc="GCC runtime: libstdc++, libgcc (GPL 3 with the GCC Runtime Library Exception)"
# The labels' QR code generator, embedded from node_modules (npm ci).
scripts/page-deps.sh
qrcode="qrcode-generator $(node -p 'require("./node_modules/qrcode-generator/package.json").version'): the labels' QR codes (MIT)"

# Linux: the programs, the notices for what is compiled in (Boost; RE2 and
# the C++ runtime, linked in as on Windows: PV_STATIC_RUNTIME), the .deb.
say "Linux build"
linux=$out/linux
quiet "$out/linux-configure.log" cmake -S "$root" -B "$linux" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release "${release_args[@]}"
quiet "$out/linux-build.log" cmake --build "$linux" -j "$jobs"
for program in pv-tag-configurator pv-tag; do
  ! readelf -d "$linux/$program" | grep -qE 'NEEDED.*(libstdc\+\+|libgcc_s|libre2)' ||
    die "$program links a shared C++ runtime or RE2 (no static RE2 found?)"
done
native_lib() { realpath "$(g++ -print-file-name="$1")"; }
scripts/third-party-notices.py --own LICENSE --boost "$linux" \
  --title "pv-tag-configurator and pv-tag $version: the programs' licence, then those of the code built into them" \
  --section "RE2=/usr/include/re2/re2.h" \
  --section "$gcc=$(native_lib libstdc++.a)" --section "$gcc=$(native_lib libgcc.a)" \
  --section "$gcc=$(native_lib libgcc_eh.a)" \
  --text "Unicode Character Database: RE2's Unicode tables, made from unicode-data when Debian built libre2-dev=packaging/unicode-license-v3.txt" \
  --text "$qrcode=packaging/qrcode-generator-license.txt" \
  "$linux/THIRD-PARTY-NOTICES.txt"
for want in 'GCC RUNTIME LIBRARY EXCEPTION' 'Boost Software License' 'RE2' 'UNICODE LICENSE V3' 'Kazuhiko Arase'; do
  grep -q "$want" "$linux/THIRD-PARTY-NOTICES.txt" || die "the Linux notices lack: $want"
done
quiet "$out/linux-cpack.log" cpack --config "$linux/CPackConfig.cmake" -G DEB
deb=pv-tag-configurator_${version}_amd64.deb
cp "$linux/packages/$deb" "$dist/"

# Windows: the .exe (build-windows.sh, without its tests), its notices, the zip.
say "Windows build"
windows=$out/windows
PV_WINDOWS_BUILD_DIR=$windows PV_WINDOWS_TESTS=OFF PV_WINDOWS_CMAKE_ARGS="${release_args[*]}" \
  PV_WINDOWS_JOBS=$jobs scripts/build-windows.sh | sed 's/^/release: /'
project=$windows/project
triple=x86_64-w64-mingw32
gcc_lib() { realpath "$($triple-gcc-posix -print-file-name="$1")"; }
mingw="mingw-w64 runtime and winpthreads"
# RE2's Unicode tables are made from the machine's Unicode Character
# Database (build-windows.sh) and compiled into the .exe.
unicode="Unicode Character Database: RE2's Unicode tables, made from Debian's unicode-data $(dpkg-query -W -f='${Version}' unicode-data)"
scripts/third-party-notices.py --boost "$project" \
  --title "pv-tag-configurator.exe and pv-tag.exe $version contain code and data of the libraries below; here are their licences." \
  --section "RE2=/usr/include/re2/re2.h" \
  --section "$gcc=$(gcc_lib libstdc++.a)" --section "$gcc=$(gcc_lib libgcc.a)" \
  --section "$gcc=$(gcc_lib libgcc_eh.a)" \
  --section "$mingw=$(gcc_lib libwinpthread.a)" --section "$mingw=$(gcc_lib libmingw32.a)" \
  --section "$mingw=$(gcc_lib libmingwex.a)" --section "$mingw=$(gcc_lib libmsvcrt.a)" \
  --text "$unicode=packaging/unicode-license-v3.txt" --text "$qrcode=packaging/qrcode-generator-license.txt" --crlf \
  "$project/THIRD-PARTY-NOTICES.txt"
for want in 'GCC RUNTIME LIBRARY EXCEPTION' 'winpthreads' 'Boost Software License' 'RE2' \
  'UNICODE LICENSE V3' 'Kazuhiko Arase'; do
  grep -q "$want" "$project/THIRD-PARTY-NOTICES.txt" || die "the notices lack: $want"
done
quiet "$out/windows-cpack.log" cpack --config "$project/CPackConfig.cmake" -G ZIP
zip=pv-tag-configurator-${version}-windows-x64.zip
cp "$project/packages/$zip" "$dist/"

(cd "$dist" && sha256sum "$zip" "$deb" >SHA256SUMS)
say "done in $(($(date +%s) - started))s with $jobs jobs (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd "$dist" && for f in "$zip" "$deb"; do say "  $f  $(stat -c %s "$f") bytes"; done && sed 's/^/release:   /' SHA256SUMS)
