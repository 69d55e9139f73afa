#!/bin/sh
# Stand-in for OfficeCLI in tests: speaks the command line the back end uses.
# FAKE_OFFICECLI_RECORD  file that gets one block per run: its arguments and environment
# FAKE_OFFICECLI_SLEEP   seconds to sleep before answering
# FAKE_OFFICECLI_EXIT    exit status after answering
# FAKE_OFFICECLI_VERSION what "--version" prints (default 1.0.27)
# A document holding "</head>" is its own HTML rendering; others get a default page.
if [ -n "$FAKE_OFFICECLI_RECORD" ]; then
  {
    echo "--- run"
    for arg in "$@"; do echo "arg:$arg"; done
    env | sed 's/^/env:/'
  } >> "$FAKE_OFFICECLI_RECORD"
fi
[ -n "$FAKE_OFFICECLI_SLEEP" ] && sleep "$FAKE_OFFICECLI_SLEEP"
finish() { exit "${FAKE_OFFICECLI_EXIT:-${1:-0}}"; }

out_after() {  # the value after --out
  while [ $# -gt 0 ]; do
    [ "$1" = "--out" ] && { echo "$2"; return; }
    shift
  done
}

render_html() {  # document, output file
  if grep -q '</head>' "$1" 2>/dev/null; then cp "$1" "$2"; return; fi
  case "$1" in
    *.docx|*.DOCX) cat > "$2" <<'HTML'
<html><head><title>doc</title></head><body><div class="page-wrapper"><div class="page" style="width:612pt;min-height:792pt">Hello Word</div></div></body></html>
HTML
    ;;
    *.pptx|*.PPTX) cat > "$2" <<'HTML'
<html><head><style>:root{--slide-design-w:960px;--slide-design-h:540px}</style></head><body><div class="main"><div class="slide-container"><div class="slide">Slide 1</div></div></div></body></html>
HTML
    ;;
    *) cat > "$2" <<'HTML'
<html><head><title>sheet</title></head><body><div class="sheet-tabs">Sheet1</div><div class="sheet-content"><div class="table-wrapper"><table><thead><tr><th>A</th></tr></thead><tbody><tr><td>1</td></tr></tbody></table></div></div></body></html>
HTML
    ;;
  esac
}


# --- The command lines of the Office tools ---------------------------------
# view <doc> text|outline|stats|issues --json  one JSON object naming mode and document
# view <src> svg --out <out>                   an SVG file, or with FAKE_OFFICECLI_SVG_STDOUT=1
#                                              the SVG on standard output and no file
# validate <doc> --json                        the error count is the number of lines of
#                                              <doc> holding "ERROR", reported as
#                                              FAKE_OFFICECLI_VALIDATE_FORM says: "errors"
#                                              (an array, the default), "errorCount" or
#                                              "data" ({"data":{"errorCount":n}}), or
#                                              "text" (not JSON)
# batch <out> --input <ops> --stop-on-error --json
#                                              appends the operations file to <out>;
#                                              FAKE_OFFICECLI_BATCH_EXIT fails it with that
#                                              status, FAKE_OFFICECLI_BATCH_TOUCH names a file
#                                              to append to meanwhile
# FAKE_OFFICECLI_STDERR is written to standard error by every run.
[ -n "$FAKE_OFFICECLI_STDERR" ] && printf '%s' "$FAKE_OFFICECLI_STDERR" >&2

