#!/usr/bin/env bash
# One version everywhere: both programs' --version, the AppStream release and the Debian
# package name the same MAJOR.MINOR.PATCH, and the window's caption shows its MAJOR.MINOR.
# Usage: test_version.sh CAPTION_VERSION TONVALE TONVALE_CLI METAINFO CPACK_CONFIG
set -u
caption=$1 window=$2 cli=$3 metainfo=$4 cpack=$5
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

window_version=$("$window" --version) || fail "tonvale --version failed"
cli_version=$("$cli" --version) || fail "tonvale-cli --version failed"
version=${cli_version#tonvale-cli }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "tonvale-cli --version says '$cli_version'"
[[ $window_version == "tonvale $version" ]] ||
    fail "tonvale --version says '$window_version', tonvale-cli says '$cli_version'"
[[ ${version%.*} == "$caption" ]] ||
    fail "the window's caption says $caption, --version says $version"

releases=$(grep -oE '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[[ $releases == "$version" ]] || fail "the AppStream release is '$releases', not $version"
package=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$cpack")
[[ $package == "$version" ]] || fail "the package's version is '$package', not $version"

echo "version $version: $failures failures"
((failures == 0))
