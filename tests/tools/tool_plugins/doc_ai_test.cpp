// The eight document tools through the registry of a real start, running the
// stand-in components in the managed interpreter stand-in: the path gate on
// the argument and inside request files, the private checked request, the
// component's output and the smart read's OCR decision.
#include <gtest/gtest.h>

#include "tools/tool_plugins/tool_plugins_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = orvane::tools::tool_plugins;
using nlohmann::json;
using orvane::office_runtime::testing::read;
using orvane::office_runtime::testing::write;

using tp::testing::kOutsideProject;

class DocAiToolTest : public tp::testing::ToolPluginsFixture {
 protected:
  // The base SetUp runs first because it prepares the project that fs::canonical resolves, and
  // canonical throws on a missing path. Tests write through project but compare with root, since
  // the tools answer with canonical paths.
  void SetUp() override {
    ToolPluginsFixture::SetUp();
    install_doc_ai();
    root = fs::canonical(project);
  }
  // A request file in the project.
  fs::path request(const std::string& name, const json& body) {
    // The text is the compact dump, which lets a test compare the file with body.dump() later.
    // Writing the same name again replaces the earlier request.
    write(project / name, body.dump());
    return root / name;
  }
  fs::path root;
};

TEST_F(DocAiToolTest, ThePathArgumentIsTrimmedGatedAndNeverTakenFromAnAliasBehindABadPath) {
  write(project / "a.docx", "doc");
  const std::string good = (project / "a.docx").string();
  // The alias requestPath holds a usable file, yet the null path decides: a path key that is
  // present but bad is an error and never falls through to the alias.
  EXPECT_EQ(call_error("orvane.doc_ai.xlsx_read", {{"path", nullptr}, {"requestPath", good}}),
            "非法输入: 缺少授权文件路径");
  EXPECT_EQ(call_error("orvane.doc_ai.xlsx_read", {{"path", " \t"}}), "非法输入: 缺少授权文件路径");
  // The file is created so that the refusal can come from the gate alone and not from a missing
  // file.
  write(outside / "b.docx", "doc");
  EXPECT_EQ(call_error("orvane.doc_ai.docling", {{"path", (outside / "b.docx").string()}}), kOutsideProject);
  EXPECT_EQ(component_runs(), "") << "no process before the gate passed";

  auto read_back = call_ok("orvane.doc_ai.xlsx_read", {{"requestPath", "  " + good + " "}});
  EXPECT_EQ(read_back, (json{{"tool", "xlsx-read"}, {"argument", (root / "a.docx").string()}, {"ok", true}}));
  auto ocr = call_ok("orvane.doc_ai.docling", {{"path", good}});
  EXPECT_EQ(ocr["tool"], "docling");
  EXPECT_EQ(component_runs(), "xlsx-read\ndocling\n");
}

