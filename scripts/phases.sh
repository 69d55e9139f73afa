# Sourced by the build and test scripts: `phase NAME command...` runs the
# command and, when ORVANE_PHASE_LOG names a file, appends the step's wall
# time to it; `print_phases` shows what the file holds.
phase() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  if [ -n "${ORVANE_PHASE_LOG:-}" ]; then
    printf '%s\t%d\n' "$name" $((SECONDS - start)) >>"$ORVANE_PHASE_LOG"
  fi
  return $status
}

print_phases() {
  [ -s "${ORVANE_PHASE_LOG:-}" ] || return 0
  echo "Wall time of each phase:"
  awk -F'\t' '{ printf "  %-18s %4d min %02d s\n", $1, $2 / 60, $2 % 60; total += $2 }
    END { printf "  %-18s %4d min %02d s\n", "total", total / 60, total % 60 }' "$ORVANE_PHASE_LOG"
}
