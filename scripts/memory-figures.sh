#!/usr/bin/env bash
# Prints the proportional set size (PSS, the process's share of the memory it
# maps) of a running application: the back end, WebKit's network process, its
# web process(es), each agent process, and their total, in MiB, one line each
# with its goal, and the machine's load as uptime gives it.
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

pss_kb() { awk '/^Pss:/ { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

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

backend=$(pss_kb "$root"); network=0; web=0; agents=0; agent_count=0; agent_each=()
for pid in $(descendants "$root"); do
  command=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  case "$command" in
    *WebKitNetworkProcess*) network=$((network + $(pss_kb "$pid"))) ;;
    *WebKitWebProcess*) web=$((web + $(pss_kb "$pid"))) ;;
    *host.mjs*)
      kb=$(pss_kb "$pid"); agents=$((agents + kb)); agent_count=$((agent_count + 1)); agent_each+=("$pid $kb") ;;
  esac
done
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
echo "back end: $(mib "$backend") MiB  (goal <= 25 MB idle as a lone instance)"
echo "network process: $(mib "$network") MiB"
echo "web process: $(mib "$web") MiB"
for each in "${agent_each[@]}"; do
  echo "agent process ${each% *}: $(mib "${each#* }") MiB  (goal <= 80 MB once it has answered a message)"
done
echo "agents ($agent_count): $(mib "$agents") MiB"
# The whole app as the goal counts it: one agent, the largest if several run.
largest=0
for each in "${agent_each[@]}"; do [ "${each#* }" -gt "$largest" ] && largest="${each#* }"; done
echo "total: $(mib $((backend + network + web + agents))) MiB;" \
  "with one agent: $(mib $((backend + network + web + largest))) MiB  (goal <= 300 MB, one conversation answered)"
echo "load: $(uptime)"
