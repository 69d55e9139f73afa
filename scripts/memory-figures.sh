#!/usr/bin/env bash
# Prints the proportional set size (PSS, the process's share of the memory it
# maps) of a running application: the back end, WebKit's network process, its
# web process(es), each agent process, and their total, in MiB, one line each
# with its goal, and the machine's load as uptime gives it. Beside each PSS:
# its anonymous part (the heaps, which a page's growth shows in) and the PSS
# swapped out; on a machine short of memory the kernel drops shared library
# pages, which lowers the PSS but not the anonymous part.
# Argument: the back end's process id; without one, the newest process whose
# command is "orvane". Reads /proc only.
# With --messages [N] it runs scripts/backend-messages-figures.mjs instead (its
# head says what it prints; the other options are passed on): a lone headless
# back end, idle and after N chat messages (0: idle only).
set -euo pipefail
if [ "${1:-}" = "--messages" ]; then
  cd "$(dirname "$0")/.."
  exec dbus-run-session -- ./scripts/with-keyring.sh node --experimental-websocket --no-warnings \
    scripts/backend-messages-figures.mjs "$@"
fi
root="${1:-$(pgrep -n -x orvane || true)}"
[ -n "$root" ] && [ -d "/proc/$root" ] || { echo "no running orvane process" >&2; exit 1; }

# "pss anonymous swapped" in kB.
usage_kb() {
  awk '/^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } /^SwapPss:/ { s = $2 } END { print p + 0, a + 0, s + 0 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo 0 0 0
}

# Every descendant of the back end: WebKit starts its helpers as children
# (some through a sandbox launcher), the supervisor its agents.
descendants() {
  local queue=("$1") pid child
  while [ ${#queue[@]} -gt 0 ]; do
    pid="${queue[0]}"; queue=("${queue[@]:1}")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      echo "$child"; queue+=("$child")
    done
  done
}

declare -A pss=() anon=() swap=()
add() {
  local kb
  read -r -a kb <<< "$(usage_kb "$2")"
  pss[$1]=$(( ${pss[$1]:-0} + kb[0] )); anon[$1]=$(( ${anon[$1]:-0} + kb[1] )); swap[$1]=$(( ${swap[$1]:-0} + kb[2] ))
}
for part in backend network web agents; do pss[$part]=0; anon[$part]=0; swap[$part]=0; done
add backend "$root"; agent_count=0; agent_each=()
for pid in $(descendants "$root"); do
  command=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  case "$command" in
    *WebKitNetworkProcess*) add network "$pid" ;;
    *WebKitWebProcess*) add web "$pid" ;;
    *host.mjs*) add agents "$pid"; add "agent $pid" "$pid"; agent_count=$((agent_count + 1)); agent_each+=("$pid") ;;
  esac
done
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
line() { echo "$1: $(mib "${pss[$2]}") MiB (anonymous $(mib "${anon[$2]}"), swapped $(mib "${swap[$2]}"))${3:+  ($3)}"; }
for part in backend network web agents; do
  pss[total]=$(( ${pss[total]:-0} + pss[$part] )); anon[total]=$(( ${anon[total]:-0} + anon[$part] ))
  swap[total]=$(( ${swap[total]:-0} + swap[$part] ))
done
line "back end" backend "goal <= 25 MB idle as a lone instance"
line "network process" network
line "web process" web "goal <= 140 MB after ten long replies"
for pid in "${agent_each[@]}"; do line "agent process $pid" "agent $pid" "goal <= 80 MB once it has answered a message"; done
line "agents ($agent_count)" agents
line "total" total
# The whole app as the goal counts it: one agent, the largest if several run.
largest=0
for pid in "${agent_each[@]}"; do [ "${pss[agent $pid]}" -gt "$largest" ] && largest="${pss[agent $pid]}"; done
echo "with one agent: $(mib $(( pss[backend] + pss[network] + pss[web] + largest ))) MiB  (goal <= 300 MB, one conversation answered)"
echo "load: $(uptime)"
