#!/usr/bin/env bash
# Cross-builds the libraries the program links, from Debian 12's source packages, as static
# libraries for x86_64-w64-mingw32, and prints the prefix they land in.
#
# The prefix lives outside the checkout (like ccache's cache), keyed by the recorded
# versions (data/windows-deps.txt), this script, the toolchain file and the compiler, so
# every clone on this machine shares it. It is marked complete only when everything is
# installed; an interrupted build is started again from scratch. A finished prefix makes
# a second call a no-op.
#
# Usage: scripts/windows-deps.sh        (progress on stderr, the prefix on stdout)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
versions_file=$repo/data/windows-deps.txt
toolchain=$repo/cmake/mingw-w64.cmake
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

key=$( {
  grep -v '^#' "$versions_file"
  cat "$0" "$toolchain"
  "$cc" --version | head -1
  "$cxx" --version | head -1
} | sha256sum | cut -c1-16)
root=${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-deps
prefix=$root/$key
stamp=$prefix/.complete

if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows-deps: $*" >&2; }
# One build at a time on this machine (two clones testing at once wait for each other);
# whatever another build left unfinished is removed.
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9
if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi
for stale in "$root"/*/; do
  [ -f "$stale/.complete" ] || rm -rf "$stale"
done
started=$(date +%s)
log "building into $prefix"
work=$prefix/.work
mkdir -p "$work" "$prefix"

# apt with a configuration of its own: its own source list (source packages of the point
# releases, from the archive this machine uses), state and cache below the work folder;
# /etc/apt is untouched.
apt_dir=$work/apt
mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial,sources.list.d,preferences.d,apt.conf.d,trusted.gpg.d}
archive=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null || true) \
  | grep -oE 'https?://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ')
archive=${archive:-http://deb.debian.org/debian}
cat >"$apt_dir/sources.list" <<LIST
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

declare -A version
while read -r name ver _; do
  version[$name]=$ver
done < <(grep -v '^#' "$versions_file")

src=$work/src
mkdir -p "$src"
fetch() { # fetch PACKAGE: unpacks the recorded version (with Debian's patches) into $src
  local name=$1 ver=${version[$1]}
  if ! (cd "$src" && apt-get -qq source "$name=$ver" >&2); then
    log "$name $ver is no longer in the archive: record the current version in $versions_file"
    exit 1
  fi
}
dir_of() { # the unpacked folder, whatever the source package names it
  find "$src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1
}

# Paths below the prefix reach ccache relative to the build folder, so the objects of one
# key are reused by the next (a new version of one library rebuilds only that library).
export CCACHE_BASEDIR=$prefix CCACHE_NOHASHDIR=1
jobs=2
run() { nice -n 19 "$@" >&2; }
cmake_build() { # cmake_build SOURCE_DIR [CMAKE_ARGS...]
  local source=$1 build
  shift
  build=$work/build-$(basename "$source")
  run cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCORVANE_WINDOWS_DEPS="$prefix" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$build" -j "$jobs"
  run cmake --install "$build"
}

for name in openssl zlib c-ares curl re2 libssh googletest; do
  fetch "$name"
done

log "zlib"
zlib=$(dir_of zlib)
# Debian's zlib source drops the Windows makefiles; the library is its fifteen C files.
mkdir -p "$work/build-zlib" "$prefix/include" "$prefix/lib"
(cd "$work/build-zlib" && for unit in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
  inffast inflate inftrees trees uncompr zutil; do
  run ccache "$cc" -O2 -c "$zlib/$unit.c" -o "$unit.o"
done)
run "$triplet-ar" rcs "$prefix/lib/libz.a" "$work/build-zlib"/*.o
cp "$zlib/zlib.h" "$zlib/zconf.h" "$prefix/include/"

log "openssl"
openssl=$(dir_of openssl)
# The folders compiled into the library (its configuration file, its engines) are Windows
# folders only administrators can write, OpenSSL's own defaults there: a configuration read
# from a folder any user may create would let that user load code into the program. They
# name no folder of this machine, so the objects do not depend on the prefix either. Only
# the two libraries are built (no programs, tests or manuals) and copied in with the headers.
# (Configure takes only folders of the build machine, so they are set when make runs.)
(cd "$openssl" && run ./Configure mingw64 no-shared no-tests no-module \
  CC="ccache $cc" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" &&
  run make -j "$jobs" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
mkdir -p "$prefix/include/openssl"
cp "$openssl/libcrypto.a" "$openssl/libssl.a" "$prefix/lib/"
cp "$openssl"/include/openssl/*.h "$prefix/include/openssl/"

log "c-ares"
cmake_build "$(dir_of c-ares)" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON

log "curl"
cmake_build "$(dir_of curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DENABLE_ARES=ON -DCURL_ZLIB=ON \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

log "re2"
cmake_build "$(dir_of re2)" -DRE2_BUILD_TESTING=OFF

log "libssh"
cmake_build "$(dir_of libssh)" -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
  -DWITH_GSSAPI=OFF -DWITH_ZLIB=ON -DWITH_SERVER=ON -DWITH_NACL=OFF -DWITH_PCAP=OFF \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON

log "googletest"
cmake_build "$(dir_of googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON

rm -rf "$work"
echo "built in $(($(date +%s) - started)) s on $(date -u +%FT%TZ)" >"$stamp"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"