office_tool_lines() {
  case "$1" in
    validate)
      n=$(grep -c ERROR "$2" 2>/dev/null); n=${n:-0}
      case "$FAKE_OFFICECLI_VALIDATE_FORM" in
        errorCount) echo "{\"valid\":$([ "$n" = 0 ] && echo true || echo false),\"errorCount\":$n}" ;;
        data) echo "{\"data\":{\"errorCount\":$n}}" ;;
        text) echo "$n errors" ;;
        *) list=""; i=0
           while [ "$i" -lt "$n" ]; do list="$list${list:+,}\"e$i\""; i=$((i + 1)); done
           echo "{\"errors\":[$list]}" ;;
      esac
      finish ;;
    batch)
      [ "$3" = "--input" ] || { echo "batch: missing --input" >&2; exit 64; }
      [ -n "$FAKE_OFFICECLI_BATCH_TOUCH" ] && echo "changed" >> "$FAKE_OFFICECLI_BATCH_TOUCH"
      [ -n "$FAKE_OFFICECLI_BATCH_EXIT" ] && exit "$FAKE_OFFICECLI_BATCH_EXIT"
      cat "$4" >> "$2"; echo >> "$2"
      echo '{"applied":true}'; finish ;;
    view)
      case "$3" in
        text|outline|stats|issues)
          [ -f "$2" ] || { echo "no such document: $2" >&2; exit 2; }
          echo "{\"mode\":\"$3\",\"document\":\"$(basename "$2")\"}"; finish ;;
        svg)
          svg='<svg xmlns="http://www.w3.org/2000/svg"><text>Slide 1</text></svg>'
          if [ -n "$FAKE_OFFICECLI_SVG_STDOUT" ]; then echo "$svg"; else echo "$svg" > "$5"; fi
          finish ;;
      esac ;;
  esac
}
case "$1 $3 $4" in
  "validate --json "*|"batch --input "*|"view text --json"|"view outline --json"|"view stats --json"|"view issues --json"|"view svg --out") office_tool_lines "$@" ;;
esac
# ----------------------------------------------------------------------------

# --- Browser probe outputs -------------------------------------------------
# FAKE_OFFICECLI_SCREENSHOT_FILE and FAKE_OFFICECLI_PDF_FILE: "view <doc>
# screenshot" and "view <doc> pdf" copy that file to --out in place of
# rendering, so a probe can be shown outputs no real browser makes.
probe_output() {  # the view command's arguments
  case "$3" in
    screenshot) canned="$FAKE_OFFICECLI_SCREENSHOT_FILE" ;;
    pdf) canned="$FAKE_OFFICECLI_PDF_FILE" ;;
    *) return ;;
  esac
  [ -n "$canned" ] || return
  cp "$canned" "$(out_after "$@")" || finish 1
  echo '{"ok":true}'; finish
}
[ "$1" = view ] && probe_output "$@"
# --- end of browser probe outputs --------------------------------------------

command="$1"
case "$command" in
  --version) echo "OfficeCLI ${FAKE_OFFICECLI_VERSION:-1.0.27}"; finish ;;
  create) echo "fake presentation" > "$2"; echo '{"ok":true}'; finish ;;
  add) echo "slide" >> "$2"; echo '{"ok":true}'; finish ;;
  close) echo '{"ok":true}'; finish ;;
  export) echo '{"ok":true}'; finish ;;
  view)
    doc="$2"; mode="$3"; out=$(out_after "$@")
    case "$mode" in
      html)
        if [ -n "$out" ]; then render_html "$doc" "$out"; echo "{\"ok\":true}"
        else render_html "$doc" /dev/stdout; fi
        finish ;;
      text|outline|stats|issues)
        [ -n "$out" ] && echo "$mode of $doc" > "$out"
        echo "{\"ok\":true,\"mode\":\"$mode\"}"; finish ;;
      screenshot)
        page="$out.html"; render_html "$doc" "$page"
        sandbox=""; [ "$(id -u)" = 0 ] && sandbox="--no-sandbox"
        "$ORVANE_OFFICE_BROWSER_BIN" --headless=new --disable-gpu $sandbox --window-size=960,540 \
          --screenshot="$out" "file://$page" >/dev/null 2>&1 || finish 1
        rm -f "$page"; [ -s "$out" ] || finish 1
        echo '{"ok":true}'; finish ;;
      pdf)
        "$OFFICECLI_PLUGIN_EXPORTER_PDF" export "$doc" --out "$out" || finish $?
        echo '{"ok":true}'; finish ;;
    esac ;;
esac
echo "unknown command: $*" >&2
exit 64
