#!/usr/bin/env bash
# Prints the proportional set size (PSS, the process's share of the memory it
# maps) of a running application: the back end, WebKit's network process, its
# web process(es), the agent processes, and their total, in MiB, one line each,
# and the machine's load as uptime gives it.
# Argument: the back end's process id; without one, the newest process whose
# command is "orvane". Reads /proc only.
set -euo pipefail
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

backend=$(pss_kb "$root"); network=0; web=0; agents=0; agent_count=0
for pid in $(descendants "$root"); do
  command=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  case "$command" in
    *WebKitNetworkProcess*) network=$((network + $(pss_kb "$pid"))) ;;
    *WebKitWebProcess*) web=$((web + $(pss_kb "$pid"))) ;;
    *host.mjs*) agents=$((agents + $(pss_kb "$pid"))); agent_count=$((agent_count + 1)) ;;
  esac
done
mib() { awk -v kb="$1" 'BEGIN { printf "%.0f", kb / 1024 }'; }
echo "back end: $(mib "$backend") MiB"
echo "network process: $(mib "$network") MiB"
echo "web process: $(mib "$web") MiB"
echo "agents ($agent_count): $(mib "$agents") MiB"
echo "total: $(mib $((backend + network + web + agents))) MiB"
echo "load: $(uptime)"
