#!/usr/bin/env bash
# Prints the proportional set size (PSS, the process's share of the memory it
# maps) of a running application: the back end, WebKit's network process, its
# web process(es), each agent process, and their total, in MiB, one line each
# with its goal, and the machine's load as uptime gives it. Beside each PSS:
# its anonymous part (the heaps, which a page's growth shows in), the PSS
# swapped out, and the two together. On a machine short of memory the kernel
# drops shared library pages, which lowers the PSS, and swaps anonymous pages
# out, which moves them from the first to the second: their sum is what a
# process's heaps hold wherever the kernel keeps them. The last line gives
# the machine's available memory and its swap in use.
# Argument: the back end's process id; without one, the newest process whose
# command is "orvane". Reads /proc only. With --mappings first, also the web
# process's memory by kind of mapping.
# With --messages [N] it runs scripts/backend-messages-figures.mjs instead (its
# head says what it prints; the other options are passed on): a lone headless
# back end, idle and after N chat messages (0: idle only).
set -euo pipefail
if [ "${1:-}" = "--messages" ]; then
  cd "$(dirname "$0")/.."
  exec dbus-run-session -- ./scripts/with-keyring.sh node --experimental-websocket --no-warnings \
    scripts/backend-messages-figures.mjs "$@"
fi
web_mappings=0
if [ "${1:-}" = "--mappings" ]; then web_mappings=1; shift; fi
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
add backend "$root"; agent_count=0; agent_each=(); web_each=()
for pid in $(descendants "$root"); do
  command=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  case "$command" in
    *WebKitNetworkProcess*) add network "$pid" ;;
    *WebKitWebProcess*) add web "$pid"; web_each+=("$pid") ;;
    *host.mjs*) add agents "$pid"; add "agent $pid" "$pid"; agent_count=$((agent_count + 1)); agent_each+=("$pid") ;;
  esac
done
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
# The web process's memory by kind of mapping, to tell what grows: its
# anonymous part, the JS heap's and malloc's among it (big unnamed regions
# against the brk heap and small ones), graphics buffers and font files.
mappings() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = $6
      if (name == "") kind = ""
      else if (name == "[heap]") kind = "malloc heap [heap]"
      else if (name ~ /^\[anon:/) kind = name
      else if (name ~ /^\/memfd:/) kind = "memfd"
      else if (name ~ /^\/dev\/dri/ || name ~ /dmabuf/) kind = "GPU buffers"
      else if (name ~ /\.(ttf|otf|ttc|pfb|woff2?)$/) kind = "font files"
      else if (name ~ /\.so/) kind = "shared libraries"
      else if (name ~ /^\[/) kind = name
      else kind = "other files"
      next
    }
    /^Size:/ && kind == "" { kind = $2 >= 16384 ? "anonymous regions >= 16 MiB" : ($2 >= 1024 ? "anonymous regions 1-16 MiB" : "anonymous regions < 1 MiB") }
    /^Pss:/ { pss[kind] += $2 } /^Anonymous:/ { anon[kind] += $2 } /^Swap:/ { swap[kind] += $2 }
    END {
      for (k in pss) if (pss[k] + swap[k] >= 512 || anon[k] >= 512)
        printf "  %s: PSS %.1f MiB, anonymous %.1f MiB, swapped %.1f MiB\n", k, pss[k] / 1024, anon[k] / 1024, swap[k] / 1024
    }
  ' "/proc/$1/smaps" 2>/dev/null | sort
}
line() {
  echo "$1: $(mib "${pss[$2]}") MiB (anonymous $(mib "${anon[$2]}"), swapped $(mib "${swap[$2]}"), the two $(mib $(( anon[$2] + swap[$2] ))))${3:+  ($3)}"
}
for part in backend network web agents; do
  pss[total]=$(( ${pss[total]:-0} + pss[$part] )); anon[total]=$(( ${anon[total]:-0} + anon[$part] ))
  swap[total]=$(( ${swap[total]:-0} + swap[$part] ))
done
line "back end" backend "goal <= 25 MB idle as a lone instance"
line "network process" network
line "web process" web "goal <= 140 MB after ten long replies"
[ "$web_mappings" = 1 ] && for pid in "${web_each[@]}"; do echo "web process $pid by mapping:"; mappings "$pid"; done
for pid in "${agent_each[@]}"; do line "agent process $pid" "agent $pid" "goal <= 80 MB once it has answered a message"; done
line "agents ($agent_count)" agents
line "total" total
# The whole app as the goal counts it: one agent, the largest if several run.
largest=0
for pid in "${agent_each[@]}"; do [ "${pss[agent $pid]}" -gt "$largest" ] && largest="${pss[agent $pid]}"; done
echo "with one agent: $(mib $(( pss[backend] + pss[network] + pss[web] + largest ))) MiB  (goal <= 300 MB, one conversation answered)"
echo "load: $(uptime)"
awk '/^MemAvailable:/ { a = $2 } /^SwapTotal:/ { t = $2 } /^SwapFree:/ { f = $2 } END { printf "memory: %.0f MiB available, %.0f MiB of swap in use\n", a / 1024, (t - f) / 1024 }' /proc/meminfo
