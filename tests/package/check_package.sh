#!/usr/bin/env bash
# Builds the Debian package with scripts/package and checks it as Debian's tools do: lintian
# (no error, no warning), the AppStream metadata (appstreamcli validate --no-net), the desktop
# entry (desktop-file-validate) and the files the package must hold.
# Run as root it installs its tools first; run as another user without them it is skipped
# (exit 77). VANDORO_SKIP_PACKAGE_TEST=1 skips it too.
# Usage: check_package.sh WORK_FOLDER
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:?usage: check_package.sh WORK_FOLDER}"
. "$root/scripts/deps.sh"

if [ "${VANDORO_SKIP_PACKAGE_TEST:-0}" = 1 ]; then
    echo "Skipped: VANDORO_SKIP_PACKAGE_TEST=1."
    exit 77
fi
if [ "$(id -u)" -eq 0 ]; then
    ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${PACKAGE_CHECK_PACKAGES[@]}"
else
    missing=()
    for tool in dpkg-buildpackage dh scdoc lintian appstreamcli desktop-file-validate; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Skipped: ${missing[*]} not installed, and only root may install them (scripts/deps.sh:" \
             "PACKAGE_PACKAGES, PACKAGE_CHECK_PACKAGES)."
        exit 77
    fi
fi

rm -rf "$work"
mkdir -p "$work"
VANDORO_PACKAGE_DIR="$work" VANDORO_PACKAGE_WORK="$work/build" "$root/scripts/package" >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "scripts/package failed; the whole log is $work/build.log" >&2
    exit 1
}
debs=("$work"/vandoro_*.deb)
deb="${debs[0]}"
echo "Built $(basename "$deb")"

status=0
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for file in ./usr/bin/vandoro ./usr/bin/vandoro-send ./usr/share/applications/vandoro.desktop \
            ./usr/share/metainfo/vandoro.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/vandoro.svg \
            ./usr/share/man/man1/vandoro.1.gz ./usr/share/man/man1/vandoro-send.1.gz \
            ./usr/share/doc/vandoro/copyright; do
    grep -qxF "$file" <<<"$contents" || { echo "missing from the package: $file" >&2; status=1; }
done

echo "lintian:"
lintian --fail-on error,warning "$deb" || status=1

dpkg-deb -x "$deb" "$work/root"
echo "appstreamcli validate --no-net:"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/vandoro.metainfo.xml" || status=1
echo "desktop-file-validate:"
desktop-file-validate "$work/root/usr/share/applications/vandoro.desktop" || status=1

exit $status
