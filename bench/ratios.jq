# Each figure of the benchmark run with its goal: a ratio of two results of
# that run (wall time per iteration), a rate, the ratio of the two sides
# one benchmark alternates, or a latency with the parts it is made of.
def ns: .real_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit]);
def two: (. * 100 | round) / 100;

# A benchmark repeated for its noise is given by its median.
(.benchmarks | map(select((.aggregate_name // "median") == "median"))) as $all
| ($all | map({key: .name, value: ns}) | from_entries) as $t
| def time($p): [$t | to_entries[] | select(.key == $p or (.key | startswith($p + "/"))) | .value][0];
(if .context.library_build_type == "debug"
 then "Note: the benchmark library is a debug build; both sides of each ratio run through it.\n"
 else "" end),
([
  ["headless round trip / raw Beast WebSocket echo, each run on its own", "BM_HeadlessTransportRoundTrip", "BM_RawWebSocketEchoRoundTrip", "report"],
  ["10-message history over the headless shell / in process", "BM_HeadlessLoadHistory", "BM_InProcessLoadHistory", "answer <= 3 ms"],
  ["start-up with 500 stored tools / none", "BM_StartupToHandOver/500", "BM_StartupToHandOver/0", "<= 1.2"],
  ["append at 10,000 messages / at 10", "BM_AppendMessage/10000", "BM_AppendMessage/10", "<= 2"],
  ["16 kB log event / one sanitising pass of its text", "BM_EventThroughStack/16000", "BM_SanitizeDiagnosticText/0", "<= 1.5"],
  ["to_llm_format of 500 tools / copying 500 ready schemas", "BM_ToLlmFormat", "BM_CopyReadySchemas", "call <= 0.5 ms"],
  ["chat_list_sessions with 10,000 sessions / with 100", "BM_ListSessions/10000", "BM_ListSessions/100", "<= 3"],
  ["UI document of 500 KiB: validate and hash / json::parse of its text", "BM_GenerativeUiValidateAndHash", "BM_GenerativeUiJsonParse", "report"],
  ["UI document of 500 KiB: strict read of its text / json::parse", "BM_GenerativeUiStrictRead", "BM_GenerativeUiJsonParse", "report"],
  ["UI artifact list of 20 × 64 KiB / the same SELECT unparsed", "BM_UiArtifactListForSession", "BM_UiArtifactListSelectOnly", "report"],
  ["sandboxed script call / bare engine call", "BM_QuickJsExecute/real_time", "BM_BareQuickJsCall/real_time", "report"],
  ["IM installed-release check, 32 MiB executable, cached / one SHA-256 of it", "BM_ImRuntimeInstalledCheckCached", "BM_Sha256Of32MiB", "report"],
  ["IM installed-release check, 32 MiB executable, uncached / one SHA-256 of it", "BM_ImRuntimeInstalledCheckUncached", "BM_Sha256Of32MiB", "report"],
  ["enabled-plugin snapshot of 5 x 20 MiB / hashing the 100 MiB once", "BM_EnabledPluginSnapshot", "BM_Sha256OfTheSameBytesOnce", "report"],
  ["agent_package_list, one package installed: the kept list / a run of the package bridge", "BM_AgentPackageListKept", "BM_AgentPackageListBridge", "report"],
  ["help_think_assess, 40 messages of 2,000 characters: fresh local assessment / cached answer", "BM_HelpThinkAssessFresh", "BM_HelpThinkAssessCached", "report"],
  ["event projection, events per second vs decoding the same lines", "BM_DecodeRecordedLinesBaseline", "BM_EventPumpProjection/0", ">= 0.25"],
  ["event projection with a 40 ms sync, events per second vs decoding the same lines", "BM_DecodeRecordedLinesBaseline", "BM_EventPumpProjection/40", ">= 0.25"],
  ["agent control round trip beside 1,000 silent connections / beside none", "BM_ControlRoundTripBesideSilentConnections/1000", "BM_ControlRoundTripBesideSilentConnections/0", "<= 1.5"]
][] | . as [$name, $a, $b, $goal]
 | (time($a)) as $x | (time($b)) as $y
 | if $x == null or $y == null then "\($name): missing"
   else "\($name): \($x / $y | two)  (\($a) \($x / 1e6 | . * 1000 | round / 1000) ms, \($b) \($y / 1e6 | . * 1000 | round / 1000) ms; goal \($goal))"
   end),
([
  ["event projection, events per second", "BM_EventPumpProjection/0", ">= 20000"],
  ["event projection with a 40 ms sync, events per second", "BM_EventPumpProjection/40", ">= 20000"]
][] | . as [$name, $p, $goal]
 | ([$all[] | select(.name == $p or (.name | startswith($p + "/"))) | .items_per_second][0]) as $rate
 | if $rate == null then "\($name): missing" else "\($name): \($rate | round)  (goal \($goal))" end),
([
  ["write actor single insert, throughput vs raw loop", "BM_WriteActorBesideRawLoop/1", ">= 0.9"],
  ["write actor batch of 100, throughput vs raw loop", "BM_WriteActorBesideRawLoop/100", ">= 0.8"]
][] | . as [$name, $p, $goal]
 | ([$all[] | select(.name == $p or (.name | startswith($p + "/")))][0]) as $b
 | if $b == null then "\($name): missing"
   else "\($name): \($b.raw_ns / $b.actor_ns | two)  (raw loop \($b.raw_ns / 1e3 | round) us, actor \($b.actor_ns / 1e3 | round) us per operation, alternated; goal \($goal))"
   end),
([
  ["headless round trip / raw Beast WebSocket echo, taken in turns", "BM_HeadlessBesideRawEcho", "<= 1.5"]
][] | . as [$name, $p, $goal]
 | ([$all[] | select(.name == $p or (.name | startswith($p + "/")))][0]) as $b
 | if $b == null then "\($name): missing"
   else "\($name): \($b.headless_ns / $b.echo_ns | two)  (headless \($b.headless_ns / 1e3 | round) us, echo \($b.echo_ns / 1e3 | round) us per round trip, alternated; goal \($goal))"
   end),
([
  ["history of 10,000 messages with 5,000 runs / without runs", "BM_HistoryBesideNoRuns/0", "<= 1.5"],
  ["the same history as the page's answer, with runs / without", "BM_HistoryBesideNoRuns/1", "report"]
][] | . as [$name, $p, $goal]
 | ([$all[] | select(.name == $p or (.name | startswith($p + "/")))][0]) as $b
 | if $b == null then "\($name): missing"
   else "\($name): \($b.with_runs_ms / $b.without_runs_ms | two)  (with runs \($b.with_runs_ms | two) ms, without \($b.without_runs_ms | two) ms per load, alternated; goal \($goal))"
   end),
([
  ["send to first character with a bound agent, over the model's first chunk", "BM_SendToFirstCharacterBound", "over_model_ms", "<= 30 ms"],
  ["send to first character with no agent (a cold agent process), over the model's first chunk", "BM_SendToFirstCharacterCold", "over_model_ms", "<= 600 ms"]
][] | . as [$name, $p, $over, $goal]
 | ([$all[] | select(.name == $p or (.name | startswith($p + "/")))][0]) as $b
 | if $b == null then "\($name): missing"
   else ($b | ns / 1e6) as $total
   | "\($name): \(if $over then $b[$over] else $total end | two) ms  (\(if $over then "send to first character \($total | two) ms, " else "" end)the model's own first chunk \($b.model_first_chunk_ms | two) ms, from it to the page \($b.first_chunk_to_page_ms | two) ms; goal \($goal))"
     + ([$b | to_entries[] | select(.key | test("^[a-j]_")) | "\n    \(.key | sub("_ms$"; "") | sub("^[a-j]_"; "")): \(.value | two) ms"] | join(""))
   end),
([
  ["agent process PSS once it has answered its first message", "agent_pss_answered_mib", "<= 80 MiB"],
  ["agent process PSS after 3 s idle", "agent_pss_idle_mib", "report"]
][] | . as [$name, $counter, $goal]
 | ([$all[] | select(.name | startswith("BM_SendToFirstCharacterCold"))][0]) as $b
 | if $b == null or $b[$counter] == null then "\($name): missing"
   else "\($name): \($b[$counter] | two) MiB  (median of the cold sends; goal \($goal))"
   end)
