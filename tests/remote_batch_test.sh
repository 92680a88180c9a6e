#!/usr/bin/env bash
# End to end: the recipe of docs/batch.md for many machines (GNU parallel over ssh),
# run as printed against an ssh server that this test starts on 127.0.0.1 on
# a port of its own, with a key made for the test and a hosts file that names
# that server twice. Nothing of the user's ~/.ssh is read: ssh gets its own
# configuration, key and known_hosts through PARALLEL_SSH.
# Needs root (sshd), openssh-server, parallel and rsync; exits 77 (skipped)
# without them.
# Usage: remote_batch_test.sh DIR_OF_MIDI0 REPOSITORY_ROOT
set -euo pipefail
bin_dir=$(cd "$1" && pwd)
repo=$(cd "$2" && pwd)
examples="$repo/examples"

source "$repo/tests/batch_music.sh"
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "sshd needs root"
for tool in /usr/sbin/sshd ssh ssh-keygen parallel rsync python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The recipe exactly as docs/batch.md prints it.
recipe=$(cat <<'RECIPE'
top=$PWD
(cd music && find . -type f \( -iname '*.mid' -o -iname '*.midi' -o -iname '*.kar' -o -iname '*.smf' \) -printf '%P\0' |
  parallel -0 --tag --sshloginfile "$top/hosts.txt" --workdir ... \
    --transferfile {} --return "$top"/./music-format0 --cleanup \
    'mkdir -p music-format0/{//} && midi0 ./{} music-format0/{} > /dev/null')
RECIPE
)
page=$(<"$repo/docs/batch.md")
[[ $page == *"$recipe"* ]] || fail "docs/batch.md no longer holds the recipe for many machines"

work=$(mktemp -d)
sshd_pid=
stop() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  [ -z "$sshd_pid" ] || wait "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# A port nobody listens on: the system hands out a free one.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -C midi0-test-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C midi0-test-user -f "$work/user_key"
# The "remote" hosts find the build's midi0 first on their PATH.
cat > "$work/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/user_key.pub
PidFile $work/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv PATH=$bin_dir:/usr/local/bin:/usr/bin:/bin
CONFIG
cat > "$work/ssh_config" <<CONFIG
Host music-a music-b
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $work/user_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
CONFIG
echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" > "$work/known_hosts"
export PARALLEL_SSH="ssh -F $work/ssh_config"

mkdir -p /run/sshd # sshd's privilege separation directory
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 50); do
  $PARALLEL_SSH music-a true 2>/dev/null && break
  kill -0 "$sshd_pid" 2>/dev/null || fail "sshd stopped: $(cat "$work/sshd.log")"
  sleep 0.1
done
$PARALLEL_SSH music-b 'command -v midi0' >/dev/null || fail "no midi0 through ssh: $(cat "$work/sshd.log")"
remote_home=$($PARALLEL_SSH music-a 'echo "$HOME"')
# (none before GNU parallel has first made its folder there)
remote_workdirs() { { find "$remote_home/.parallel/tmp" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | sort; }
workdirs_before=$(remote_workdirs)

# The folder the user starts from, with a space in its path.
top="$work/my collection"
mkdir -p "$top"
cd "$top"
printf '2/music-a\n2/music-b\n' > hosts.txt
source_of["top.mid"]=pianobooster__03-SkipToMyLoo.mid
make_music "$examples" "$bin_dir" "$work"
bad='x/bad \n one.mid'
mkdir -p music/x
cp "$examples/npm-midifile__MIDIBadTrackLength.mid" "music/$bad"

# As a user would run it, with a POSIX shell; the local parallel keeps its
# own files in a home of its own.
status=0
HOME="$work/home" sh -c "$recipe" > "$work/stdout.txt" 2> "$work/stderr.txt" || status=$?
[ "$status" -eq 1 ] || fail "recipe exited $status, expected 1 (one failed file): $(cat "$work/stderr.txt")"
[ ! -s "$work/stdout.txt" ] || fail "recipe wrote to stdout: $(cat "$work/stdout.txt")"

# The failed file: one line, its name, a tab and midi0's log line.
[ "$(wc -l < "$work/stderr.txt")" -eq 1 ] || fail "expected one line on stderr: $(cat "$work/stderr.txt")"
line=$(cat "$work/stderr.txt")
[ "${line%%$'\t'*}" = "$bad" ] || fail "failure not named as $bad: $line"
is_eof_log_line "${line#*$'\t'}" ||
  fail "not midi0's message after the name: $line"

# The same tree as a conversion on one machine, each file the same bytes.
for name in "${!source_of[@]}"; do
  [ -f "music-format0/$name" ] || fail "missing output: music-format0/$name"
  cmp -s "music-format0/$name" "$work/expected-${name##*/}" ||
    fail "music-format0/$name differs from a direct conversion"
done
outputs=$(find music-format0 -type f | wc -l)
[ "$outputs" -eq "${#source_of[@]}" ] || fail "$outputs files in music-format0, expected ${#source_of[@]}"
cmp -s "music/$bad" "$examples/npm-midifile__MIDIBadTrackLength.mid" || fail "the failed input was changed"

# --cleanup left no working folder on the hosts.
# Only the folders this run made count: another run of GNU parallel on the
# same host may make or remove its own meanwhile. parallel removes its
# folders over ssh as each job ends, so a moment is allowed for the last.
new_workdirs() { comm -13 <(printf '%s\n' "$workdirs_before") <(remote_workdirs) | grep . || true; }
for _ in 1 2 3 4 5 6 7 8 9 10; do
  [ -z "$(new_workdirs)" ] && break
  sleep 0.5
done
left=$(new_workdirs)
[ -z "$left" ] || fail "working folders left on the host: $left"

echo "batch recipe on many machines: ok"
