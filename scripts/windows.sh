#!/usr/bin/env bash
# The Windows x64 build: cross-compiles the library, the programs, the tests and
# the examples with MinGW-w64, runs CTest under Wine and leaves the release zip
# in build-windows/.
#
#   scripts/windows.sh            everything; the last lines are CTest's summary and
#                                 the count of Qt Test rows passed, failed and skipped
#   scripts/windows.sh --qt-only  only the OpenSSL and Qt for Windows caches
#
# OpenSSL and Qt for Windows are cross-built once from Debian's own source
# packages, OpenSSL of the version the archive offers and Qt of the version
# Debian ships, into ${XDG_CACHE_HOME:-$HOME/.cache}/zqnet/, and reused from
# there. The sources come through apt from the configured Debian archive (its
# deb entries, as deb-src), nothing else. Qt loads OpenSSL at run time, so the
# OpenSSL DLLs travel beside the programs: on the tests' DLL path and in the
# release zip.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"

qt_only=0
[ "${1:-}" = "--qt-only" ] && qt_only=1

# openssl: the Linux program that makes the tests' certificates.
zq_need_packages g++-mingw-w64-x86-64-posix wine64 cmake ninja-build dpkg-dev make perl python3 \
    qtbase5-dev openssl

jobs="${ZQ_JOBS:-$(zq_jobs)}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zqnet"
qt_version="$(dpkg-query -W -f='${source:Upstream-Version}' libqt5core5a)"
qt_version="${qt_version%%+*}"
qt_deb_version="$(dpkg-query -W -f='${source:Version}' libqt5core5a)"

# The configurations, written into each cache's stamp: a cache whose stamp
# differs is built again.
openssl_config=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- shared no-tests)
# The places the DLLs look for openssl.cnf, engines and providers. OpenSSL
# derives them from the install prefix, which here is a folder of the build
# machine: on Windows that path would name a folder any user may create, and
# a configuration file there is read by every program that loads the DLLs.
# These are the defaults of OpenSSL's own Windows builds, writable by
# administrators only.
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
qt_config=(-opensource -confirm-license
    -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -release -shared -nomake examples -nomake tests
    -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-glib -openssl-runtime
    -qt-zlib -qt-pcre
    -no-sql-db2 -no-sql-ibase -no-sql-mysql -no-sql-oci -no-sql-odbc
    -no-sql-psql -no-sql-sqlite -no-sql-sqlite2 -no-sql-tds)

# MinGW-w64's default "win32" thread model has no std::thread; Qt and the
# project both use the "posix" compilers, whatever the alternatives say.
toolbin="$cache/mingw-posix-bin"
mkdir -p "$toolbin"
for tool in gcc g++; do
    ln -sf "$(command -v x86_64-w64-mingw32-$tool-posix)" "$toolbin/x86_64-w64-mingw32-$tool"
done

log() { echo "-- windows: $*" >&2; }

# apt-get in a private state whose sources are a deb-src twin of every
# configured Debian deb entry, so the machine's own apt configuration and
# lists stay as they are.
aptdir="$cache/apt-src"
apt_src=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
         -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
         -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
prepare_source_lists() {
    rm -rf "$aptdir"
    mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        grep -q 'debian' "$f" || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$aptdir/sources.list.d/$(basename "$f")"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        grep -E '^deb [^#]*debian' "$f" | sed -E 's/^deb /deb-src /' >> "$aptdir/sources.list.d/debian-src.list" || true
    done
    "${apt_src[@]}" update >/dev/null
}

