#!/usr/bin/env bash
# CI's check of the release (part of scripts/test.sh; PV_SKIP_RELEASE=1 skips
# it there):
#   1. scripts/release.sh in two fresh clones of the last commit, at two
#      different paths; every output must be byte-identical, else the
#      differing file (and the differing members inside it) is named;
#   2. lintian finds no error in the .deb, and no missing BIND_NOW or man
#      page;
#   3. the version agrees everywhere: package names, the .deb's Version, the
#      .exe's version resource, and (step 4) the installed program's page
#      badge and /api/status; the packages' contents: the zip's texts with
#      CR LF line ends, its notices with the Unicode licence, the .exe's
#      CompanyName, the zip's pv-tag.exe beside it (a console program), the
#      .deb's two programs (pv-tag-configurator and pv-tag) linked with -z now
#      and without a .comment section, their man pages, its user README; both
#      notices' titles naming both programs, both READMEs' titles underlined
#      to their length;
#   4. the .deb installs with apt-get, the installed program serves its page
#      and lists the simulated tag (tests/e2e/version.test.mjs against
#      /usr/bin/pv-tag-configurator), the installed pv-tag gives its
#      version, and the package is removed again.
# PV_RELEASE_JOBS=N gives every build of both releases, and the simulated
# tag's, N jobs (default: every core). The mingw RE2 is built once: taken from PV_WINDOWS_DEPS or
# build/windows/deps when it was built there, else built by the first clone
# and shared with the second. Both clones live in build/release-check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/release-check
started=$(date +%s)
say() { echo "release-check: $*"; }
fail=()
failed() {
  echo "release-check: FAIL: $*" >&2
  fail+=("$*")
}

scripts/install-packages.sh lintian git unzip | sed 's/^/release-check: /'
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

[ -z "$(git status --porcelain)" ] || say "note: uncommitted changes are not part of the check (it clones the last commit)"
version=$(sed -nE 's/^project\(.* VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
zip=pv-tag-configurator-${version}-windows-x64.zip
deb=pv-tag-configurator_${version}_amd64.deb
exe=build/release/windows/project/pv-tag-configurator.exe
cli_exe=build/release/windows/project/pv-tag.exe

rm -rf "$work"
a=$work/a/pv
b=$work/second/clone/pv-b
git clone -q --no-hardlinks "$root" "$a"
git clone -q --no-hardlinks "$root" "$b"
# The npm packages the build embeds, as this tree has them (npm ci there
# otherwise: scripts/page-deps.sh).
if [ -d "$root/node_modules" ]; then
  cp -r "$root/node_modules" "$a/"
  cp -r "$root/node_modules" "$b/"
fi

deps=${PV_WINDOWS_DEPS:+$(realpath -m "$PV_WINDOWS_DEPS")}
deps=${deps:-$root/build/windows/deps}
[ -f "$deps/re2/lib/cmake/re2/re2Config.cmake" ] || deps=$a/build/release/windows/deps
for clone in "$a" "$b"; do
  t=$(date +%s)
  if ! (cd "$clone" && PV_WINDOWS_DEPS=$deps scripts/release.sh >"$clone.log" 2>&1); then
    tail -n 30 "$clone.log" >&2
    say "FAIL: scripts/release.sh in $clone (log: $clone.log)"
    exit 1
  fi
  say "release in $clone: $(($(date +%s) - t))s"
done

# 1. Byte for byte.
for f in "dist/$zip" "dist/$deb" dist/SHA256SUMS "$exe" "$cli_exe"; do
  ha=$(sha256sum <"$a/$f" | cut -d' ' -f1)
  hb=$(sha256sum <"$b/$f" | cut -d' ' -f1)
  if [ "$ha" = "$hb" ]; then
    say "same: $f $ha"
    continue
  fi
  failed "$f differs between the two builds: $ha ($a) and $hb ($b)"
  case $f in
    *.zip) diff <(unzip -lv "$a/$f" | awk '{print $7, $8, $1}') <(unzip -lv "$b/$f" | awk '{print $7, $8, $1}') >&2 || true ;;
    *.deb)
      for part in md5sums control; do
        diff <(dpkg-deb --ctrl-tarfile "$a/$f" | tar -xO "./$part") \
          <(dpkg-deb --ctrl-tarfile "$b/$f" | tar -xO "./$part") >&2 || true
      done
      diff <(dpkg-deb -c "$a/$f") <(dpkg-deb -c "$b/$f") >&2 || true
      ;;
  esac
done
dist=$a/dist

# 2. lintian: warnings and notes are shown, an error fails, and so does
# hardening-no-bindnow (a note, hence --display-info).
if ! lintian --display-info --fail-on error "$dist/$deb" >"$work/lintian.log" 2>&1; then
  failed "lintian finds errors in $deb"
