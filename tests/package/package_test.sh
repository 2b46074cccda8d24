#!/usr/bin/env bash
# Builds the Debian package of a build folder with cpack and checks it the way
# a user meets it, without installing it: its files (dpkg-deb -c), its control
# data and dependencies (dpkg-deb -I), the programs of an extracted copy
# (dpkg-deb -x), and Debian's own verdict on it (lintian: no error, no
# warning).
#
#   package_test.sh BUILD_DIR VERSION PROGRAM...
set -euo pipefail

build=$1
version=$2
shift 2
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/zendry-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- build the package -------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack did not make the package" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
[ "$(basename "$deb")" = "zendry_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package file named $(basename "$deb")"

# --- control data --------------------------------------------------------------
info=$(dpkg-deb -I "$deb")
field() { printf '%s\n' "$info" | sed -n "s/^ $1: //p"; }
[ "$(field Package)" = zendry ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
depends=$(field Depends)
# True when Depends names the package $1 (a whole name, any version).
depends_on() { grep -Eq "[ ,]$1( \(|,)" <<<", $depends,"; }
depends_on procps || fail "Depends lacks procps (zendrycli stop runs kill): $depends"
# The description: the summary, then lines of at most 80 columns.
description=$(dpkg-deb -f "$deb" Description)
[ "$(printf '%s\n' "$description" | head -n1)" = "one-way folder synchronisation service" ] ||
  fail "Description summary: $(printf '%s\n' "$description" | head -n1)"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no extended text"
long=$(printf '%s\n' "$description" | awk 'length($0) > 80')
[ -z "$long" ] || fail "Description lines over 80 columns: $long"

# --- the files -------------------------------------------------------------------
contents=$(dpkg-deb -c "$deb")
has_file() {  # path relative to the package root, and the mode it must have
  # Not through a pipe: grep -q stops reading at the first match, and the
  # writer's SIGPIPE would fail the pipeline (pipefail) on a file that is there.
  grep -Eq "^$2 .* \./$1\$" <<<"$contents" || fail "the package lacks $1 (mode $2)"
}
for p in "${programs[@]}"; do
  has_file "usr/bin/$p" '-rwxr-xr-x'
  has_file "usr/share/man/man1/$p.1.gz" '-rw-r--r--'
done
has_file usr/lib/systemd/user/zendry.service '-rw-r--r--'
has_file usr/share/doc/zendry/copyright '-rw-r--r--'
has_file usr/share/doc/zendry/changelog.gz '-rw-r--r--'
if [[ " ${programs[*]} " == *" zendry "* ]]; then
  has_file usr/share/applications/zendry.desktop '-rw-r--r--'
  has_file usr/share/icons/hicolor/48x48/apps/zendry.png '-rw-r--r--'
  has_file usr/share/icons/hicolor/256x256/apps/zendry.png '-rw-r--r--'
  for icon in app tray_sync{0..7}; do
    has_file "usr/share/zendry/img/$icon.ico" '-rw-r--r--'
  done
fi

# --- an extracted copy -------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"

# Every shared library a program links comes from a package that Depends names.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for p in "${programs[@]}"; do
  needed=$(readelf -d "$root/usr/bin/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "$p links no shared library?"
  for so in $needed; do
    owner=$(dpkg -S "*/$multiarch/$so" 2>/dev/null | head -n1 | cut -d: -f1 | cut -d, -f1) || true
    if [ -z "$owner" ]; then
      fail "$p links $so, which no installed package holds"
    elif ! depends_on "$(printf '%s' "$owner" | sed 's/[+.]/\\&/g')"; then
      fail "$p links $so of $owner, which Depends does not name: $depends"
    fi
  done
done
# The libraries the programs are known to use are among them.
want_libs=(libcurl4 libssl3 'libre2-[0-9]+' libstdc\\+\\+6)
[[ " ${programs[*]} " == *" zendry "* ]] && want_libs+=(libqt6widgets6)
for lib in "${want_libs[@]}"; do
  depends_on "$lib" || fail "Depends does not name $lib: $depends"
done

# The packaged programs run from the copy.
help=$("$root/usr/bin/travix" --help) || fail "packaged travix --help failed"
[[ "$help" == "Usage: travix "* ]] || fail "packaged travix --help printed: $help"
[ "$("$root/usr/bin/travix" --version)" = "travix v$version" ] || fail "packaged travix --version is not $version"
[ "$(HOME=$work "$root/usr/bin/zendrycli" version)" = "zendrycli v$version" ] ||
  fail "packaged zendrycli version is not $version"

# The changelog's newest entry is this version, in Debian's changelog format.
if command -v dpkg-parsechangelog >/dev/null; then
  gzip -dc "$root/usr/share/doc/zendry/changelog.gz" >"$work/changelog"
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "the changelog's newest entry is $(dpkg-parsechangelog -l "$work/changelog" -S Version), not $version"
fi
grep -q '^Copyright: ' "$root/usr/share/doc/zendry/copyright" || fail "the copyright file names no holder"

# The user unit starts the packaged zendrycli in the foreground and restarts it
# when it fails.
unit=$root/usr/lib/systemd/user/zendry.service
grep -qx 'ExecStart=/usr/bin/zendrycli sync' "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit is not started at login"
# systemd's own check of the unit (syntax, an executable program, the manual
# page it names), with the program and the pages of the extracted copy.
if command -v systemd-analyze >/dev/null; then
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/zendry.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/zendry.service" ||
    fail "systemd-analyze verify rejects the unit"
fi

if [[ " ${programs[*]} " == *" zendry "* ]]; then
  desktop=$root/usr/share/applications/zendry.desktop
  grep -qx 'Exec=zendry' "$desktop" || fail "launcher: $(grep Exec= "$desktop")"
  grep -qx 'Icon=zendry' "$desktop" || fail "launcher: $(grep Icon= "$desktop")"
  # Menus file a launcher under exactly one main category.
  main=$(sed -n 's/^Categories=//p' "$desktop" | tr ';' '\n' |
    grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility') || true
  [ "$main" = 1 ] || fail "launcher has $main main categories: $(grep Categories= "$desktop")"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" >&2 || fail "desktop-file-validate rejects the launcher"
  fi
  for png in "$root"/usr/share/icons/hicolor/*/apps/zendry.png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
    # The IHDR width and height match the theme folder the picture sits in.
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$dims" = "$size" ] || fail "$png is $dims, in folder $size"
  done
fi

# The installed tray program finds its icons in ../share/zendry from its own
# folder: started from a folder without img/, it opens its indicator (which
# loads every icon) without an error, then the service ("confDir:").
if [[ " ${programs[*]} " == *" zendry "* ]]; then
  tray_home=$work/tray-home
  mkdir -p "$tray_home/.zendry" "$tray_home/src" "$tray_home/dst"
  printf '{"tasks": [{"src": "%s", "dest": "%s", "deletable": 0, "syncdur": 0}], "access_key": "AK", "secret_key": "SK"}' \
    "$tray_home/src" "$tray_home/dst" >"$tray_home/.zendry/zendry.conf"
  (cd "$work" && HOME=$tray_home QT_QPA_PLATFORM=offscreen exec "$root/usr/bin/zendry") >"$work/tray.out" 2>&1 &
  tray=$!
  tray_log=$tray_home/.zendry/zendry.log
  for _ in $(seq 600); do
    grep -qs "confDir:" "$tray_log" && break
    kill -0 "$tray" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$tray" 2>/dev/null || true
  wait "$tray" || true
  grep -qs "confDir:" "$tray_log" || fail "the packaged tray program did not start: $(cat "$work/tray.out" "$tray_log")"
  ! grep -qs "openSyncState failed" "$tray_log" || fail "the packaged tray program lacks its icons: $(cat "$tray_log")"
fi

# Manual pages: readable, titled with their program, and travix's names every
# option its help text offers.
for p in "${programs[@]}"; do
  page=$root/usr/share/man/man1/$p.1.gz
  th=$(gzip -dc "$page" | sed -n 's/^\.TH \([^ ]*\) 1 .*/\1/p')
  [ "$th" = "${p^^}" ] || fail "$page is titled '$th'"
done
for opt in $(printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  gzip -dc "$root/usr/share/man/man1/travix.1.gz" | grep -qF -- "${opt//-/\\-}" ||
    fail "travix.1 does not document $opt"
done

# lintian's verdict: an error or a warning fails (so does a package lintian
# cannot read); informational tags are shown, for the record.
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian: $(grep -v '^running with root privileges' "$work/lintian.log")"
  fi
  grep '^I: ' "$work/lintian.log" | sed 's/^/lintian (informational): /' >&2 || true
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; package info:" >&2
  printf '%s\n' "$info" >&2
  exit 1
fi
echo "package $(basename "$deb") checked: ${programs[*]}"
