#!/usr/bin/env bash
# Cross-builds the libraries the program links, from Debian 12's source packages, as static
# libraries for x86_64-w64-mingw32, and prints the prefix they land in.
#
# The prefix lives outside the checkout (like ccache's cache), keyed by the toolchain file
# and the compiler, so every clone on this machine shares it. Inside it each library is
# keyed on its own: by its recorded version (data/windows-deps.txt), its recipe below, the
# shared build steps and the keys of the libraries it is built against. A library whose key
# is recorded is not built again, so a new version of one library rebuilds only that library
# and those built against it; an interrupted build resumes at the library it stopped in.
# The prefix is marked complete when every library is in place; a finished prefix makes a
# second call a no-op.
#
# Usage: scripts/windows-deps.sh        (progress on stderr, the prefix on stdout)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
versions_file=$repo/data/windows-deps.txt
toolchain=$repo/cmake/mingw-w64.cmake
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
# In build order: each library after those it is built against.
packages=(zlib openssl c-ares nghttp2 curl re2 libssh googletest)
declare -A depends=([curl]="zlib openssl c-ares nghttp2" [re2]="unicode-data" [libssh]="zlib openssl")

log() { echo "windows-deps: $*" >&2; }
hash16() { sha256sum | cut -c1-16; }

key=$( {
  cat "$toolchain"
  "$cc" --version | head -1
  "$cxx" --version | head -1
} | hash16)
root=${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-deps
prefix=$root/$key
stamps=$prefix/.built
complete=$prefix/.complete
work=$prefix/.work

declare -A version
while read -r name ver _; do
  version[$name]=$ver
done < <(grep -v '^#' "$versions_file")

# ---- The shared build steps -------------------------------------------------------------

# Paths below the prefix reach ccache relative to the build folder, so a library's objects
# are reused when its key changes for a reason its sources do not see.
export CCACHE_BASEDIR=$prefix CCACHE_NOHASHDIR=1
jobs=2
run() { nice -n 19 "$@" >&2; }
src=$work/src

# apt with a configuration of its own: its own source list (source packages of the point
# releases and the release's binary packages, from the archive this machine uses), state and cache below the work folder;
# /etc/apt is untouched.
apt_ready=
setup_apt() {
  [ -n "$apt_ready" ] && return
  local apt_dir=$work/apt archive
  mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial,sources.list.d,preferences.d,apt.conf.d,trusted.gpg.d}
  archive=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null || true) |
    grep -oE 'https?://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ')
  archive=${archive:-http://deb.debian.org/debian}
  cat >"$apt_dir/sources.list" <<LIST
deb $archive bookworm main
deb-src $archive bookworm main
deb-src $archive bookworm-updates main
LIST
  cat >"$apt_dir/apt.conf" <<CONF
Dir::State "$apt_dir/state";
Dir::Cache "$apt_dir/cache";
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/preferences.d";
Dir::Etc::Parts "$apt_dir/apt.conf.d";
Dir::Etc::TrustedParts "$apt_dir/trusted.gpg.d";
APT::Sandbox::User "$(id -un)";
CONF
  cp /usr/share/keyrings/debian-archive-keyring.gpg "$apt_dir/trusted.gpg.d/"
  export APT_CONFIG=$apt_dir/apt.conf
  apt-get -qq update >&2
  apt_ready=1
}

# fetch DIR FOLDER APT_ARGS... (the last one PACKAGE=VERSION): a fresh DIR, filled by
# apt-get APT_ARGS run in FOLDER; a version gone from the archive stops the build with
# what to do.
fetch() {
  local dir=$1 folder=$2
  shift 2
  setup_apt
  rm -rf "$dir"
  mkdir -p "$folder"
  if ! (cd "$folder" && apt-get -qq "$@" >&2); then
    log "${*: -1} is no longer in the archive: record the current version in $versions_file"
    exit 1
  fi
}

