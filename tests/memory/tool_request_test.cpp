// The `memory` tool's records: what the reader accepts and refuses (object
// and array forms, the first fault in key order), and the canonical text
// that recognises a repeated batch.
#include <gtest/gtest.h>

#include "memory/tool_request.hpp"

namespace {

using nlohmann::json;
using orvane::memory::MemoryToolOperation;
using orvane::memory::MemoryToolRequest;

// Each case is valid JSON, so a refusal comes from the reader and not from the parser. The
// expected text is just a part of the message, which leaves room for wording around it.
TEST(MemoryToolRequestTest, RefusalsNameTheirFault) {
  struct Case {
    const char* arguments;
    const char* message;  // a part of the reader's text
  };
  // nlohmann's json keeps object keys sorted, so the written order does not matter. With
  // idempotencyKey 5 and an unknown operation, the 5 is reported, as its key sorts first. With the
  // key left out, the unknown operation is reported, because missing fields are noticed only after
  // the present ones are read. The number 9223372036854775808 is one above the largest signed
  // 64-bit value. In the array form the operation name is not counted: add, user, x has length 2
  // where 3 are expected.
  const Case cases[] = {
      {R"("k")", "expected struct MemoryToolRequest"},
      {R"(["k"])", "invalid length 1, expected struct MemoryToolRequest with 2 elements"},
      {R"(["k", [], 1])", "invalid length 3"},
      {R"({})", "missing field `idempotencyKey`"},
      {R"({"idempotencyKey": "k"})", "missing field `operations`"},
      {R"({"operations": [{"operation": "nope"}]})",
       "unknown variant `nope`, expected one of `add`, `replace`, `delete`, `merge`, `deduplicate`, `compact`"},
      {R"({"idempotencyKey": 5, "operations": [{"operation": "nope"}]})", "invalid type: integer `5`"},
      {R"({"idempotencyKey": "k", "operations": {}})", "expected a sequence"},
      {R"({"idempotencyKey": "k", "operations": [{"kind": "user"}]})", "missing field `operation`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": 1}]})", "invalid type: integer `1`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "ADD"}]})", "unknown variant `ADD`"},
      {R"({"idempotencyKey": "k", "operations": [[]]})", "missing field `operation`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "add", "kind": "User", "content": "x"}]})",
       "unknown variant `User`, expected one of `user`, `memory`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "add", "kind": "user"}]})", "missing field `content`"},
      // Keys in byte order: "content" is judged before "kind".
      {R"({"idempotencyKey": "k", "operations": [{"operation": "add", "kind": 1, "content": 2}]})",
       "invalid type: integer `2`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "replace", "id": "a", "content": "x",
          "expectedRevision": 2.0}]})",
       "invalid type: floating point `2.0`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "replace", "id": "a", "content": "x",
          "expectedRevision": 9223372036854775808}]})",
       "invalid value"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "delete", "id": "a", "expectedRevision": 1,
          "permanent": null}]})",
       "invalid type: null"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "merge", "ids": ["a", 1], "content": "x",
          "expectedRevisions": {}}]})",
       "invalid type: integer `1`"},
      {R"({"idempotencyKey": "k", "operations": [{"operation": "compact", "kind": "user", "sourceIds": [],
          "content": "x", "expectedRevisions": {"a": "1"}}]})",
       "invalid type: string \"1\""},
      {R"({"idempotencyKey": "k", "operations": [["add", "user", "x"]]})",
       "invalid length 2, expected struct variant MemoryToolOperation::Add with 3 elements"},
      {R"({"idempotencyKey": "k", "operations": [["replace", "a"]]})",
       "struct variant MemoryToolOperation::Replace with 3 elements"},
      {R"({"idempotencyKey": "k", "operations": [["delete", "a"]]})",
       "struct variant MemoryToolOperation::Delete with 3 elements"},
      {R"({"idempotencyKey": "k", "operations": [["merge", [], "x", null]]})",
       "struct variant MemoryToolOperation::Merge with 4 elements"},
      {R"({"idempotencyKey": "k", "operations": [["deduplicate", "a", []]]})",
       "struct variant MemoryToolOperation::Deduplicate with 3 elements"},
      {R"({"idempotencyKey": "k", "operations": [["compact", "user", [], "x"]]})",
       "struct variant MemoryToolOperation::Compact with 4 elements"},
      {R"({"idempotencyKey": "k", "operations": [["delete", "a", 1, false, 1]]})", "invalid length 4"},
  };
  for (const auto& c : cases) {
    auto read = MemoryToolRequest::read(json::parse(c.arguments));
    // An accepted case has to end the test here, since the next line reads the error.
    ASSERT_FALSE(read.has_value()) << c.arguments;
    EXPECT_NE(read.error().detail().find(c.message), std::string::npos) << c.arguments << "\n" << read.error().detail();
  }
}

