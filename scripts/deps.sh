# Sourced by the other scripts: installs the Debian packages that are missing.
# Usage: zq_need_packages pkg...
zq_need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    # A CI run may hold the package lock for a while: wait for it instead of failing.
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
    # Debian starts the Prometheus service it installs, and it listens on
    # 9090, the server's default control port: the tests run their own.
    if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
        "${sudo[@]}" systemctl disable --now prometheus >/dev/null 2>&1 || true
    fi
}

# What building the library and the programs needs (scripts/run.sh).
ZQ_RUN_PACKAGES=(qtbase5-dev cmake g++ make)
# The packages every full build needs: the programs (libcrypto for their SHA-256),
# the tests (valgrind for tests/tlshost, openssl for the TLS tests' certificates
# and s_client, pkg-config for tests/package, systemd for systemd-analyze in
# tests/service) and the benchmarks. Under CI a test tool that is missing
# fails the run (the test required_tools).
ZQ_BUILD_PACKAGES=("${ZQ_RUN_PACKAGES[@]}" libbenchmark-dev libssl-dev valgrind openssl pkg-config systemd)
# The network fault tests (tests/faults) and bench/slowlink: namespaces and
# veth (iproute2), drops (nftables), delay and loss (vde-switch, wirefilter),
# the reference throughput (iperf3).
ZQ_BUILD_PACKAGES+=(iproute2 nftables vde-switch vde-wirefilter iperf3)
# tests/metrics scrapes zqnet-host with a real Prometheus server and checks the
# page and the alert rules with promtool (both in the prometheus package).
ZQ_BUILD_PACKAGES+=(prometheus)

# Parallel build jobs: min(nproc, 8) unless ZQ_JOBS says otherwise.
zq_jobs() {
    if [ -n "${ZQ_JOBS:-}" ]; then
        echo "$ZQ_JOBS"
        return
    fi
    local n
    n="$(nproc 2>/dev/null || echo 2)"
    [ "$n" -gt 8 ] && n=8
    echo "$n"
}