TEST_F(DocAiToolTest, PathsInsideRequestsAreAbsoluteGatedAndNewBeforeAnyProcess) {
  const std::string in = (project / "in.pdf").string();
  write(project / "in.pdf", "%PDF");
  struct Case {
    std::string tool;
    json body;
    std::string error;
  };
  // Each row breaks one rule. The first has a good item before a bad one, so every item has to be
  // checked before a process starts, and its error says output_path although the request spelled
  // it outputPath. A blank output counts as missing. In the last row the output equals the
  // template, which this test never creates, so the refusal does not depend on a file already
  // lying there.
  const std::vector<Case> cases = {
      {"orvane.doc_ai.pdf_annotate",
       {{"items", {{{"input_path", in}, {"output_path", (project / "o1.pdf").string()}},
                   {{"inputPath", in}, {"outputPath", "o2.pdf"}}}}},
       "非法输入: doc-ai request 的 output_path 必须使用绝对路径"},
      {"orvane.doc_ai.pdf_annotate", {{"output_path", (project / "o.pdf").string()}},
       "非法输入: pdf-annotate request 缺少 input_path"},
      {"orvane.doc_ai.pdf_annotate", {{"input_path", in}, {"output_path", (outside / "o.pdf").string()}},
       kOutsideProject},
      {"orvane.doc_ai.pdf_annotate", {{"input_path", in}, {"output_path", in}},
       "非法输入: office_output_must_be_new_copy"},
      {"orvane.doc_ai.xlsx_write", {{"templatePath", "t.xlsx"}, {"outputPath", (project / "o.xlsx").string()}},
       "非法输入: doc-ai request 的 template_path 必须使用绝对路径"},
      {"orvane.doc_ai.xlsx_write", {{"output_path", "  "}}, "非法输入: xlsx-write request 缺少 output_path"},
      {"orvane.doc_ai.xlsx_write", {{"output_path", in}}, "非法输入: office_output_must_be_new_copy"},
      {"orvane.doc_ai.xlsx_write",
       {{"output_path", (project / "t.xlsx").string()}, {"template_path", (project / "t.xlsx").string()}},
       "非法输入: office_output_must_be_new_copy"},
  };
  for (const auto& c : cases) {
    // The same request.json is rewritten for each row, so every call has to read the file afresh.
    auto path = request("request.json", c.body);
    EXPECT_EQ(call_error(c.tool, {{"path", path.string()}}), c.error) << c.body.dump();
  }
  write(project / "broken.json", "{");
  EXPECT_TRUE(call_error("orvane.doc_ai.xlsx_write", {{"path", (project / "broken.json").string()}})
                  .starts_with("非法输入: doc-ai request 不是合法 JSON: "));
  // The run log is still empty after the whole table and the broken JSON, so no refusal came after
  // a process had started.
  EXPECT_EQ(component_runs(), "");
}

TEST_F(DocAiToolTest, TheComponentReadsAPrivateCopyOfTheCheckedRequest) {
  fs::create_directories(project / "sub");
  // The output path goes through "sub/..", so the request the component sees must differ from the
  // agent's text: the path is rewritten to root/out.xlsx under the same key spelling. Members that
  // are not paths, such as sheets, have to arrive unchanged.
  const json body = {{"outputPath", (project / "sub" / ".." / "out.xlsx").string()},
                     {"template_path", (project / "t.xlsx").string()},
                     {"sheets", {{"name", "S"}}}};
  write(project / "t.xlsx", "template");
  auto path = request("request.json", body);
  auto answer = call_ok("orvane.doc_ai.xlsx_write", {{"path", path.string()}});
  EXPECT_EQ(answer["request"]["outputPath"], (root / "out.xlsx").string()) << "the canonical form";
  EXPECT_EQ(answer["request"]["template_path"], (root / "t.xlsx").string());
  EXPECT_EQ(answer["request"]["sheets"], body["sheets"]);
  EXPECT_EQ(answer["mode"], "0o600");
  // The component's argument is the private copy in the cache and not the agent's request file, so
  // an edit of the agent's file after the check cannot change what the component reads.
  const fs::path copy = answer["argument"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), cache_dir / "doc-ai");
  EXPECT_FALSE(fs::exists(copy)) << "removed after the run";
  EXPECT_EQ(read(path), body.dump()) << "the agent's file is untouched";

  // Here the paths stand at the top level with no items list, the other accepted form of an
  // annotate request.
  const json annotate = {{"input_path", (project / "t.xlsx").string()}, {"output_path", (project / "a.pdf").string()}};
  auto annotated = call_ok("orvane.doc_ai.pdf_annotate", {{"path", request("a.json", annotate).string()}});
  EXPECT_EQ(annotated["request"]["output_path"], (root / "a.pdf").string());
  // fs::is_empty throws on a missing path, so this also shows that the folder stays and just the
  // copies are removed.
  EXPECT_TRUE(fs::is_empty(cache_dir / "doc-ai"));
}