TEST(MemoryToolRequestTest, AcceptedFormsReadAlike) {
  // This batch collects what the reader lets pass: unknown keys at both levels, a null confidence,
  // a missing permanent, repeated ids, and revisions of 0 and -1. The reader checks shape and
  // type; it does not judge whether such a revision can exist.
  auto object = MemoryToolRequest::read(json::parse(R"({"idempotencyKey": " k ", "extra": 1, "operations": [
      {"operation": "add", "kind": "memory", "content": "x", "confidence": null, "id": "ignored"},
      {"operation": "delete", "id": "a", "expectedRevision": 0},
      {"operation": "merge", "ids": ["a", "a"], "content": "y", "expectedRevisions": {"a": -1}, "keepId": "z"}]})"));
  ASSERT_TRUE(object.has_value()) << object.error().detail();
  // The surrounding blanks are part of the key; the reader does not trim it.
  EXPECT_EQ(object->idempotency_key, " k ");
  ASSERT_EQ(object->operations.size(), 3u);
  // std::get throws when the variant holds another operation, so these reads also prove that each
  // entry became the expected kind and kept its position.
  const auto& add = std::get<MemoryToolOperation::Add>(object->operations[0].value);
  EXPECT_EQ(add.kind, orvane::memory::MemoryKind::Memory);
  EXPECT_FALSE(add.confidence);
  EXPECT_FALSE(std::get<MemoryToolOperation::Delete>(object->operations[1].value).permanent);
  // The repeated id is kept; the reader does not remove duplicates.
  EXPECT_EQ(std::get<MemoryToolOperation::Merge>(object->operations[2].value).ids.size(), 2u);

  // In the array form the operation name comes first and its fields follow by position. For merge
  // these are ids, content, kind and expected revisions, so the null stands for the kind. Delete
  // may stop after the revision, leaving permanent to its default, although an array that stops
  // after the id is refused.
  auto array = MemoryToolRequest::read(json::parse(R"([" k ", [["add", "memory", "x", null], ["delete", "a", 0],
      ["merge", ["a", "a"], "y", null, {"a": -1}]]])"));
  ASSERT_TRUE(array.has_value()) << array.error().detail();
  // Equal canonical text means both forms would be recognised as the same batch. The text is built
  // from the operations alone, so the idempotency key has no part in it.
  EXPECT_EQ(canonical_operations_text(array->operations), canonical_operations_text(object->operations));

  // A batch without operations is accepted at this level and yields an empty list.
  auto empty = MemoryToolRequest::read(json::parse(R"(["k", []])"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->operations.empty());
}

// A repeated batch is recognised by this text, so any change in its bytes makes an old batch look
// new. Keys are sorted, there are no blanks between tokens, and omitted optional fields are
// written out with their null or false.
TEST(MemoryToolRequestTest, TheCanonicalTextIsFixedBytes) {
  auto read = MemoryToolRequest::read(json::parse(R"({"idempotencyKey": "k", "operations": [
      {"operation": "add", "kind": "user", "content": "a\"\\\b\t\n\f\r\u0001\u001f 中"},
      {"operation": "replace", "id": "r", "content": "c", "expectedRevision": 3},
      {"operation": "delete", "id": "d", "expectedRevision": 2},
      {"operation": "merge", "ids": ["b", "a"], "content": "m", "expectedRevisions": {"b": 1, "a": 2}},
      {"operation": "deduplicate", "keepId": "k", "removeIds": ["x"], "expectedRevisions": {"x": 1, "k": 1}},
      {"operation": "compact", "kind": "memory", "sourceIds": ["p", "q"], "content": "c",
       "expectedRevisions": {"q": 5, "p": 4}}]})"));
  ASSERT_TRUE(read.has_value()) << read.error().detail();
  // Revisions given as b then a come out as a then b, because they are a map, while the ids b, a
  // keep their order, because they are a list. Control characters use the short escapes where JSON
  // has them and lowercase four-digit ones otherwise; the Chinese character stays as raw UTF-8.
  EXPECT_EQ(canonical_operations_text(read->operations),
            R"([{"confidence":null,"content":"a\"\\\b\t\n\f\r\u0001\u001f 中","kind":"user","operation":"add"},)"
            R"({"content":"c","expectedRevision":3,"id":"r","operation":"replace"},)"
            R"({"expectedRevision":2,"id":"d","operation":"delete","permanent":false},)"
            R"({"content":"m","expectedRevisions":{"a":2,"b":1},"ids":["b","a"],"kind":null,"operation":"merge"},)"
            R"({"expectedRevisions":{"k":1,"x":1},"keepId":"k","operation":"deduplicate","removeIds":["x"]},)"
            R"({"content":"c","expectedRevisions":{"p":4,"q":5},"kind":"memory","operation":"compact",)"
            R"("sourceIds":["p","q"]}])");

  // An explicit false for permanent gives the same bytes as the delete in the batch above, which
  // left it out, so spelling out a default does not make a different batch.
  auto permanent = MemoryToolRequest::read(json::parse(
      R"({"idempotencyKey": "k", "operations": [{"operation": "delete", "id": "d", "expectedRevision": 2,
          "permanent": false}]})"));
  ASSERT_TRUE(permanent.has_value());
  EXPECT_EQ(canonical_operations_text(permanent->operations),
            R"([{"expectedRevision":2,"id":"d","operation":"delete","permanent":false}])");
}

}  // namespace
