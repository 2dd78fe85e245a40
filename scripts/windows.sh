#!/usr/bin/env bash
# The Windows x64 build: cross-compiles the library, the programs, the tests and
# the examples with MinGW-w64, runs CTest under Wine and leaves the release zip
# in build-windows/.
#
#   scripts/windows.sh            everything; the last lines are CTest's summary
#   scripts/windows.sh --qt-only  only the Qt for Windows cache
#
# Qt for Windows is cross-built once from Debian's own source package of the
# Qt version Debian ships, into ${XDG_CACHE_HOME:-$HOME/.cache}/zqnet/, and
# reused from there. The source comes through apt from the configured Debian
# archive (its deb entries, as deb-src), nothing else.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"

qt_only=0
[ "${1:-}" = "--qt-only" ] && qt_only=1

zq_need_packages g++-mingw-w64-x86-64-posix wine64 cmake ninja-build dpkg-dev make perl python3 qtbase5-dev

jobs="${ZQ_JOBS:-$(zq_jobs)}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zqnet"
qt_version="$(dpkg-query -W -f='${source:Upstream-Version}' libqt5core5a)"
qt_version="${qt_version%%+*}"
qt_deb_version="$(dpkg-query -W -f='${source:Version}' libqt5core5a)"
qt_prefix="$cache/qt-$qt_version-mingw64"

# MinGW-w64's default "win32" thread model has no std::thread; Qt and the
# project both use the "posix" compilers, whatever the alternatives say.
toolbin="$cache/mingw-posix-bin"
mkdir -p "$toolbin"
for tool in gcc g++; do
    ln -sf "$(command -v x86_64-w64-mingw32-$tool-posix)" "$toolbin/x86_64-w64-mingw32-$tool"
done

log() { echo "-- windows: $*" >&2; }

# A deb-src twin of every configured Debian deb entry, in a private apt state
# so the machine's own apt configuration and lists stay as they are.
fetch_qt_source() {
    local dest="$1" aptdir="$cache/apt"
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
    local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
               -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
               -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
    "${apt[@]}" update >/dev/null
    mkdir -p "$dest"
    (cd "$dest" && { "${apt[@]}" source "qtbase-opensource-src=$qt_deb_version" \
                     || "${apt[@]}" source qtbase-opensource-src; })
}

build_qt() {
    local work="$cache/qt-build"
    log "building Qt $qt_version for x86_64-w64-mingw32 into $qt_prefix (once)"
    rm -rf "$work" "$qt_prefix"
    mkdir -p "$work"
    fetch_qt_source "$work/src" >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log" >&2; return 1; }
    local srcdir
    srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n1)"
    [ -n "$srcdir" ] || { log "no Qt source tree in $work/src"; return 1; }
    mkdir -p "$work/obj"
    local t0=$SECONDS
    (cd "$work/obj" && PATH="$toolbin:$PATH" "$srcdir/configure" \
        -prefix "$qt_prefix" -opensource -confirm-license \
        -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
        -release -shared -nomake examples -nomake tests \
        -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-glib -no-openssl \
        -qt-zlib -qt-pcre \
        -no-sql-db2 -no-sql-ibase -no-sql-mysql -no-sql-oci -no-sql-odbc \
        -no-sql-psql -no-sql-sqlite -no-sql-sqlite2 -no-sql-tds \
        >"$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log" >&2; return 1; }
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
    touch "$qt_prefix/.zqnet-complete"
    rm -rf "$work"
}

if [ -f "$qt_prefix/.zqnet-complete" ]; then
    log "using cached Qt $qt_version in $qt_prefix"
else
    build_qt
fi
[ "$qt_only" = 1 ] && exit 0

build="$repo/build-windows"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[ -x "$wine" ] || { log "no wine64 found"; exit 1; }
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
winpthread="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
# Where Wine looks for the DLLs the build's programs load.
winepath="$qt_prefix/bin;$gcc_runtime;$winpthread;$build/src"

# The Linux programs, for the test that runs them against the Windows ones.
linux_build="$repo/build"
if [ -f "$linux_build/CMakeCache.txt" ]; then
    cmake --build "$linux_build" -j"$jobs" --target tst_e2e >/dev/null
else
    "$repo/scripts/build.sh" "$linux_build" >/dev/null
fi

t0=$SECONDS
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt_prefix" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" \
    -DZQ_TEST_WINEPATH="$winepath" \
    -DZQ_LINUX_BUILD_DIR="$linux_build" >/dev/null
cmake --build "$build" -j"$jobs"
log "cross-built in $((SECONDS - t0)) s"
(cd "$build" && cpack -G ZIP >/dev/null)
log "release: $(ls "$build"/zqNetServer-*-win64.zip)"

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

ctest --test-dir "$build" --output-on-failure -j"${ZQ_CTEST_JOBS:-4}" --timeout 300
