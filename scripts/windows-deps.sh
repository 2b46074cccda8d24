#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build, once per machine.
#
# Installs the mingw-w64 cross compiler, wine and the Debian packages the
# Windows build needs, enables Debian's source archive, and builds OpenSSL,
# curl, RE2, googletest, fmt and ctemplate from Debian's own source packages
# into a prefix under ${ZENDRY_WIN_CACHE:-/var/cache/zendry-win}. The
# prefix's name is a hash of the source versions and of this script (and the
# toolchain file), so a new Debian update or a changed recipe builds a fresh
# prefix while an unchanged one is reused as it is. Prints the prefix on the
# last line of its output.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64.cmake
host=x86_64-w64-mingw32
jobs=${ZENDRY_WIN_JOBS:-2}
cache=${ZENDRY_WIN_CACHE:-/var/cache/zendry-win}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
log() { echo "windows-deps: $*" >&2; }

# --- packages -----------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  libz-mingw-w64-dev dpkg-dev cmake ninja-build ccache zip perl make
  autoconf automake libtool python3 python3-pyftpdlib unicode-data)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# --- Debian's source archive --------------------------------------------------
# The deb-src entries mirror the Debian archive's own binary entries (the same
# URIs and suites); other hosts in the lists are left out.
srclist=/etc/apt/sources.list.d/zendry-deb-src.sources
if ! apt-cache showsrc openssl 2>/dev/null | grep '^Version:' >/dev/null; then
  log "enabling deb-src in $srclist"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$srclist" ] && continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian\.org/ {
             sub(/(^|\n)Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
      awk '$1 == "deb" && /debian\.org/ {
             $1 = ""; sub(/^ /, "");
             n = split($0, w, " "); uri = ""; i = 1
             if (w[1] ~ /^\[/) { while (w[i] !~ /\]$/) i++; i++ }
             print "Types: deb-src\nURIs: " w[i] "\nSuites: " w[i+1] "\nComponents:" substr($0, index($0, w[i+2]) - 1) "\n" }' \
        /etc/apt/sources.list
    fi
  } | $sudo tee "$srclist" >/dev/null
  $sudo apt-get update -qq
fi

# --- sources, versions and the cache key ------------------------------------
# The source packages are downloaded (not unpacked) into a lasting folder, the
# newest version the archive offers first; a mirror that lists a version it
# cannot serve yet falls back to the next one. apt-get skips files it has.
sources=(openssl curl re2 googletest fmtlib ctemplate nlohmann-json3 cpp-httplib)
srcdir=$cache/src
$sudo mkdir -p "$srcdir"
[ -w "$cache" ] && [ -w "$srcdir" ] || $sudo chown "$(id -u):$(id -g)" "$cache" "$srcdir"
# One build per machine at a time; others wait and then reuse the result.
exec 9>"$cache/.lock"
flock 9