fi
grep -v 'running with root' "$work/lintian.log" | sed 's/^/release-check: lintian: /' || true
for tag in hardening-no-bindnow no-manual-page groff-message; do
  ! grep -q "$tag" "$work/lintian.log" || failed "lintian: $tag"
done

# 3. One version everywhere.
[ "$(dpkg-deb -f "$dist/$deb" Version)" = "$version" ] || failed "the .deb's Version is not $version"
[ "$(dpkg-deb -f "$dist/$deb" Package)" = pv-tag-configurator ] || failed "the .deb's Package field"
unzipped=$work/unzipped
mkdir -p "$unzipped"
unzip -q "$dist/$zip" -d "$unzipped"
zexe=$unzipped/pv-tag-configurator-${version}-windows-x64/pv-tag-configurator.exe
if [ -f "$zexe" ]; then
  resources=$(x86_64-w64-mingw32-windres -J coff -i "$zexe" -O rc 2>/dev/null || true)
  grep -q "\"ProductVersion\", \"$version\"" <<<"$resources" || failed "the .exe's ProductVersion is not $version"
  grep -q "FILEVERSION ${version//./, }, 0" <<<"$resources" || failed "the .exe's FILEVERSION is not $version"
  grep -q 'RT_GROUP_ICON' <<<"$resources" || failed "the .exe has no icon"
  vendor=$(sed -nE 's/^set\(PV_VENDOR "([^"]+)"\)/\1/p' CMakeLists.txt)
  grep -q "\"CompanyName\", \"$vendor\"" <<<"$resources" || failed "the .exe's CompanyName is not $vendor"
else
  failed "the zip lacks pv-tag-configurator-${version}-windows-x64/pv-tag-configurator.exe"
fi
zcli=$unzipped/pv-tag-configurator-${version}-windows-x64/pv-tag.exe
if [ -f "$zcli" ]; then
  # A console program (subsystem 3), with the same version resource. (Read
  # whole first: grep -q would end the pipe early, which pipefail counts.)
  headers=$(x86_64-w64-mingw32-objdump -p "$zcli" 2>/dev/null || true)
  grep -qE '^Subsystem\s+0+3\b' <<<"$headers" || failed "the zip's pv-tag.exe is not a console program"
  resources=$(x86_64-w64-mingw32-windres -J coff -i "$zcli" -O rc 2>/dev/null || true)
  grep -q "\"ProductVersion\", \"$version\"" <<<"$resources" || failed "pv-tag.exe's ProductVersion is not $version"
else
  failed "the zip lacks pv-tag-configurator-${version}-windows-x64/pv-tag.exe"
fi
for f in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  [ -s "$unzipped/pv-tag-configurator-${version}-windows-x64/$f" ] || failed "the zip lacks $f"
done
# Notepad's texts: every line of every .txt ends with CR LF.
while IFS= read -r -d '' f; do
  if grep -qv $'\r$' "$f"; then failed "${f#"$unzipped"/}: a line without CR LF"; fi
done < <(find "$unzipped" -name '*.txt' -print0)
notices=$unzipped/pv-tag-configurator-${version}-windows-x64/THIRD-PARTY-NOTICES.txt
grep -q 'UNICODE LICENSE V3' "$notices" || failed "the zip's notices lack the Unicode licence (RE2's tables)"
head -n 1 "$notices" | grep -q 'pv-tag-configurator\.exe and pv-tag\.exe ' ||
  failed "the zip's notices' title does not name both programs"

# The .deb's own contents.
debroot=$work/deb
dpkg-deb -x "$dist/$deb" "$debroot"
for program in pv-tag-configurator pv-tag; do
  elf=$debroot/usr/bin/$program
  if [ ! -f "$elf" ]; then
    failed "the .deb lacks /usr/bin/$program"
    continue
  fi
  readelf -d "$elf" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || failed "the .deb's $program is not linked with -z now"
  ! readelf -S -W "$elf" | grep -q ' \.comment ' || failed "the .deb's $program has a .comment section"
  man=$debroot/usr/share/man/man1/$program.1.gz
  [ -s "$man" ] || failed "the .deb lacks /usr/share/man/man1/$program.1.gz"
  ! zgrep -q '@[A-Z_]*@' "$man" || failed "$program.1: a placeholder was left in it"
done
head -n 1 "$debroot/usr/share/doc/pv-tag-configurator/copyright" | grep -q '^pv-tag-configurator and pv-tag ' ||
  failed "the .deb's copyright file's title does not name both programs"
