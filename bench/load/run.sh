#!/usr/bin/env bash
# The server under load, after `make build`: request rates with wrk on one connection, memory per
# session, then the load driver's checks (context loading against tar, memory and history of
# 50 MB contexts, 32 chats at once, and a soak of every route). Traffic goes to 127.0.0.1 only.
#   bench/load/run.sh BUILD_DIR [SOAK_SECONDS]
# Prints every figure with its target; exits 1 when one is missed (the load driver's figures
# count only here, with --targets: in `make test` its short runs check what must hold).
set -uo pipefail

BUILD=${1:-build}
SOAK_SECONDS=${2:-600}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER="$BUILD/load_server"
DRIVER="$BUILD/load_driver"
DURATION=10s
missed=0

for program in "$SERVER" "$DRIVER"; do
  if [[ ! -x $program ]]; then
    echo "run.sh: $program is missing: build first (make build)" >&2
    exit 2
  fi
done
if ! command -v wrk >/dev/null; then
  echo "run.sh: wrk is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

echo "machine load: $(uptime)"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A launch folder with the page and a 1 MB context file; no model server is needed here.
mkdir -p "$work/static" "$work/context_files"
echo '<!doctype html><title>load</title>' >"$work/static/index.html"
line='- A line of study notes about *photosynthesis*, `ATP` and the Calvin cycle.'
for _ in $(seq 1 13500); do echo "$line"; done >"$work/context_files/notes.md"

coproc SERVER_OUT { exec "$SERVER" "$work" "http://127.0.0.1:9/v1"; }
server_pid=$SERVER_OUT_PID
read -r -u "${SERVER_OUT[0]}" word port
if [[ $word != port ]]; then
  echo "run.sh: the load server did not start" >&2
  exit 1
fi
base="http://127.0.0.1:$port"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }

# Prints one figure against its target and remembers a miss. $4 is "min" or "max".
check() {
  local what=$1 value=$2 target=$3 kind=$4
  local ok
  ok=$(awk -v v="$value" -v t="$target" -v k="$kind" \
    'BEGIN { print ((k == "min" && v >= t) || (k == "max" && v <= t)) ? 1 : 0 }')
  printf '%-66s %12s (target %s %s)%s\n' "$what" "$value" "$([[ $kind == min ]] && echo '>=' || echo '<=')" \
    "$target" "$([[ $ok == 1 ]] || echo '  MISSED')"
  [[ $ok == 1 ]] || missed=1
}

# requests/s and the request count from wrk's summary.
wrk_rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
wrk_count() { awk '/ requests in / {print $1}' <<<"$1"; }

rss_before=$(rss_kb)
out=$(wrk -t1 -c1 -d"$DURATION" -s "$HERE/post_session.lua" "$base/api/session")
sessions=$(wrk_count "$out")
rss_after=$(rss_kb)
check "POST /api/session, wrk -t1 -c1 (requests/s)" "$(wrk_rate "$out")" 10000 min
check "memory per fresh session over $sessions sessions (bytes)" \
  "$(((rss_after - rss_before) * 1024 / sessions))" 1024 max

id=$(curl -s -X POST "$base/api/session" | sed 's/.*"session_id":"\([^"]*\)".*/\1/')
curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"session_id\": \"$id\", \"load_context\": true}" "$base/api/context"
size=$(curl -s "$base/api/history/$id" | wc -c)
# On one connection wrk itself, reading 8 KB at a time, is the limit here: a bare socket server
# that sends a fixed 1 MB reply gets no more. The target is for wrk's one thread, so it is
# checked with four connections; the one-connection figure is shown beside it.
out=$(wrk -t1 -c1 -d"$DURATION" "$base/api/history/$id")
printf '%-66s %12s\n' "GET /api/history of a $((size / 1000)) KB transcript, wrk -t1 -c1 (requests/s)" \
  "$(wrk_rate "$out")"
out=$(wrk -t1 -c4 -d"$DURATION" "$base/api/history/$id")
check "GET /api/history of a $((size / 1000)) KB transcript, wrk -t1 -c4 (requests/s)" \
  "$(wrk_rate "$out")" 2000 min

kill "$server_pid"
wait "$server_pid" 2>/dev/null
server_pid=

"$DRIVER" "$SERVER" context --targets || missed=1
"$DRIVER" "$SERVER" chats --targets || missed=1
"$DRIVER" "$SERVER" soak "$SOAK_SECONDS" --targets || missed=1

echo "machine load: $(uptime)"
exit "$missed"
