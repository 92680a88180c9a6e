#!/usr/bin/env bash
# Every relative link in the Markdown pages leads somewhere: the file or folder
# exists inside the repository, and a #fragment names a heading of the page it
# points into (GitHub's heading ids: lower case, punctuation dropped, spaces as
# hyphens, -1, -2, ... after repeats). Web links are not fetched; links inside
# code are not links.
# Usage: doc_links.sh ROOT [PAGE.md ...]   (pages relative to ROOT; by default
# README.md, ARCHITECTURE.md and docs/*.md). Prints one line per broken link
# and exits 1 if any.
set -uo pipefail
export LC_ALL=C.UTF-8
root=$(cd "$1" && pwd -P) || exit 2
shift
cd "$root" || exit 2
if [ $# -eq 0 ]; then
  set -- README.md ARCHITECTURE.md docs/*.md
fi

# Each paragraph outside code fences on one line, with code spans removed.
prose() {
  awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^[ \t]*$/ { if (par != "") print par; par = ""; next }
    { par = (par == "" ? $0 : par " " $0) }
    END { if (par != "") print par }
  ' "$1" | sed 's/`[^`]*`//g'
}

# The text of each heading outside code fences.
headings() {
  awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^##?#?#?#?#?[ \t]/ {
      sub(/^#+[ \t]+/, ""); sub(/[ \t]+#+[ \t]*$/, ""); sub(/[ \t]+$/, "")
      print
    }
  ' "$1"
}

slug() {
  local text=$1
  while [[ $text =~ \[([^]]*)\]\([^\)]*\) ]]; do  # a link reads as its text
    text=${text/"${BASH_REMATCH[0]}"/"${BASH_REMATCH[1]}"}
  done
  text=${text//[\`*]/}
  text=${text,,}
  text=${text//[^[:alnum:]_ -]/}
  printf '%s\n' "${text// /-}"
}

declare -A anchor_known=() anchors_read=()
read_anchors() {
  local page=$1 heading id
  declare -A seen=()
  [ -z "${anchors_read[$page]:-}" ] || return 0
  anchors_read[$page]=1
  while IFS= read -r heading; do
    id=$(slug "$heading")
    if [ -n "${seen[$id]:-}" ]; then
      anchor_known["$page#$id-${seen[$id]}"]=1
      seen[$id]=$((seen[$id] + 1))
    else
      anchor_known["$page#$id"]=1
      seen[$id]=1
    fi
  done < <(headings "$page")
}

broken=0
report() { printf '%s: broken link %s (%s)\n' "$1" "$2" "$3"; broken=1; }

for page in "$@"; do
  [ -f "$page" ] || { report "$page" "$page" "no such page"; continue; }
  dir=$(dirname "$page")
  while IFS= read -r link; do
    target=${link#\](}
    target=${target%)}
    target=${target%%[[:space:]]*}          # drop a "title"
    case $target in
      [a-zA-Z]*:*) continue ;;              # https:, mailto: and the like
      /*) report "$page" "$target" "absolute path"; continue ;;
    esac
    path=${target%%#*}
    fragment=
    [[ $target == *'#'* ]] && fragment=${target#*#}
    path=$(printf '%b' "${path//%/\\x}")  # %20 and the like
    if [ -z "$path" ]; then
      file=$page
    else
      file="$dir/$path"
      [ -e "$file" ] || { report "$page" "$target" "no such file"; continue; }
      real=$(realpath -m "$file")
      [[ $real == "$root" || $real == "$root"/* ]] ||
        { report "$page" "$target" "outside the repository"; continue; }
      file=$(realpath --relative-to="$root" "$file")
    fi
    [ -n "$fragment" ] || continue
    [[ $file == *.md ]] || { report "$page" "$target" "a fragment of a file that is not Markdown"; continue; }
    read_anchors "$file"
    [ -n "${anchor_known["$file#$fragment"]:-}" ] || report "$page" "$target" "no such heading"
  done < <(prose "$page" | grep -oE '\]\([^)[:space:]]+([[:space:]]+"[^"]*")?\)')
done
exit "$broken"
