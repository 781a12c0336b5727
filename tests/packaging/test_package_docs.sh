#!/usr/bin/env bash
# The package's documents as an install lays them out (the same files the Debian package
# holds): a changelog whose last entry is this version, compressed as Debian keeps it, and
# a copyright file with a copyright notice (the years and the holder).
# Usage: test_package_docs.sh BUILD_DIR VERSION
set -u
build=$1 version=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/usr" >/dev/null || { echo "FAIL: install"; exit 1; }
doc=$work/usr/share/doc/tonvale

if gzip -t "$doc/changelog.gz" 2>/dev/null; then
    gzip -dc "$doc/changelog.gz" >"$work/changelog"
    entry=$(dpkg-parsechangelog -l "$work/changelog" 2>&1) || fail "changelog: $entry"
    [[ $(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null) == "$version" ]] ||
        fail "the changelog's last entry is not version $version: $entry"
else
    fail "no changelog.gz in $doc"
fi
grep -qE '^Copyright: [0-9]{4}(-[0-9]{4})? [^ ]' "$doc/copyright" ||
    fail "the copyright file has no notice with years and holder"

echo "package documents: $failures failures"
((failures == 0))
