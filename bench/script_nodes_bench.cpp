// The rule engine's throughput (20 rules of 8 leaves, one a regex, over a
// 4 KiB payload) and the cost of one sandboxed script call against a bare
// engine call: a fresh runtime and context that evaluate and call the same
// `compute`, without the prelude, host functions or conversions.
#include <benchmark/benchmark.h>

#include <quickjs.h>

#include "fakes/block_on.hpp"
#include "rule/engine.hpp"
#include "scripts/quickjs_executor.hpp"

namespace {

using namespace orvane;
using nlohmann::json;

// Times rule evaluation first, then one tiny script run in two ways: through the sandboxed
// executor and directly on the QuickJS C interface. The script ignores its argument and returns a
// constant, so nearly all the time goes to what surrounds the call. Payload, rules and manifest
// are built before the timed loops.
constexpr const char* kCompute = "function compute(ctx){return 1}";

json leaf(std::string field, std::string op, json value) {
  return json{{"field", std::move(field)}, {"op", std::move(op)}, {"value", std::move(value)}};
}

void BM_RuleEvaluation(benchmark::State& state) {
  json payload = json::object();
  // The serialized size is measured again before each added field. An entry takes about 50
  // characters, so far more fields exist than the 20 the rules name.
  for (int i = 0; payload.dump().size() < 4096; ++i)
    payload["field_" + std::to_string(i)] = json{{"amount", i * 7}, {"label", "item number " + std::to_string(i)}};
  std::vector<contracts::NodeRule> rules;
  for (int r = 0; r < 20; ++r) {
    std::string base = "payload.field_" + std::to_string(r);
    // For r = 3 the amount is 21: above 3, at most 1000 and in [21, 1]. For r = 0 the first leaf
    // compares 0 with 0.
    json conditions = json::array({leaf(base + ".amount", "gt", r), leaf(base + ".amount", "lte", 1000),
                                   leaf(base + ".label", "contains", "item"), leaf(base + ".label", "starts_with", "it"),
                                   leaf(base + ".missing", "not_exists", nullptr), leaf(base + ".amount", "in", json::array({r * 7, 1})),
                                   leaf(base + ".label", "neq", "x"), leaf(base + ".label", "regex", "number\\s+\\d+$")});
    contracts::NodeRule rule;
    rule.id = "rule_" + std::to_string(r);
    rule.match_conditions = json{{"conditions", conditions}};
    rule.action_payload = json{{"rule", r}};
    rules.push_back(std::move(rule));
  }
  contracts::NodeInput input{"bench", "user_node", {}, payload};
  rule::DefaultRuleEngine engine(0.3);
  for (auto _ : state) {
    auto matches = engine.evaluate(input, rules);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleEvaluation);

void BM_QuickJsExecute(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  scripts::manifest::UserNodeManifest node;
  node.id = "bench";
  node.name = "bench";
  node.kind = scripts::manifest::UserNodeKind::Script;
  node.source = kCompute;
  node.inputs_schema = json::object();
  node.outputs_schema = json::object();
  node.description = "d";
  node.generated_by = "g";
  // Made once; the loop times only the execute calls.
  scripts::quickjs_executor::QuickJsExecutor executor(rt);
  for (auto _ : state) {
    auto result = fakes::block_on(rt, executor.execute(node, json::object(), scripts::ExecLimits{}));
    if (!result) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_QuickJsExecute)->UseRealTime();

void BM_BareQuickJsCall(benchmark::State& state) {
  std::string source = kCompute;
  for (auto _ : state) {
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = JS_NewContext(rt);
    // Evaluated as a global script, so the function declaration becomes a property of the global
    // object, where the lookup below finds it.
    JSValue done = JS_Eval(ctx, source.c_str(), source.size(), "<bench>", JS_EVAL_TYPE_GLOBAL);
    JS_FreeValue(ctx, done);
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue compute = JS_GetPropertyStr(ctx, global, "compute");
    JSValue arg = JS_NewObject(ctx);
    JSValue result = JS_Call(ctx, compute, JS_UNDEFINED, 1, &arg);
    // The macro reads the integer payload without checking the tag, which fits here because the
    // script returns the integer 1.
    benchmark::DoNotOptimize(JS_VALUE_GET_INT(result));
    // QuickJS values are reference counted, and JS_Call does not take over its arguments, so `arg`
    // is released here too. Values go before their context, and the context before its runtime.
    JS_FreeValue(ctx, result);
    JS_FreeValue(ctx, arg);
    JS_FreeValue(ctx, compute);
    JS_FreeValue(ctx, global);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
  }
}
BENCHMARK(BM_BareQuickJsCall)->UseRealTime();

}  // namespace
