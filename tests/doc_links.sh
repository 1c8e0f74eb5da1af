#!/bin/sh
# SPDX-License-Identifier: MIT
# Every relative link in the README and the guides in docs/ leads to a file
# or folder of the tree, and so does every docs/ path that the README or a
# manual page names. Fails, naming each, when one does not; finding none
# at all means this check has stopped looking.
#   doc_links.sh SOURCE_DIR
set -eu
cd "$1"
missing=0 checked=0
check() {  # check <file that names it> <path from the top of the tree>
    checked=$((checked + 1))
    [ -e "$2" ] || { echo "$1: $2 is missing"; missing=$((missing + 1)); }
}
for page in README.md docs/*.md; do
    dir=$(dirname "$page")
    # ](target) or ](target#anchor); web links and anchors alone are not files.
    for target in $(grep -o '](\([^)#]*\)[#)]' "$page" | sed 's/^](//; s/[#)]$//'); do
        case $target in http://* | https://* | mailto:* | '') continue ;; esac
        check "$page" "$dir/$target"
    done
done
for page in README.md man/*.in; do
    for path in $(grep -o 'docs/[A-Za-z0-9_./-]*[A-Za-z0-9_/]' "$page"); do
        check "$page" "$path"
    done
done
[ "$checked" -gt 0 ] || { echo "no links found: the patterns no longer match"; exit 1; }
echo "$checked links and paths checked, $missing missing"
[ "$missing" -eq 0 ]
