# Shared by scripts/test and scripts/run: installs the Debian packages the project needs.
# Usage: . scripts/deps.sh; ensure_packages pkg...

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and running the program needs.
# libssl3 and ca-certificates: Qt's OpenSSL backend for TLS and the system's trusted authorities.
# qt6-translations-l10n: Qt's own texts (file dialogs, standard buttons) in Italian. scdoc: the
# manual pages. libssl-dev: OpenSSL's EVP interface for DKIM signatures.
BUILD_PACKAGES=(g++ cmake make pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libpsl-dev publicsuffix
                qt6-qpa-plugins fonts-dejavu-core libssl3 ca-certificates qt6-translations-l10n scdoc
                libssl-dev libspf2-dev)
# What the tests and benchmarks need on top: their real peers and tools. python3-dkim (with
# python3-nacl for Ed25519): the verifier of the DKIM signatures the engine makes. spamassassin:
# a receiver's filter judging a sent mail, run with local rules only (no network, no daemon).
TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev python3 python3-aiosmtpd
               dnsmasq-base sharutils xvfb xauth time openssl python3-dkim python3-nacl spamassassin)
# What the sanitized build (scripts/test --sanitize) and the fuzzers (fuzz/run) need on top:
# clang with its sanitizer and libFuzzer runtimes.
SANITIZE_PACKAGES=(clang libclang-rt-dev)
# What bench/run needs on top: postfix only for its smtp-sink and smtp-source tools (bench/run
# answers its configuration question with "No configuration" first), curl and GNU time.
BENCH_PACKAGES=(postfix curl python3 time)
# What scripts/package needs on top to build the Debian package (debian/control's Build-Depends
# are in BUILD_PACKAGES).
PACKAGE_PACKAGES=(debhelper dpkg-dev)
# What checks the built package: lintian, AppStream's validator and the desktop entry's.
PACKAGE_CHECK_PACKAGES=(lintian appstream desktop-file-utils)