source_of() { # source_of PACKAGE: the unpacked folder of the recorded version (with Debian's patches)
  local name=$1 ver=${version[$1]} upstream dir
  upstream=${ver#*:}
  upstream=${upstream%-*}
  dir=$src/$name-$upstream
  if [ ! -f "$dir/.unpacked" ]; then
    fetch "$dir" "$src" source "$name=$ver"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

data_of() { # data_of PACKAGE: the files of the recorded version of a binary package (built for all architectures)
  local name=$1 ver=${version[$1]} dir
  dir=$src/$name-${ver#*:}
  if [ ! -f "$dir/.unpacked" ]; then
    fetch "$dir" "$dir" download "$name=$ver"
    dpkg-deb -x "$dir"/*.deb "$dir"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

cmake_build() { # cmake_build SOURCE_DIR [CMAKE_ARGS...]
  local source=$1 build
  shift
  build=$work/build-$(basename "$source")
  rm -rf "$build"
  run cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCORVANE_WINDOWS_DEPS="$prefix" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$build" -j "$jobs"
  run cmake --install "$build"
}

# ---- One recipe per library -------------------------------------------------------------

build_zlib() {
  local zlib unit
  zlib=$(source_of zlib)
  # Debian's zlib source drops the Windows makefiles; the library is its fifteen C files.
  rm -rf "$work/build-zlib"
  mkdir -p "$work/build-zlib" "$prefix/include" "$prefix/lib"
  for unit in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
    inffast inflate inftrees trees uncompr zutil; do
    run ccache "$cc" -O2 -c "$zlib/$unit.c" -o "$work/build-zlib/$unit.o"
  done
  rm -f "$prefix/lib/libz.a"
  run "$triplet-ar" rcs "$prefix/lib/libz.a" "$work/build-zlib"/*.o
  cp "$zlib/zlib.h" "$zlib/zconf.h" "$prefix/include/"
}

build_openssl() {
  local openssl
  openssl=$(source_of openssl)
  # The folders compiled into the library (its configuration file, its engines) are Windows
  # folders only administrators can write, OpenSSL's own defaults there: a configuration
  # read from a folder any user may create would let that user load code into the program.
  # They name no folder of this machine, so the objects do not depend on the prefix either.
  # Only the two libraries are built (no programs, tests or manuals) and copied in with the
  # headers. (Configure takes only folders of the build machine, so they are set when make
  # runs.)
  (cd "$openssl" && run ./Configure mingw64 no-shared no-tests no-module \
    CC="ccache $cc" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" &&
    run make -j "$jobs" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp "$openssl/libcrypto.a" "$openssl/libssl.a" "$prefix/lib/"
  cp "$openssl"/include/openssl/*.h "$prefix/include/openssl/"
}

build_c-ares() {
  # This release's IPv6 parser names the IPv4 address size by the name the Unix resolver
  # headers give it; Windows has no such header, so the size is given here.
  cmake_build "$(source_of c-ares)" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON -DCMAKE_C_FLAGS=-DINADDRSZ=4
}

build_nghttp2() {
  # With both clocks found, this release calls a fallback it compiled out; Windows' own
  # tick count serves.
  cmake_build "$(source_of nghttp2)" -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_PYTHON_BINDINGS=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
}

build_curl() {
  # HTTP/2 through the static nghttp2 (whose header would otherwise import from a DLL).
  cmake_build "$(source_of curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DENABLE_ARES=ON -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_re2() {
  local re2 unicode table
  re2=$(source_of re2)
  unicode=$(data_of unicode-data)/usr/share/unicode
  # Debian's source leaves out the generated tables; they are made from the Unicode
  # character database of the release, as Debian's own build makes them.
  nice -n 19 perl "$re2/re2/make_perl_groups.pl" >"$re2/re2/perl_groups.cc"
  sed -i "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$unicode\"|" "$re2/re2/unicode.py"
  for table in casefold groups; do
    (cd "$re2/re2" && nice -n 19 python3 "make_unicode_$table.py") >"$re2/re2/unicode_$table.cc"
  done
  cmake_build "$re2" -DRE2_BUILD_TESTING=OFF
}

build_libssh() {
  cmake_build "$(source_of libssh)" -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
    -DWITH_GSSAPI=OFF -DWITH_ZLIB=ON -DWITH_SERVER=ON -DWITH_NACL=OFF -DWITH_PCAP=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
}

build_googletest() {
  cmake_build "$(source_of googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}

# ---- Keys and the build -----------------------------------------------------------------

# A key covers what shapes the library: not how its sources are fetched, since the version
# names them.
declare -A pkg_key
for name in "${packages[@]}"; do
  pkg_key[$name]=$( {
    echo "$name ${version[$name]}"
    declare -f run
    recipe=$(declare -f "build_$name")
    echo "$recipe"
    if [[ $recipe == *cmake_build* ]]; then declare -f cmake_build; fi
    for dep in ${depends[$name]:-}; do echo "$dep ${version[$dep]} ${pkg_key[$dep]:-}"; done
  } | hash16)
done
all_keys=$(for name in "${packages[@]}"; do echo "$name ${pkg_key[$name]}"; done)

is_current() { [ -f "$complete" ] && [ "$(cat "$complete")" = "$all_keys" ]; }
if is_current; then
  echo "$prefix"
  exit 0
fi

# One build at a time on this machine (two clones testing at once wait for each other).
mkdir -p "$root"
exec 9>"$root/.lock"
if ! flock -n 9; then
  log "waiting for the build of the Windows libraries already running (make test logs it in build/windows-deps.log)"
  flock 9
fi
if is_current; then
  echo "$prefix"
  exit 0
fi
rm -f "$complete"
mkdir -p "$stamps" "$work"
started=$(date +%s)

built() { [ "$(cat "$stamps/$1" 2>/dev/null)" = "${pkg_key[$1]}" ]; }
# Ready when every library it is built against is in place (data packages are fetched).
ready() {
  local dep
  for dep in ${depends[$1]:-}; do
    [ -z "${pkg_key[$dep]:-}" ] || built "$dep" || return 1
  done
}
build_one() {
  local package_started
  log "$1 ${version[$1]} into $prefix"
  rm -f "$stamps/$1"
  package_started=$(date +%s)
  "build_$1"
  echo "${pkg_key[$1]}" >"$stamps/$1"
  log "$1 built in $(($(date +%s) - package_started)) s"
}

pending=()
for name in "${packages[@]}"; do
  built "$name" || pending+=("$name")
done
# Every source first, one apt call at a time (apt keeps one state for them all).
for name in "${pending[@]}"; do
  source_of "$name" >/dev/null
  for dep in ${depends[$name]:-}; do
    [ -n "${pkg_key[$dep]:-}" ] || data_of "$dep" >/dev/null
  done
done
# Then two libraries at a time: much of a build is its configure checks, one process after
# another, so a second build uses the core they leave idle. A failed build lets the others
# finish, starts no new one and fails the whole.
lanes=2
declare -A building=()
failed=
while [ ${#pending[@]} -gt 0 ] || [ ${#building[@]} -gt 0 ]; do
  waiting=()
  for name in "${pending[@]}"; do
    if [ -z "$failed" ] && [ ${#building[@]} -lt $lanes ] && ready "$name"; then
      (build_one "$name") &
      building[$!]=$name
    else
      waiting+=("$name")
    fi
  done
  pending=("${waiting[@]}")
  if [ ${#building[@]} -eq 0 ]; then
    break
  fi
  if ! wait -n -p finished; then
    log "${building[$finished]} failed"
    failed=1
  fi
  unset "building[$finished]"
done
if [ -n "$failed" ] || [ ${#pending[@]} -gt 0 ]; then
  exit 1
fi
rm -rf "$work"
echo "$all_keys" >"$complete"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"
