#!/bin/sh
# Stand-in OCR converter for ORVANE_PADDLEOCR_CMD: appends its argument to
# "$ORVANE_FAKE_PADDLEOCR_DIR/runs.log", prints the files "stdout" and
# "stderr" of that folder to its two streams and exits with the number in
# "exit" (0 when absent).
dir="$ORVANE_FAKE_PADDLEOCR_DIR"
printf '%s\n' "$1" >> "$dir/runs.log"
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
[ -f "$dir/exit" ] && exit "$(cat "$dir/exit")"
exit 0
