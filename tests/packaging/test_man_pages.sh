#!/usr/bin/env bash
# The man pages as man shows them: both render without a warning, tonvale-cli(1)
# describes every option that `tonvale-cli --help` gives a command (the command list
# itself is made from --help, the descriptions are written by hand), and the pages name
# what the sources read: every TONVALE_ variable, and each setting the window keeps.
# Usage: test_man_pages.sh SOURCE_DIR TONVALE_CLI PAGE.1.gz...
set -u
source_dir=$1 cli=$2
shift 2
failures=0
export LC_ALL=C.UTF-8 MANWIDTH=200
for page in "$@"; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
        echo "FAIL: $page: $warnings"
        failures=$((failures + 1))
    fi
done

cli_page=$(printf '%s\n' "$@" | grep 'tonvale-cli\.1')
described=$(man -l "$cli_page" 2>/dev/null | col -b | sed -n '/^COMMAND OPTIONS/,/^[A-Z]/p')
help=$("$cli" --help) || { echo "FAIL: $cli --help"; exit 1; }
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk '/^  [a-z]/ {print $1}' | sort -u)
[[ -n $commands ]] || { echo "FAIL: no commands in --help"; exit 1; }
for command in $commands; do
    # The command's own part: from its heading to the next heading.
    part=$(awk -v c="$command" '/^   [a-z]/ {on = ($1 == c)} on' <<<"$described")
    [[ -n $part ]] || { echo "FAIL: no options described for $command"; failures=$((failures + 1)); }
    usage=$(grep -E "^  $command( |$)" <<<"$help")
    for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$usage" | sort -u); do
        grep -qE -- "^       .*$option( |,|$)" <<<"$part" ||
            { echo "FAIL: $command $option is not described"; failures=$((failures + 1)); }
    done
done

# A section of a page as man shows it, from its heading to the next heading.
section() { # PAGE HEADING
    man -l "$1" 2>/dev/null | col -b | sed -n "/^$2\$/,/^[A-Z]/p"
}
window_page=$(printf '%s\n' "$@" | grep '/tonvale\.1')
# The variables the programs read; the window reads the lookup library's.
read_by() { grep -rhoE --include='*.cpp' '"TONVALE_[A-Z_]+"' "$@" | tr -d '"' | sort -u; }
cli_env=$(section "$cli_page" ENVIRONMENT)
for variable in $(read_by "$source_dir"/{cli,drive,meta,rip,Src}); do
    grep -qE -- "^       .*\b$variable\b" <<<"$cli_env" ||
        { echo "FAIL: tonvale-cli(1) does not name $variable"; failures=$((failures + 1)); }
done
window_env=$(section "$window_page" ENVIRONMENT)
for variable in $(read_by "$source_dir"/{app,drive,meta}); do
    grep -qE -- "^       .*\b$variable\b" <<<"$window_env" ||
        { echo "FAIL: tonvale(1) does not name $variable"; failures=$((failures + 1)); }
done
# Each key the window reads or writes in its settings, and the group of the written files.
window_files=$(section "$window_page" FILES)
for key in $(grep -rhoE '"Configuration/[A-Za-z]+"' "$source_dir"/app | cut -d/ -f2 | tr -d '"' | sort -u); do
    grep -qE -- "\b$key=" <<<"$window_files" ||
        { echo "FAIL: tonvale(1) does not describe $key="; failures=$((failures + 1)); }
done
grep -q '"Written/"' "$source_dir"/app/*.cpp && ! grep -qE -- '\bWritten\b' <<<"$window_files" &&
    { echo "FAIL: tonvale(1) does not describe group Written"; failures=$((failures + 1)); }
# The window looks the disc up: its page says so, and how to turn it off.
window_text=$(man -l "$window_page" 2>/dev/null | col -b)
for said in MusicBrainz "Lookup=false"; do
    grep -q -- "$said" <<<"$window_text" ||
        { echo "FAIL: tonvale(1) does not say $said"; failures=$((failures + 1)); }
done

echo "man pages: $failures failures"
((failures == 0))