versions_of() {  # every version of a source package, newest first
  apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -u | {
    mapfile -t vs
    for ((i = 1; i < ${#vs[@]}; i++)); do  # insertion sort by Debian's rules
      v=${vs[i]}; j=$((i - 1))
      while [ $j -ge 0 ] && dpkg --compare-versions "${vs[j]}" lt "$v"; do
        vs[j + 1]=${vs[j]}; j=$((j - 1))
      done
      vs[j + 1]=$v
    done
    printf '%s\n' "${vs[@]}"
  }
}
declare -A version
manifest=""
for s in "${sources[@]}"; do
  for v in $(versions_of "$s"); do
    if [ -f "$srcdir/${s}_${v#*:}.dsc" ] ||
       (cd "$srcdir" && apt-get source --download-only -qq "$s=$v" >/dev/null 2>&1); then
      version[$s]=$v
      break
    fi
    # Some mirrors serve a package's original tarball but not Debian's part.
    # ctemplate's packaging changes are not needed for a static library.
    upstream=${v#*:}
    upstream=${upstream%-*}
    if [ "$s" = ctemplate ] && compgen -G "$srcdir/${s}_${upstream}.orig.tar.*" >/dev/null; then
      log "$s $v: Debian's part cannot be downloaded; using the original tarball alone"
      version[$s]=$v
      break
    fi
    log "$s $v cannot be downloaded; trying an older version"
  done
  if [ -z "${version[$s]:-}" ]; then
    # ctemplate only feeds the HTML reports; the rest builds without it.
    [ "$s" = ctemplate ] || { log "no source package $s can be downloaded"; exit 1; }
    log "ctemplate cannot be downloaded; building without the HTML reports"
    continue
  fi
  manifest+="$s=${version[$s]}"$'\n'
done
manifest+="zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"$'\n'
manifest+="gcc=$($host-g++-posix -dumpfullversion)"$'\n'
key=${ZENDRY_WIN_DEPS_KEY:-$( { echo "$manifest"; cat "$0" "$toolchain"; } | sha256sum | cut -c1-16)}
prefix=$cache/$key


if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$cache/work-$key
mkdir -p "$prefix/lib" "$prefix/include" "$work"
printf '%s' "$manifest" >"$prefix/versions.txt"
export PATH="/usr/lib/ccache:$PATH"
timing=$prefix/build-times.txt

# Unpacks a downloaded source package, Debian's patches applied, and prints
# its folder.
fetch() {
  local name=$1 dir=$work/$1 v=${version[$1]#*:}
  if [ ! -d "$dir" ]; then
    if [ -f "$srcdir/${name}_$v.dsc" ]; then
      dpkg-source --no-check -x "$srcdir/${name}_$v.dsc" "$dir" >&2
    else
      mkdir -p "$dir"
      tar -xf "$srcdir/${name}_${v%-*}".orig.tar.* -C "$dir" --strip-components=1
    fi
  fi
  echo "$dir"
}

cmake_lib() {  # cmake_lib <source folder> <cmake options...>
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZENDRY_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    "$@" >&2
  cmake --build "$src/_build" -j "$jobs" >&2
  cmake --install "$src/_build" >&2
}

step() {  # step <name> <function>: runs a build once and records its time
  local name=$1 fn=$2
  [ -f "$prefix/.done-$name" ] && return 0
  log "building $name ${version[$name]:-}"
  local t0=$SECONDS
  "$fn" || return 1
  echo "$name $((SECONDS - t0)) s" >>"$timing"
  touch "$prefix/.done-$name"
}

build_openssl() {
  local src; src=$(fetch openssl)
  (cd "$src" &&
    ./Configure mingw64 no-shared no-tests no-module \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >&2 &&
    make -j "$jobs" build_libs >&2 &&
    make install_dev >&2)
}

build_fmtlib() {
  cmake_lib "$(fetch fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  cmake_lib "$(fetch googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_curl() {
  local off=()
  for p in DICT FILE GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP; do
    off+=("-DCURL_DISABLE_$p=ON")
  done
  cmake_lib "$(fetch curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON "${off[@]}"
}

build_re2() {
  local src; src=$(fetch re2)
  # Debian's source leaves out the generated tables; they are made again
  # from the unicode-data package, as Debian's own build does.
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib "$src" -DRE2_BUILD_TESTING=OFF
}

build_ctemplate() {
  local src; src=$(fetch ctemplate)
  (cd "$src" && autoreconf -fi >&2 &&
    ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
      --disable-shared --enable-static CC=$host-gcc-posix CXX=$host-g++-posix >&2 &&
    # The parsers' state tables are generated; only "make all" would make
    # them first, and "all" also builds the tests and tools.
    for fsm in htmlparser jsparser; do
      /usr/bin/python3 src/htmlparser/generate_fsm.py src/htmlparser/${fsm}_fsm.config \
        >src/htmlparser/${fsm}_fsm.h || exit 1
    done &&
    make -j "$jobs" libctemplate.la >&2 &&
    make install-libLTLIBRARIES install-nodist_ctemplateincludeHEADERS >&2)
}

# Header-only libraries: the headers as Debian ships them.
build_nlohmann-json3() {
  local d=$work/nlohmann
  rm -rf "$d" && mkdir -p "$d"
  (cd "$d" && apt-get download -qq nlohmann-json3-dev >&2 && dpkg-deb -x ./*.deb root)
  cp -r "$d/root/usr/include/nlohmann" "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r "$d/root/usr/share/cmake/nlohmann_json" "$prefix/share/cmake/"
}

# Debian's binary package splits the library into a header and a shared
# library; its source package holds the original single header.
build_cpp-httplib() {
  cp "$(fetch cpp-httplib)/httplib.h" "$prefix/include/httplib.h"
}

step fmtlib build_fmtlib
step googletest build_googletest
step openssl build_openssl
step curl build_curl
step re2 build_re2
step nlohmann-json3 build_nlohmann-json3
step cpp-httplib build_cpp-httplib
if [ -z "${version[ctemplate]:-}" ]; then
  echo "ctemplate not available" >>"$timing"
elif ! step ctemplate build_ctemplate; then
  log "ctemplate did not build for $host; the HTML reports are left out"
  echo "ctemplate failed" >>"$timing"
fi

touch "$prefix/.complete"
rm -rf "$work"
log "built in $prefix; times in $timing"
echo "$prefix"
