#!/usr/bin/env bash
# A first look at Zendry on a fresh machine: installs the Debian packages,
# builds zendrycli, and runs the service with a throw-away HOME on a task that
# watches a demo folder and mirrors it into a local destination folder. It
# makes a few changes, shows them arriving, shows the log and the last run
# report, and stops the service again.
#
#   bash scripts/demo.sh          run the demo, remove its folder afterwards
#   bash scripts/demo.sh --keep   keep the demo folder to look around
#
# The destination is chosen in one place (choose_destination below), so the
# demo can be pointed at another kind of destination without touching the
# rest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

keep=0
[ "${1:-}" = "--keep" ] && keep=1

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing the Debian packages (scripts/install-deps.sh)"
bash scripts/install-deps.sh

step "Building zendrycli"
build=${ZENDRY_DEMO_BUILD:-build/demo}
cmake -S . -B "$build" -G Ninja -DZENDRY_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target zendrycli
zendrycli=$root/$build/src/apps/zendrycli/zendrycli

demo=$(mktemp -d "${TMPDIR:-/tmp}/zendry-demo.XXXXXX")
export HOME=$demo/home           # the service keeps its state in $HOME/.zendry
watched=$demo/watched
mkdir -p "$HOME" "$watched"
daemon=""

cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "demo folder kept: $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

# Sets $dest (the task's destination address) and $mirror (a local folder
# where the demo can look at what arrived).
choose_destination() {
  mirror=$demo/mirror
  mkdir -p "$mirror"
  dest=$mirror
}

# waits up to 15 s for a shell test to hold
wait_for() {
  local i
  for i in $(seq 1 150); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $1" >&2
  return 1
}

show_mirror() {
  echo "mirror now holds:"
  (cd "$mirror" && find . -type f | sort | sed 's|^\./|  |')
}

choose_destination

step "Configuring one task: $watched -> $dest"
mkdir -p "$HOME/.zendry"
cat > "$HOME/.zendry/zendry.conf" <<CONF
# zendry.conf of the demo: one task, a quiet period of one second,
# deletions repeated, an HTML report of every run.
{
  "tasks": [
    {"src": "$watched", "dest": "$dest", "deletable": 1, "syncdur": 1}
  ],
  "access_key": "demo-access-key",
  "secret_key": "demo-secret-key",
  "report_mode": 1,
  "debug_level": 1
}
CONF
chmod 600 "$HOME/.zendry/zendry.conf"
sed 's/^/  /' "$HOME/.zendry/zendry.conf"

echo "hello from the demo" > "$watched/hello.txt"

step "Starting the service: zendrycli sync &"
"$zendrycli" sync &
daemon=$!
wait_for '[ -f "$HOME/.zendry/pid.zendrycli" ]'
echo "running as process $(cat "$HOME/.zendry/pid.zendrycli")"
wait_for '[ -f "$mirror/hello.txt" ]'
show_mirror

step "A second 'zendrycli sync' is refused while the first runs"
"$zendrycli" sync || true

step "Creating notes/todo.txt and photos/cat.jpg"
mkdir -p "$watched/notes" "$watched/photos"
echo "buy milk" > "$watched/notes/todo.txt"
head -c 300000 /dev/urandom > "$watched/photos/cat.jpg"
wait_for '[ -f "$mirror/notes/todo.txt" ] && cmp -s "$watched/photos/cat.jpg" "$mirror/photos/cat.jpg"'
show_mirror

step "Editing notes/todo.txt"
echo "buy bread too" >> "$watched/notes/todo.txt"
wait_for 'cmp -s "$watched/notes/todo.txt" "$mirror/notes/todo.txt"'
echo "mirror's notes/todo.txt:"
sed 's/^/  /' "$mirror/notes/todo.txt"

step "Renaming hello.txt to greeting.txt and deleting photos/cat.jpg"
mv "$watched/hello.txt" "$watched/greeting.txt"
rm "$watched/photos/cat.jpg"
wait_for '[ -f "$mirror/greeting.txt" ] && [ ! -e "$mirror/hello.txt" ] && [ ! -e "$mirror/photos/cat.jpg" ]'
show_mirror

step "The log ($HOME/.zendry/zendry.log, followed by 'zendrycli log')"
sleep 0.5
sed 's/^/  /' "$HOME/.zendry/zendry.log"

step "The last run's report"
report=$(ls -t "$HOME/.zendry/reportor"/report_*.html | head -n 1)
echo "$report:"
sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' -e 's/&gt;/>/g' -e 's/&lt;/</g' -e 's/  */ /g' "$report" |
  grep -v '^ *$' | sed 's/^/  /'

step "Stopping the service: zendrycli stop"
"$zendrycli" stop
wait "$daemon" 2>/dev/null || true
daemon=""
if [ -e "$HOME/.zendry/pid.zendrycli" ]; then
  echo "demo: the process-id file is still there" >&2
  exit 1
fi
echo "stopped; process-id file removed"

step "Done"