# fetch_source <dest> <package> [version...]: the first version that can be
# fetched, the newest of the lists when none is given. An archive may list a
# version whose files its mirror no longer has.
fetch_source() {
    local dest="$1" package="$2" version
    shift 2
    [ -f "$aptdir/.ready" ] || { prepare_source_lists && touch "$aptdir/.ready"; }
    local versions=("$@")
    if [ ${#versions[@]} -eq 0 ]; then
        mapfile -t versions < <("${apt_src[@]/#apt-get/apt-cache}" showsrc "$package" 2>/dev/null \
            | awk '/^Version:/ { print $2 }' | sort -V -r -u)
    fi
    mkdir -p "$dest"
    for version in "${versions[@]}"; do
        (cd "$dest" && "${apt_src[@]}" source "$package=$version") && return 0
        rm -rf "${dest:?}"/*
    done
    log "no source of $package could be fetched (tried: ${versions[*]:-none})"
    return 1
}

# The newest complete cache among the given folders whose stamp is the given text.
find_cache() {
    local stamp="$1" dir found=""
    shift
    for dir in "$@"; do
        [ -f "$dir/.zqnet-complete" ] && [ "$(cat "$dir/.zqnet-complete")" = "$stamp" ] && found="$dir"
    done
    echo "$found"
}

# dsc_version <folder> <package>: the Debian version of the source package
# apt-get source left in the folder, from its .dsc file's name.
dsc_version() {
    local dsc
    dsc="$(find "$1" -maxdepth 1 -name "$2_*.dsc" | head -n1)"
    [ -n "$dsc" ] || { log "no $2 .dsc in $1"; return 1; }
    dsc="${dsc##*/$2_}"
    echo "${dsc%.dsc}"
}

# source_version <cache> <package> <upstream version> [first choice]: the
# Debian source version a cache was built from. A cache records it when it
# is built; for one made before it did, it is the version the build fetched
# first: the first choice when the archive lists it, else the newest version
# of that upstream release the archive lists.
source_version() {
    local prefix="$1" package="$2" upstream="$3" first="${4:-}" version
    if [ -s "$prefix/.zqnet-source" ]; then
        cat "$prefix/.zqnet-source"
        return 0
    fi
    [ -f "$aptdir/.ready" ] || { prepare_source_lists && touch "$aptdir/.ready"; }
    version="$("${apt_src[@]/#apt-get/apt-cache}" showsrc "$package" 2>/dev/null \
        | awk '/^Version:/ { print $2 }' | grep -E "^([0-9]+:)?${upstream//./\\.}([-+~]|$)" | sort -V -r -u)"
    if [ -n "$first" ] && grep -qxF "$first" <<<"$version"; then
        version="$first"
    else
        version="$(head -n1 <<<"$version")"
    fi
    [ -n "$version" ] || { log "the archive lists no $package $upstream, the source of $prefix"; return 1; }
    log "$prefix has no record of its source; recording $package $version"
    echo "$version" > "$prefix/.zqnet-source"
    echo "$version"
}

# OpenSSL's libssl and libcrypto DLLs, their import libraries and headers:
# what Qt's configure checks and what Qt loads at run time.
build_openssl() {
    local work="$cache/openssl-build"
    rm -rf "$work"
    mkdir -p "$work"
    local t0=$SECONDS
    fetch_source "$work/src" openssl >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log" >&2; return 1; }
    local srcdir
    srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)"
    [ -n "$srcdir" ] || { log "no OpenSSL source tree in $work/src"; return 1; }
    local version="${srcdir##*/openssl-}"
    openssl_prefix="$cache/openssl-$version-mingw64"
    local debian_version
    debian_version="$(dsc_version "$work/src" openssl)" || return 1
    log "building OpenSSL $version for x86_64-w64-mingw32 into $openssl_prefix (once)"
    rm -rf "$openssl_prefix"
    mkdir -p "$work/obj"
    (cd "$work/obj" && export PATH="$toolbin:$PATH" \
        && "$srcdir/Configure" "${openssl_config[@]}" --prefix="$openssl_prefix" --libdir=lib \
        && make -j"$jobs" build_libs "${openssl_dirs[@]}" && make install_dev) >"$work/build.log" 2>&1 \
        || { tail -n 40 "$work/build.log" >&2; return 1; }
    # The DLLs and their import libraries are what anything here links or loads.
    rm -f "$openssl_prefix/lib/libssl.a" "$openssl_prefix/lib/libcrypto.a"
    ls "$openssl_prefix"/bin/libssl-*.dll "$openssl_prefix"/bin/libcrypto-*.dll >/dev/null \
        || { log "OpenSSL install is incomplete: no DLLs"; return 1; }
    if grep -q -a -F "$openssl_prefix" "$openssl_prefix"/bin/*.dll; then
        log "the OpenSSL DLLs name the build machine's $openssl_prefix"
        return 1
    fi
    echo "$debian_version" > "$openssl_prefix/.zqnet-source"
    echo "$openssl_stamp" > "$openssl_prefix/.zqnet-complete"
    log "OpenSSL built in $((SECONDS - t0)) s"
    rm -rf "$work"
}

build_qt() {
    local work="$cache/qt-ssl-build"
    log "building Qt $qt_version for x86_64-w64-mingw32 into $qt_prefix (once)"
    rm -rf "$work" "$qt_prefix"
    mkdir -p "$work"
    fetch_source "$work/src" qtbase-opensource-src "$qt_deb_version" >"$work/fetch.log" 2>&1 \
        || fetch_source "$work/src" qtbase-opensource-src >>"$work/fetch.log" 2>&1 \
        || { cat "$work/fetch.log" >&2; return 1; }
    local srcdir
    srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n1)"
    [ -n "$srcdir" ] || { log "no Qt source tree in $work/src"; return 1; }
    local debian_version
    debian_version="$(dsc_version "$work/src" qtbase-opensource-src)" || return 1
    mkdir -p "$work/obj"
    local t0=$SECONDS
    (cd "$work/obj" && PATH="$toolbin:$PATH" "$srcdir/configure" \
        -prefix "$qt_prefix" "${qt_config[@]}" OPENSSL_INCDIR="$openssl_prefix/include" \
        >"$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log" >&2; return 1; }
    # Without the headers configure quietly leaves TLS out.
    grep -Eq '^ *OpenSSL \.+ yes' "$work/configure.log" \
        || { log "Qt's configure found no OpenSSL in $openssl_prefix/include"; return 1; }
    log "Qt configured in $((SECONDS - t0)) s"
    t0=$SECONDS
    # Only the modules the project uses, and the host tools they need.
    local subs=(moc rcc corelib network testlib winmain) sub
    (cd "$work/obj" && export PATH="$toolbin:$PATH" \
        && make sub-src-qmake_all \
        && make -C src -j"$jobs" "${subs[@]/#/sub-}") >"$work/make.log" 2>&1 \
        || { tail -n 40 "$work/make.log" >&2; return 1; }
    log "Qt built in $((SECONDS - t0)) s"
    (cd "$work/obj" && export PATH="$toolbin:$PATH" \
        && make sub-qmake-qmake-aux-pro-install_subtargets install_mkspecs \
        && for sub in "${subs[@]}"; do make -C src "sub-$sub-install_subtargets" || exit 1; done) \
        >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; return 1; }
    [ -f "$qt_prefix/lib/cmake/Qt5Core/Qt5CoreConfig.cmake" ] \
        || { log "Qt install is incomplete: no Qt5CoreConfig.cmake"; return 1; }
    echo "$debian_version" > "$qt_prefix/.zqnet-source"
    echo "$qt_stamp" > "$qt_prefix/.zqnet-complete"
    rm -rf "$work"
}

rm -f "$aptdir/.ready"
mapfile -t openssl_caches < <(ls -d "$cache"/openssl-*-mingw64 2>/dev/null | sort -V)
openssl_stamp="${openssl_config[*]} ${openssl_dirs[*]}"
openssl_prefix="$(find_cache "$openssl_stamp" "${openssl_caches[@]}")"
if [ -n "$openssl_prefix" ]; then
    log "using cached OpenSSL in $openssl_prefix"
else
    build_openssl
fi
# Qt takes OpenSSL's headers and, at run time, the DLLs named after its
# major version (libssl-3-x64.dll); a newer release of the same major
# version needs no new Qt.
openssl_major="$(sed -nE 's/^# *define +OPENSSL_VERSION_MAJOR +([0-9]+).*/\1/p' \
    "$openssl_prefix/include/openssl/opensslv.h")"
[ -n "$openssl_major" ] || { log "no OPENSSL_VERSION_MAJOR in $openssl_prefix"; exit 1; }
qt_prefix="$cache/qt-$qt_version-mingw64-openssl$openssl_major"
qt_stamp="${qt_config[*]} openssl-major=$openssl_major"
if [ -n "$(find_cache "$qt_stamp" "$qt_prefix")" ]; then
    log "using cached Qt $qt_version in $qt_prefix"
else
    build_qt
fi
# The Debian source versions the caches were built from, for the kit's
# notices; here, so that a run with the network (--qt-only) leaves them
# recorded for a run without it. The Qt DLLs' copyright file in the kit is
# the one of Debian's Qt, so that Qt must be of the very source version the
# Windows Qt was built from.
openssl_version="${openssl_prefix##*/openssl-}"
openssl_version="${openssl_version%-mingw64}"
openssl_source="$(source_version "$openssl_prefix" openssl "$openssl_version")"
qt_source="$(source_version "$qt_prefix" qtbase-opensource-src "$qt_version" "$qt_deb_version")"
[ "$qt_source" = "$qt_deb_version" ] || {
    log "the Windows Qt in $qt_prefix is built from qtbase-opensource-src $qt_source, the installed Qt" \
        "(whose copyright file the kit carries) from $qt_deb_version: delete $qt_prefix to build it again"
    exit 1
}
[ "$qt_only" = 1 ] && exit 0

build="$repo/build-windows"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[ -x "$wine" ] || { log "no wine64 found"; exit 1; }
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
winpthread="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
# Where Wine looks for the DLLs the build's programs load.
winepath="$qt_prefix/bin;$openssl_prefix/bin;$gcc_runtime;$winpthread;$build/src"

# The Linux programs, for the test that runs them against the Windows ones.
linux_build="$repo/build"
if [ -f "$linux_build/CMakeCache.txt" ]; then
    cmake --build "$linux_build" -j"$jobs" --target tst_e2e tst_kithost >/dev/null
else
    "$repo/scripts/build.sh" "$linux_build" >/dev/null
fi

# What the kit says it is made of, and the licence texts it carries: the
# files Debian installs with the packages it was built from.
kit_licenses="$build/kit-licenses"
rm -rf "$kit_licenses"
mkdir -p "$kit_licenses"
for text in /usr/share/common-licenses/LGPL-3:LGPL-3 /usr/share/common-licenses/GPL-3:GPL-3 \
    /usr/share/common-licenses/Apache-2.0:Apache-2.0 \
    /usr/share/doc/libqt5core5a/copyright:qtbase.copyright \
    /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright:gcc-runtime.copyright \
    /usr/share/doc/mingw-w64-x86-64-dev/copyright:mingw-w64.copyright; do
    [ -s "${text%%:*}" ] || { log "no ${text%%:*} for the kit's licences"; exit 1; }
    cp "${text%%:*}" "$kit_licenses/${text##*:}"
done
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$kit_licenses/gcc-runtime.copyright" \
    || { log "the GCC runtime's copyright file has no runtime library exception"; exit 1; }
kit_values=(
    -DZQ_KIT_LICENSE_DIR="$kit_licenses"
    -DZQ_KIT_QT_VERSION="$qt_version"
    -DZQ_KIT_QT_SOURCE="$qt_source"
    -DZQ_KIT_QT_CONFIGURE="${qt_config[*]}"
    -DZQ_KIT_OPENSSL_VERSION="$openssl_version"
    -DZQ_KIT_OPENSSL_SOURCE="$openssl_source"
    -DZQ_KIT_OPENSSL_CONFIGURE="${openssl_config[*]} ${openssl_dirs[*]}"
    -DZQ_KIT_GCC_VERSION="$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime | sed -E 's/-.*//')"
    -DZQ_KIT_GCC_PACKAGE="$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime)"
    -DZQ_KIT_GCC_SOURCE="$(dpkg-query -W -f='${source:Version}' gcc-mingw-w64-x86-64-posix-runtime)"
    -DZQ_KIT_MINGW_VERSION="$(dpkg-query -W -f='${source:Upstream-Version}' mingw-w64-x86-64-dev)"
    -DZQ_KIT_MINGW_PACKAGE="$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)")

t0=$SECONDS
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt_prefix" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" \
    -DZQ_TEST_WINEPATH="$winepath" \
    -DZQ_OPENSSL_RUNTIME_DIR="$openssl_prefix/bin" \
    -DZQ_LINUX_BUILD_DIR="$linux_build" "${kit_values[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
log "cross-built in $((SECONDS - t0)) s"
(cd "$build" && cpack -G ZIP >/dev/null)
cmake --build "$build" --target windows_sdk >/dev/null
for zip in "$build"/zqNetServer-*-win64.zip "$build"/zqNetServer-*-win64-sdk.zip; do
    log "release: $zip ($(stat -c %s "$zip") bytes)"
done

# A prefix of this run alone, its wineserver started here (sockets live in
# wineserver, so it must share the tests' network namespace) and kept up for
# the whole run, with Wine's background services started before any test:
# a service started by a test would hold that test's standard output open.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
"$wineserver" -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
stop_wine() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
t0=$SECONDS
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" cmd /c exit >/dev/null 2>&1 </dev/null
log "Wine prefix ready in $((SECONDS - t0)) s"

status=0
ctest --test-dir "$build" --output-on-failure -j"${ZQ_CTEST_JOBS:-4}" --timeout 300 || status=$?

# Qt Test's rows over every test of the run, from each test's "Totals:" line;
# docs/windows.md says why each skipped row is skipped.
testlog="$build/Testing/Temporary/LastTest.log"
if [ -f "$testlog" ]; then
    awk '/^Totals: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped/ {
             p += $2; f += $4; s += $6; n++ }
         END { printf "Qt Test rows in %d test programs: %d passed, %d failed, %d skipped\n", n, p, f, s }' "$testlog"
    grep -E '^SKIP +: ' "$testlog" | sed -E 's/^SKIP +: /  skipped: /' | sort
fi
# Under Wine a test program now and then fails to start at all, ending at
# once without a line of output, or hangs in its exit after its last row
# (tls: every row passed, then no exit within the timeout). Failed tests run
# again, alone, up to twice, and the run passes only if each passes in one of
# those runs; every result stays in the log.
for round in 1 2; do
    [ "$status" -ne 0 ] || break
    cp "$testlog" "$build/Testing/Temporary/LastTest-before-rerun-$round.log" 2>/dev/null || true
    log "some tests failed (above); running them again, one at a time (rerun $round of 2)"
    status=0
    ctest --test-dir "$build" --rerun-failed --output-on-failure -j1 --timeout 300 || status=$?
    if [ "$status" -eq 0 ]; then
        log "every test that failed passed when run again: the failures above are the earlier runs'"
    fi
done
exit "$status"
