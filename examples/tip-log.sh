#!/bin/sh
# blocknotify at work: each time the active tip changes, tarneld runs a command with the new tip's
# hash; the line this script adds to tarnel.conf appends it to tips.log in the data directory.
# The script then starts tarneld on that directory, mines a few blocks, shows the end of the log
# and stops the daemon again.
#
#   examples/tip-log.sh DATADIR [BLOCKS]        (tarneld and tarnel-cli must be on PATH)
#   TARNEL_PORT=18465 examples/tip-log.sh ...   another RPC port than tarnel.conf's
#
# The node must be able to mine: make a wallet there first (tarnel-cli newwallet), or put an
# address in DATADIR/mining_address (owner-only: chmod 600, or the daemon refuses it). No other
# tarneld may run on the directory or the port.
# Mind that a notify line runs its command with the daemon's rights.
set -eu
umask 077  # like every file the daemon makes: owner-only

datadir=${1:?usage: tip-log.sh DATADIR [BLOCKS]}
blocks=${2:-3}
line='blocknotify=echo %s >> tips.log'
port_option=${TARNEL_PORT:+--port=$TARNEL_PORT}

mkdir -p "$datadir"
chmod 700 "$datadir"
conf=$datadir/tarnel.conf
if ! grep -qx "$line" "$conf" 2>/dev/null; then
  if grep -q '^blocknotify=' "$conf" 2>/dev/null; then
    echo "tip-log.sh: $conf already has another blocknotify line; remove it first" >&2
    exit 1
  fi
  echo "$line" >>"$conf"
  chmod 600 "$conf"
  echo "added to $conf: $line"
fi

# shellcheck disable=SC2086 # port_option is one word or none
tarneld --datadir="$datadir" $port_option >"$datadir/tip-log.out" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
cli() {
  # shellcheck disable=SC2086
  tarnel-cli --datadir="$datadir" $port_option --no-color "$@"
}

tries=0
until cli status >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -gt 150 ] || ! kill -0 $daemon 2>/dev/null; then
    echo "tip-log.sh: tarneld did not come up; see $datadir/tip-log.out" >&2
    exit 1
  fi
  sleep 0.1
done

log=$datadir/tips.log
before=$(if [ -f "$log" ]; then wc -l <"$log"; else echo 0; fi)
cli mine "$blocks"

# The commands run on their own queue, a moment after each block: wait for the lines to land.
tries=0
while [ "$(if [ -f "$log" ]; then wc -l <"$log"; else echo 0; fi)" -lt $((before + blocks)) ]; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ]; then
    echo "tip-log.sh: $log did not get $blocks new lines" >&2
    exit 1
  fi
  sleep 0.1
done
echo "the last $blocks lines of $log:"
tail -n "$blocks" "$log"

cli stop >/dev/null
wait $daemon
trap - EXIT