TEST_F(DocAiToolTest, FailuresShowStandardErrorAndMarkdownIsAlwaysText) {
  write(project / "a.docx", "doc");
  const std::string path = (project / "a.docx").string();
  write(component_dir("doc-ai") / "python" / "orvane_doc_ai" / "xlsx-read.exit", "1");
  EXPECT_EQ(call_error("orvane.doc_ai.xlsx_read", {{"path", path}}), "xlsx-read failing\n");
  // The bytes FF and FE are not valid UTF-8. Each is replaced by U+FFFD, written EF BF BD, because
  // nlohmann's default dump throws on invalid UTF-8. The output is wrapped as text and never
  // parsed as JSON.
  component_answer("doc-ai", "markitdown", "# T\xff\xfe\n");
  EXPECT_EQ(call_ok("orvane.doc_ai.markitdown", {{"path", path}}),
            (json{{"format", "markdown"}, {"text", "# T\xEF\xBF\xBD\xEF\xBF\xBD\n"}}));
  // OCR lives in a component of its own, and its output must be JSON, unlike markitdown's.
  component_answer("doc-ai-ocr", "paddleocr", "not json");
  EXPECT_TRUE(call_error("orvane.doc_ai.paddleocr", {{"path", path}}).starts_with("paddleocr 输出不是 JSON: "));
}

TEST_F(DocAiToolTest, SmartReadRunsOcrOnlyBelowEightyCharactersAPage) {
  write(project / "scan.pdf", "%PDF");
  const std::string path = (project / "scan.pdf").string();
  component_answer("doc-ai-ocr", "paddleocr", R"({"blocks":["ocr text"]})");
  // 239 counted characters over three pages, spaces of every kind between them.
  std::string text;
  // Each round adds exactly one counted character, with U+3000, a no-break space, newline, tab or
  // space as filler. The limit for three pages is 3 × 80 = 240, so 239 falls one short. Counting
  // bytes would miss this, since the 80 copies of 字 alone take 240 bytes.
  for (int i = 0; i < 239; ++i) text += i % 3 == 0 ? "字" : i % 3 == 1 ? "a\u3000" : "b\u00a0\n\t ";
  json document = {{"text", text}, {"pages", {1, 2, 3}}};
  component_answer("doc-ai", "pdf-text", document.dump());
  // Below the limit the answer keeps the full pdf-text document and adds the OCR result beside it,
  // together with the counts that led to the decision.
  auto sparse = call_ok("orvane.doc_ai.pdf_smart_read", {{"path", path}});
  EXPECT_EQ(sparse, (json{{"document", document},
                          {"engine", "pdfium+paddleocr"},
                          {"ocr", {{"blocks", {"ocr text"}}}},
                          {"ocrUsed", true},
                          {"textCoverage", {{"characters", 239}, {"pages", 3}}}}));
  EXPECT_EQ(component_runs(), "pdf-text\npaddleocr\n");
  auto selected = logs->with_message("PDF text coverage below OCR threshold");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].text("text_chars"), "239");

  // One more character makes 240, exactly 80 a page. The limit itself is enough, so OCR is skipped
  // and the answer has neither ocr nor textCoverage.
  document["text"] = text + "c";
  component_answer("doc-ai", "pdf-text", document.dump());
  auto dense = call_ok("orvane.doc_ai.pdf_smart_read", {{"path", path}});
  EXPECT_EQ(dense, (json{{"document", document}, {"engine", "pdfium"}, {"ocrUsed", false}}));
  // This log accumulates over the test: two pdf-text runs from two reads, but still the single
  // paddleocr run of the first.
  EXPECT_EQ(component_runs("doc-ai"), "pdf-text\npdf-text\n");
  EXPECT_EQ(component_runs("doc-ai-ocr"), "paddleocr\n") << "no second OCR process";

  // Without a pages member the document counts as one page, so 80 characters reach the limit.
  json one_page = {{"text", std::string(80, 'x')}};
  component_answer("doc-ai", "pdf-text", one_page.dump());
  EXPECT_EQ(call_ok("orvane.doc_ai.pdf_smart_read", {{"path", path}})["engine"], "pdfium") << "no pages: one page";
  // Text that is not a string counts as 0 characters, and an empty pages list still counts as one
  // page. With zero pages the limit would be 0 and a document without text would never reach OCR.
  component_answer("doc-ai", "pdf-text", R"({"text": 5, "pages": []})");
  EXPECT_EQ(call_ok("orvane.doc_ai.pdf_smart_read", {{"path", path}})["textCoverage"],
            (json{{"characters", 0}, {"pages", 1}}));
  component_answer("doc-ai", "pdf-text", "%%");
  EXPECT_TRUE(call_error("orvane.doc_ai.pdf_smart_read", {{"path", path}}).starts_with("pdf_text 输出无效: "));
}

}  // namespace
