# shellcheck shell=bash
# Shell functions the checks share; sourced, not run.

# Installs these packages from Debian's archive; nothing when none is named.
install_missing() {
  [ $# -gt 0 ] || return 0
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

# A scratch dpkg root at ROOT that records the named packages of this host as
# installed, so that dpkg checks a package's dependencies against their real
# versions: scratch_dpkg_root ROOT PACKAGE...
scratch_dpkg_root() {
  local root=$1 package
  shift
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  dpkg-query --status "$@" > "$root/var/lib/dpkg/status"
  for package in $(dpkg-query --show --showformat='${binary:Package}\n' "$@"); do
    : > "$root/var/lib/dpkg/info/$package.list"
  done
}

# Each check's progress and failure lines, named after the check's script.
check_name=$(basename "${BASH_SOURCE[1]:-$0}" .sh)
fail() { echo "$check_name: FAIL: $*" >&2; exit 1; }
step() { echo "$check_name: $*"; }
