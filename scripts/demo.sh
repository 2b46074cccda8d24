#!/usr/bin/env bash
# A first look at Zendry on a fresh machine: installs the Debian packages,
# builds zendrycli and vornad (the local server of the cloud protocol), starts
# vornad on loopback, and runs the service with a throw-away HOME on a task
# that watches a demo folder and mirrors it into a bucket of that server. It
# makes a few changes, shows the objects arriving, shows the log and the last
# run report, and stops the service and the server again.
#
#   bash scripts/demo.sh          run the demo, remove its folder afterwards
#   bash scripts/demo.sh --keep   keep the demo folder to look around
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

keep=0
[ "${1:-}" = "--keep" ] && keep=1

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing the Debian packages (scripts/install-deps.sh)"
bash scripts/install-deps.sh

step "Building zendrycli and vornad"
build=${ZENDRY_DEMO_BUILD:-build/demo}
cmake -S . -B "$build" -G Ninja -DZENDRY_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target zendrycli vornad
zendrycli=$root/$build/src/apps/zendrycli/zendrycli
vornad=$root/$build/tools/vornad/vornad

demo=$(mktemp -d "${TMPDIR:-/tmp}/zendry-demo.XXXXXX")
export HOME=$demo/home           # the service keeps its state in $HOME/.zendry
watched=$demo/watched
mkdir -p "$HOME" "$watched"
daemon=""
server=""

cleanup() {
  local p
  for p in "$daemon" "$server"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  if [ "$keep" = 1 ]; then
    echo "demo folder kept: $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

# Keys made up for this run only: the server accepts them, the service signs
# with them.
access_key=demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
secret_key=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
bucket=demo

# Starts vornad on a free loopback port; sets $endpoint.
start_server() {
  mkdir -p "$demo/vornad"
  printf '%s %s\n' "$access_key" "$secret_key" > "$demo/vornad/keys.txt"
  "$vornad" --data "$demo/vornad/data" --keys-file "$demo/vornad/keys.txt" --port 0 \
    --port-file "$demo/vornad/port" --quiet > "$demo/vornad/out.log" 2>&1 &
  server=$!
  wait_for '[ -s "$demo/vornad/port" ]'
  endpoint=http://127.0.0.1:$(cat "$demo/vornad/port")
  echo "vornad listening on $endpoint"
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

# The bucket's objects, one per line: key and size.
objects() { "$vornad" ls --data "$demo/vornad/data" "$bucket" | cut -f2,3 | sort; }
has() { objects | cut -f1 | grep -qxF "$1"; }
# The object equals the local file.
same() { "$vornad" cat --data "$demo/vornad/data" "$bucket" "$1" 2>/dev/null | cmp -s - "$2"; }

show_bucket() {
  echo "bucket \"$bucket\" now holds (key, size):"
  objects | sed 's/^/  /'
}

start_server
dest="vorna:bucket=$bucket"

step "Configuring one task: $watched -> $dest"
mkdir -p "$HOME/.zendry"
cat > "$HOME/.zendry/zendry.conf" <<CONF
# zendry.conf of the demo: one task into a bucket of the local vornad, a
# quiet period of one second, deletions repeated, an HTML report of every run.
{
  "tasks": [
    {"src": "$watched", "dest": "$dest", "deletable": 1, "syncdur": 1}
  ],
  "access_key": "$access_key",
  "secret_key": "$secret_key",
  "up_host": "$endpoint",
  "rs_host": "$endpoint",
  "report_mode": 1,
  "debug_level": 1
}
CONF
chmod 600 "$HOME/.zendry/zendry.conf"
sed -e "s/$secret_key/<secret key, made up for this run>/" -e 's/^/  /' "$HOME/.zendry/zendry.conf"

echo "hello from the demo" > "$watched/hello.txt"

step "Starting the service: zendrycli sync &"
"$zendrycli" sync &
daemon=$!
wait_for '[ -f "$HOME/.zendry/pid.zendrycli" ]'
echo "running as process $(cat "$HOME/.zendry/pid.zendrycli")"
wait_for 'has hello.txt'
show_bucket

step "A second 'zendrycli sync' is refused while the first runs"
"$zendrycli" sync || true

step "Creating notes/todo.txt and photos/cat.jpg"
mkdir -p "$watched/notes" "$watched/photos"
echo "buy milk" > "$watched/notes/todo.txt"
head -c 3000000 /dev/urandom > "$watched/photos/cat.jpg"   # above 1 MiB: sent in blocks
wait_for 'has notes/todo.txt && same photos/cat.jpg "$watched/photos/cat.jpg"'
show_bucket

step "Editing notes/todo.txt"
echo "buy bread too" >> "$watched/notes/todo.txt"
wait_for 'same notes/todo.txt "$watched/notes/todo.txt"'
echo "the bucket's notes/todo.txt (vornad cat):"
"$vornad" cat --data "$demo/vornad/data" "$bucket" notes/todo.txt | sed 's/^/  /'

step "Renaming hello.txt to greeting.txt and deleting photos/cat.jpg"
mv "$watched/hello.txt" "$watched/greeting.txt"
rm "$watched/photos/cat.jpg"
wait_for 'has greeting.txt && ! has hello.txt && ! has photos/cat.jpg'
show_bucket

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
kill "$server" && wait "$server" 2>/dev/null || true
server=""

step "Done"