doc=$debroot/usr/share/doc/pv-tag-configurator/README
[ -s "$doc" ] || failed "the .deb lacks /usr/share/doc/pv-tag-configurator/README"
for manual in "$doc" "$unzipped/pv-tag-configurator-${version}-windows-x64/README.txt"; do
  [ -f "$manual" ] || continue
  head -n 1 "$manual" | grep -q " $version for " || failed "${manual#"$work"/}: the title does not name $version"
  title=$(head -n 1 "$manual" | tr -d '\r')
  rule=$(sed -n 2p "$manual" | tr -d '\r')
  [ "$rule" = "$(printf '%*s' "${#title}" '' | tr ' ' '=')" ] ||
    failed "${manual#"$work"/}: the line under the title is not as long as the title"
  ! grep -q '@[A-Z_]*@' "$manual" || failed "${manual#"$work"/}: a placeholder was left in it"
  grep -q '^Many tags in a row' "$manual" || failed "${manual#"$work"/}: the shared part is missing"
done

# 4. Install, run, remove.
quiet_build() { cmake --build "$a/build/release/linux" -j "${PV_RELEASE_JOBS:-$(nproc)}" --target tagsim >"$work/tagsim.log" 2>&1; }
quiet_build || failed "building the simulated tag (log: $work/tagsim.log)"
trap '$sudo apt-get remove -y -qq pv-tag-configurator >/dev/null 2>&1 || true' EXIT

# The package's files under root ("" once installed), and its two programs
# run from there.
check_programs() {
  local root=$1 how=$2
  for f in /usr/bin/pv-tag-configurator /usr/bin/pv-tag /usr/share/man/man1/pv-tag.1.gz \
    /usr/share/applications/pv-tag-configurator.desktop \
    /usr/share/icons/hicolor/256x256/apps/pv-tag-configurator.png \
    /usr/share/doc/pv-tag-configurator/README; do
    [ -e "$root$f" ] || failed "the $how package lacks $f"
  done
  if ! PV_EXE=$root/usr/bin/pv-tag-configurator PV_TAGSIM=$a/build/release/linux/tools/tagsim/tagsim \
    PV_VERSION=$version node --test --test-reporter=spec tests/e2e/version.test.mjs >"$work/installed.log" 2>&1; then
    cat "$work/installed.log" >&2
    failed "the $how program (tests/e2e/version.test.mjs)"
  fi
  got=$("$root/usr/bin/pv-tag" --version 2>&1) || failed "the $how pv-tag --version: exit status $?"
  [ "$got" = "pv-tag $version" ] || failed "the $how pv-tag --version says \"$got\", not \"pv-tag $version\""
}

# A fresh machine may be running its own apt (daily updates) at this point:
# wait for its lock rather than fail; a dpkg run that was cut off earlier
# is finished first.
apt_wait=(-o DPkg::Lock::Timeout="${PV_APT_LOCK_WAIT:-600}")
install_deb() {
  (cd "$a" && DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_wait[@]}" install -y -qq "./dist/$deb") >>"$work/install.log" 2>&1
}
: >"$work/install.log"
installed=0
if install_deb; then
  installed=1
elif grep -q "dpkg --configure -a" "$work/install.log" &&
  (DEBIAN_FRONTEND=noninteractive $sudo dpkg --configure -a) >>"$work/install.log" 2>&1 && install_deb; then
  installed=1
fi
if ((installed)); then
  check_programs "" installed
  (DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_wait[@]}" remove -y -qq pv-tag-configurator) >>"$work/install.log" 2>&1 ||
    failed "apt-get remove pv-tag-configurator"
  for f in /usr/bin/pv-tag-configurator /usr/bin/pv-tag; do
    [ ! -e "$f" ] || failed "$f is still there after the removal"
  done
else
  cat "$work/install.log" >&2
  # apt's own reason, so that the last lines of a long run carry it.
  why=$(grep -E '^(E|W): |^sudo: ' "$work/install.log" | tail -n 3 | tr '\n' ' ')
  why=${why:-$(tail -n 2 "$work/install.log" | tr '\n' ' ')}
  if grep -qE 'Could not get lock|Unable to acquire the dpkg|Unable to lock|are you root|Permission denied|^sudo: ' "$work/install.log"; then
    # This machine does not let us install (not the package's fault): the
    # unpacked package is checked instead, and the run says so.
    say "note: apt-get install ./dist/$deb could not run here (${why% }); checking the unpacked package instead"
    rm -rf "$work/unpacked"
    dpkg-deb -x "$dist/$deb" "$work/unpacked" || failed "dpkg-deb -x $deb"
    check_programs "$work/unpacked" unpacked
  else
    failed "apt-get install ./dist/$deb: $why"
  fi
fi

say "$zip $(stat -c %s "$dist/$zip") bytes, $deb $(stat -c %s "$dist/$deb") bytes, $(($(date +%s) - started))s in all"
if ((${#fail[@]})); then
  say "FAIL: ${#fail[@]} problem(s)"
  exit 1
fi
say "PASS"
