/*
 * Turns untyped JSON values into five typed request records, each by way of a table of field
 * readers. A public reader passes its table and record name to read_request, which wraps the value
 * as reader input and lets util::read_record fill a default-built record. Plain members go through
 * util::read_item, document-model members through read_model, and free-form JSON through
 * read_free. An error comes back in place of the record, so a caller does not see a half-filled
 * one.
 */
#include "generative_ui/artifacts/requests.hpp"

#include <array>

#include "contracts/generative_ui/json_io.hpp"
#include "util/record_reader.hpp"

namespace orvane::generative_ui::artifacts {

namespace {

namespace gui = contracts::generative_ui;
using util::FieldSpec;
using util::JsonItem;
using util::Presence;
using util::ReadScope;
using util::RecordSpec;

// A member read as a record of the document model.
template <typename T>
Result<void> read_model(const JsonItem& item, const ReadScope& scope, T& out) {
  // The member is first taken as free JSON and then given to the model's own deserializer. The
  // target is assigned only after both steps succeed, so a failure leaves it as it was.
  auto value = util::read_free_json(item, scope);
  if (!value) return fail(value.error());
  auto read = gui::deserialize<T>(*value);
  if (!read) return fail(read.error());
  out = std::move(*read);
  return {};
}

template <typename T>
Result<void> read_optional_model(const JsonItem& item, const ReadScope& scope, std::optional<T>& out) {
  // read_model is a template, so the lambda's typed T& parameter is what selects the instance for
  // the inner value.
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, T& v) { return read_model(i, s, v); });
}

// No shape is imposed on the JSON here; any check of its content is left to the caller.
Result<void> read_free(const JsonItem& item, const ReadScope& scope, nlohmann::json& out) {
  auto value = util::read_free_json(item, scope);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

// A macro, because the member name has to be spliced into the body of a lambda that captures
// nothing. It also serves the bool member eligible, since read_item receives the member with its
// own type.
#define TEXT_FIELD(R, member, key, presence) \
  FieldSpec<R> { key, presence, [](const JsonItem& i, const ReadScope& s, R& r) { return util::read_item(i, s, r.member); }, nullptr }

using Create = CreateUiArtifactRequestV1;
// The entry order matters for the positional array form: sessionId comes first and title fifth.
// Status is required, so the Draft default of the struct does not stand in for an absent one.
const std::array kCreateFields = {
    TEXT_FIELD(Create, session_id, "sessionId", Presence::Required),
    TEXT_FIELD(Create, message_id, "messageId", Presence::Optional),
    TEXT_FIELD(Create, execution_id, "executionId", Presence::Optional),
    TEXT_FIELD(Create, workflow_id, "workflowId", Presence::Optional),
    TEXT_FIELD(Create, title, "title", Presence::Required),
    TEXT_FIELD(Create, summary, "summary", Presence::Optional),
    FieldSpec<Create>{"status", Presence::Required,
                      [](const JsonItem& i, const ReadScope& s, Create& r) { return read_model(i, s, r.status); }, nullptr},
    FieldSpec<Create>{"document", Presence::Required,
                      [](const JsonItem& i, const ReadScope& s, Create& r) { return read_model(i, s, r.document); },
                      nullptr},
};

using Put = PutUiArtifactDataRequestV1;
const std::array kPutFields = {
    TEXT_FIELD(Put, artifact_id, "artifactId", Presence::Required),
    TEXT_FIELD(Put, binding_id, "bindingId", Presence::Required),
    FieldSpec<Put>{"value", Presence::Required,
                   [](const JsonItem& i, const ReadScope& s, Put& r) { return read_free(i, s, r.value); }, nullptr},
};

using Compose = UiComposeForMessageRequestV1;
const std::array kComposeFields = {
    TEXT_FIELD(Compose, session_id, "sessionId", Presence::Required),
    TEXT_FIELD(Compose, message_id, "messageId", Presence::Required),
};

using Action = UiActionExecuteRequestV1;
// The input entry is Defaulted, so leaving it out is no error and the member keeps its
// default-built value, JSON null.
const std::array kActionFields = {
    TEXT_FIELD(Action, artifact_id, "artifactId", Presence::Required),
    TEXT_FIELD(Action, action_id, "actionId", Presence::Required),
    TEXT_FIELD(Action, document_hash, "documentHash", Presence::Required),
    FieldSpec<Action>{"input", Presence::Defaulted,
                      [](const JsonItem& i, const ReadScope& s, Action& r) { return read_free(i, s, r.input); }, nullptr},
};

using Output = UiComposerOutputV1;
// Nothing here ties document to eligible, so a caller must test the optional even when eligible is
// true.
const std::array kOutputFields = {
    TEXT_FIELD(Output, eligible, "eligible", Presence::Required),
    TEXT_FIELD(Output, title, "title", Presence::Required),
    TEXT_FIELD(Output, summary, "summary", Presence::Optional),
    FieldSpec<Output>{"document", Presence::Optional,
                      [](const JsonItem& i, const ReadScope& s, Output& r) { return read_optional_model(i, s, r.document); },
                      nullptr},
};

#undef TEXT_FIELD

template <typename R, std::size_t N>
Result<R> read_request(const nlohmann::json& value, std::string_view name, const std::array<FieldSpec<R>, N>& fields) {
  const auto input = util::JsonInput::from_value(value);
  const ReadScope scope(input);
  const RecordSpec<R> spec{name, fields};
  // Value initialization matters: a member that the input omits keeps what is set here, such as
  // false, an empty optional or null JSON.
  R out{};
  if (auto read = util::read_record(input.root(), scope, spec, out); !read) return fail(read.error());
  return out;
}

}  // namespace

Result<CreateUiArtifactRequestV1> read_create_request(const nlohmann::json& value) {
  return read_request(value, "CreateUiArtifactRequestV1", kCreateFields);
}

Result<PutUiArtifactDataRequestV1> read_put_data_request(const nlohmann::json& value) {
  return read_request(value, "PutUiArtifactDataRequestV1", kPutFields);
}

Result<UiComposeForMessageRequestV1> read_compose_request(const nlohmann::json& value) {
  return read_request(value, "UiComposeForMessageRequestV1", kComposeFields);
}

Result<UiActionExecuteRequestV1> read_action_request(const nlohmann::json& value) {
  return read_request(value, "UiActionExecuteRequestV1", kActionFields);
}

Result<UiComposerOutputV1> read_composer_output(const nlohmann::json& value) {
  return read_request(value, "UiComposerOutputV1", kOutputFields);
}

}  // namespace orvane::generative_ui::artifacts
