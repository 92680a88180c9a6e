#!/usr/bin/env bash
# The link check on a small pair of pages: it passes what GitHub resolves
# (heading ids with code, punctuation and repeats, titles, folders, a link
# text across lines) and names exactly the broken links, none of those in code.
# Usage: doc_links_test.sh REPOSITORY_ROOT
set -uo pipefail
repo=$(cd "$1" && pwd)
expected='page.md: broken link missing.md (no such file)
page.md: broken link sub/other.md#no-such-heading (no such heading)
page.md: broken link #twice-2 (no such heading)
page.md: broken link #not-a-heading (no such heading)
page.md: broken link ../../../LICENSE (outside the repository)
page.md: broken link /etc/hosts (absolute path)'
actual=$(bash "$repo/tests/doc_links.sh" "$repo/tests/data/doc-links" page.md sub/other.md)
status=$?
[ "$status" -eq 1 ] || { echo "FAIL: the check exited $status, expected 1"; exit 1; }
[ "$actual" = "$expected" ] || { printf 'FAIL: expected\n%s\ngot\n%s\n' "$expected" "$actual"; exit 1; }
echo "link check: ok"
