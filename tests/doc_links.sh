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
# A manual's section named in capitals after "under" ("bootblock(1),
# under WHAT IS REFUSED", "under OPTIONS and EXIT STATUS") is one that a
# manual page has.
sections=0
name_pattern='[A-Z][A-Z]\{1,\}\( [A-Z][A-Z]*\)*'
for page in README.md docs/*.md man/*.in; do
    for list in $(tr '\n' ' ' <"$page" | tr -s ' ' |
        grep -o "under $name_pattern\(\(, \|,\{0,1\} and \)$name_pattern\)*" | sed 's/^under //' | tr ' ' '~'); do
        for name in $(printf '%s\n' "$list" | sed 's/~and~/,/g; s/,~/,/g' | tr ',' ' '); do
            name=$(printf '%s' "$name" | tr '~' ' ')
            # Names in capitals that are not sections: "under QEMU".
            case $name in QEMU) continue ;; esac
            sections=$((sections + 1))
            cat man/*.in | grep -qx "\.S[HS] \"\{0,1\}$name\"\{0,1\}" ||
                { echo "$page: no manual page has a section $name"; missing=$((missing + 1)); }
        done
    done
done
[ "$checked" -gt 0 ] || { echo "no links found: the patterns no longer match"; exit 1; }
[ "$sections" -gt 0 ] || { echo "no manual sections named: the patterns no longer match"; exit 1; }
echo "$checked links and paths and $sections manual sections checked, $missing missing"
[ "$missing" -eq 0 ]
