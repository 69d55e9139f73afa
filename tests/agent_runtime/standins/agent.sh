#!/bin/sh
# A stand-in agent speaking the supervisor's JSON lines, for what the real
# agent cannot be made to do. The encoder writes compact objects with sorted
# keys, so sed finds "id" and "type". Behaviour switches come as prompts.
# $1 (optional): "silent" never answers, "refuse" fails readiness with "boom",
# "string-success" answers "success":"true", "no-data" answers without data,
# "slow-start" keeps the processor busy for three seconds before it reads.
mode="${1:-ready}"
abort_answer=accept
if [ "$mode" = slow-start ]; then
  end=$(($(date +%s) + 3))
  while [ "$(date +%s)" -lt "$end" ]; do :; done
fi

field() { printf '%s' "$2" | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
respond() { printf '{"type":"response","id":"%s","command":"%s","success":true}\n' "$1" "$2"; }

while IFS= read -r line; do
  id=$(field id "$line")
  type=$(field type "$line")
  [ "$mode" = silent ] && continue
  case "$type" in
    get_state)
      case "$mode" in
        refuse) printf '{"type":"response","id":"%s","success":false,"error":"boom"}\n' "$id" ;;
        string-success) printf '{"type":"response","id":"%s","success":"true","data":{"sessionId":"s"}}\n' "$id" ;;
        no-data) printf '{"type":"response","id":"%s","success":true}\n' "$id" ;;
        *)
          case "$id" in
            late-*) respond other-1 get_state; respond other-2 get_state ;;
          esac
          printf '{"type":"response","id":"%s","command":"get_state","success":true,"data":{"sessionId":"standin-session","sessionFile":"/tmp/standin.jsonl","isStreaming":false}}\n' "$id" ;;
      esac ;;
    prompt)
      message=$(field message "$line")
      respond "$id" prompt
      case "$message" in
        run) printf '{"type":"agent_start"}\n{"type":"message_update","n":1}\n' ;;
        refuse-abort) abort_answer=refuse ;;
        ignore-abort) abort_answer=ignore ;;
        grandchild)
          sleep 1000 </dev/null >/dev/null 2>&1 &
          printf '{"type":"grandchild","pid":%s}\n' "$!" ;;
        bad-frame) printf 'not json\n' ;;
        events) printf '{"type":"turn_end"}\n{"type":"response","id":"x","success":true}\n{"no":"type"}\n{"type":"queue_update"}\n' ;;
        stderr-secret) printf 'Authorization: Bearer x\nplain line\n' >&2 ;;
        stderr-long) head -c 20000 /dev/zero | tr '\0' 'a' >&2 ;;
        stderr-flood) head -c 40000 /dev/zero | tr '\0' 'b' | fold -w 99 >&2 ;;
        exit) exit 0 ;;
      esac ;;
    abort)
      case "$abort_answer" in
        accept) respond "$id" abort; printf '{"type":"agent_end","messages":[]}\n' ;;
        refuse) printf '{"type":"response","id":"%s","command":"abort","success":false,"error":"no"}\n' "$id" ;;
      esac ;;
    *) respond "$id" "$type" ;;
  esac
done
