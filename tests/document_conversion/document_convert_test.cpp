// `document_convert` through the dispatcher: the project gate before any
// converter, the engine choice (plain text to MarkItDown), the PDF fallback,
// the OCR converter's output contract, with the stand-in "doc-ai" components
// and the stand-in converter tests/fakes/fake_paddleocr.sh.
#include <gtest/gtest.h>

#include <fstream>

#include "config/auth_token_store.hpp"
#include "config/config_service.hpp"
#include "document_conversion/records.hpp"
#include "document_markdown/document_markdown.hpp"
#include "fakes/memory_credential_store.hpp"
#include "project_context/project_context_manager.hpp"
#include "python_components/doc_ai_fixture.hpp"
#include "storage/engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = orvane::document_conversion;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;

// The one answer for a path outside the added projects, whether it is given directly, through a
// link or with "..".
const std::string kOutsideProjects = "安全沙箱违规: 路径不在已添加的本地项目内";

// Runs the real command with storage, configuration and project services registered in the
// harness, and only `project` added as a project. The OCR converter is a script steered by files
// in `ocr`; MarkItDown is absent until a test installs it, so a test that does not do so can
// succeed only through OCR.
class DocumentConvertTest : public orvane::python_components::testing::DocAiFixture {
 protected:
  void SetUp() override {
    DocAiFixture::SetUp();
    auto engine = orvane::storage::testing::run_task(harness.runtime(),
                                                     orvane::storage::StorageEngine::init(dir.path() / "db"));
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    harness.state.manage<orvane::storage::StorageEngine>(*engine);
    // Tokens are kept in memory, so the tests do not touch the system's credential store.
    auto tokens = std::make_shared<orvane::config::token_store::AuthTokenStore>(
        std::make_shared<orvane::testing::MemoryCredentialStore>());
    auto config = orvane::storage::testing::run_task(
        harness.runtime(),
        orvane::config::ConfigService::load_with_token_store((*engine)->pool(), (*engine)->writer(), tokens));
    ASSERT_TRUE(config.has_value());
    harness.state.manage<orvane::config::ConfigService>(*config);
    auto projects = std::make_shared<orvane::project_context::ProjectContextManager>();
    // The directories must exist before the project is added and before ocr_prints writes into
    // them, because opening a stream does not create directories. `outside` is deliberately not
    // added.
    fs::create_directories(project);
    fs::create_directories(outside);
    fs::create_directories(ocr);
    ASSERT_TRUE(projects->add_project(project.string()).has_value());
    harness.state.manage<orvane::project_context::ProjectContextManager>(projects);
  }

  // The "doc-ai" component with its stand-in MarkItDown, made ready.
  void install_markitdown() {
    // Publishing comes first so that the update command has something to install. The Python
    // runtime is a separate step; without it a component cannot run.
    publish_both();
    auto installed = harness.call("plugin_update_markitdown");
    ASSERT_TRUE(installed && installed->ok);
    install_python();
  }
  void fail_markitdown() {
    std::ofstream(component_dir("doc-ai") / "python" / "orvane_doc_ai" / "markitdown.exit") << "2";
  }
  // What the stand-in OCR converter prints and how it ends.
  void ocr_prints(const std::string& out, const std::string& err = "", int code = 0) {
    // Each call overwrites the three files, and the settings hold for later runs until the next
    // call.
    std::ofstream(ocr / "stdout", std::ios::binary) << out;
    std::ofstream(ocr / "stderr", std::ios::binary) << err;
    std::ofstream(ocr / "exit") << code;
  }
  std::string ocr_runs() {
    std::ifstream in(ocr / "runs.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // path is returned.
  fs::path file(const std::string& name, const std::string& content = "content") {
    std::ofstream(project / name, std::ios::binary) << content;
    return project / name;
  }

  // Leaves forceEngine out of the request when it is null. The parameter is JSON and not an enum
  // so that a test can also send a name the command does not know. If the call gives no answer at
  // all, a refusal stands in for it, and the test can go on after the failed check.
  orvane::ipc::Answer convert(const fs::path& path, json force = nullptr) {
    json request = {{"path", path.string()}};
    if (!force.is_null()) request["forceEngine"] = force;
    auto answer = harness.call("document_convert", {{"request", request}});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(orvane::ipc::Answer::reject("unknown"));
  }
  json converted(const fs::path& path, json force = nullptr) {
    auto answer = convert(path, std::move(force));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    // Goes through text to get the plain json type, which sorts its keys. Comparisons on this
    // result ignore the order of keys; a test about order has to look at the answer itself.
    return json::parse(answer.value.dump());
  }
  std::string refused(const fs::path& path, json force = nullptr) {
    auto answer = convert(path, std::move(force));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    // A refusal is normally a plain string. Anything else is returned as its JSON text, so a
    // failed comparison shows what came back.
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  fs::path project = dir.path() / "project";
  fs::path outside = dir.path() / "outside";
  fs::path ocr = dir.path() / "ocr";
  // These two follow `ocr` because members are initialised in declaration order and the first one
  // needs its path. Both are set before SetUp runs.
  orvane::testing::ScopedEnv ocr_dir{"ORVANE_FAKE_PADDLEOCR_DIR", ocr.string()};
  orvane::testing::ScopedEnv ocr_command{"ORVANE_PADDLEOCR_CMD",
                            (orvane::testing::tests_dir() / "fakes" / "fake_paddleocr.sh").string()};
};

// The smallest useful converter answer. Some cases below cut off its closing brace to add more
// keys, so it has to end in exactly one.
const std::string kOcrText = R"({"engine":"paddle_ocr","markdown":"recognised"})";

TEST_F(DocumentConvertTest, OnlyPathsInsideAProjectReachAConverter) {
  ocr_prints(kOcrText);
  std::ofstream(outside / "scan.png") << "png";
  EXPECT_EQ(refused(outside / "scan.png"), kOutsideProjects);
  // The link lies inside the project but its target does not, so a check of the given path alone
  // would let it through. The next path does the same with "..", without a link.
  fs::create_symlink(outside / "scan.png", project / "escape.png");
  EXPECT_EQ(refused(project / "escape.png"), kOutsideProjects);
  EXPECT_EQ(refused(project / ".." / "outside" / "scan.png"), kOutsideProjects);
  EXPECT_EQ(ocr_runs(), "");

  // A link inside the project is converted as its target, chosen by the target's extension.
  const auto target = file("scan.png");
  // The name says docx while the target is a png. The answer comes from OCR, and the run log holds
  // the target's canonical path, so the path is resolved before the engine is chosen and passed
  // on.
  fs::create_symlink(target, project / "scan.docx");
  EXPECT_EQ(converted(project / "scan.docx")["engine"], "paddle_ocr");
  EXPECT_EQ(ocr_runs(), fs::canonical(target).string() + "\n");
}

TEST_F(DocumentConvertTest, TheExtensionOrTheForcedEngineChoosesTheEngine) {
  install_markitdown();
  ocr_prints(kOcrText);
  struct Case {
    std::string name;
    json force;
    std::string engine;
  };
  // Extensions are compared without regard to case. Unknown or missing ones go to OCR, and so does
  // the old .doc, unlike .docx. The last three cases show that a forced engine wins over the
  // extension in both directions.
  const std::vector<Case> cases = {
      {"a.docx", nullptr, "mark_it_down"},    {"Report.XLSX", nullptr, "mark_it_down"},
      {"page.htm", nullptr, "mark_it_down"},  {"notes.txt", nullptr, "mark_it_down"},
      {"data.csv", nullptr, "mark_it_down"},  {"main.cpp", nullptr, "mark_it_down"},
      {"scan.png", nullptr, "paddle_ocr"},    {"photo.JPEG", nullptr, "paddle_ocr"},
      {"page.webp", nullptr, "paddle_ocr"},   {"archive.abc", nullptr, "paddle_ocr"},
      {"noextension", nullptr, "paddle_ocr"}, {"old.doc", nullptr, "paddle_ocr"},
      {"pic.png", "mark_it_down", "mark_it_down"}, {"b.docx", "paddle_ocr", "paddle_ocr"},
      {"c.txt", "paddle_ocr", "paddle_ocr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file(c.name);
    const auto runs_before = ocr_runs();
    auto result = converted(path, c.force);
    EXPECT_EQ(result["engine"], c.engine);
    // The log must grow exactly when OCR is expected. This also catches an OCR run whose result
    // was thrown away.
    EXPECT_EQ(ocr_runs() != runs_before, c.engine == "paddle_ocr");
    if (c.engine == "mark_it_down") {
      EXPECT_EQ(json::parse(result["markdown"].get<std::string>())["argument"], fs::canonical(path).string());
      // MarkItDown supplies only text, yet the other keys are present with null or empty values.
      // The markdown is copied from the result because the line above has already checked it.
      EXPECT_EQ(result, (json{{"engine", "mark_it_down"}, {"markdown", result["markdown"]}, {"json", nullptr},
                              {"blocks", json::array()}, {"tables", json::array()}, {"assets", json::array()},
                              {"confidence", nullptr}, {"capabilities", json::array()}}));
    }
  }
}

TEST_F(DocumentConvertTest, OnlyAPdfFallsBackToOcrAndKeepsMarkItDownsError) {
  install_markitdown();
  fail_markitdown();
  const std::string markitdown_error = "MarkItDown 转换失败: 组件执行失败，错误详情已隐藏";
  const auto pdf = file("A.PDF");
  ocr_prints(kOcrText);
  auto fallback = converted(pdf);
  EXPECT_EQ(fallback["engine"], "paddle_ocr");
  EXPECT_EQ(fallback["markdown"], "recognised");

  // When OCR fails as well, the user sees MarkItDown's error and not that of the fallback. The
  // second line in the run log proves that OCR was tried.
  ocr_prints("", "ocr broke", 1);
  EXPECT_EQ(refused(pdf), markitdown_error);
  EXPECT_EQ(ocr_runs(), fs::canonical(pdf).string() + "\n" + fs::canonical(pdf).string() + "\n");

  // OCR would succeed again now, so these refusals show that the fallback is not attempted for
  // other file types, nor for a PDF when MarkItDown is forced. The run log stays at two lines.
  ocr_prints(kOcrText);
  EXPECT_EQ(refused(file("a.docx")), markitdown_error);
  EXPECT_EQ(refused(file("b.txt")), markitdown_error);
  EXPECT_EQ(refused(pdf, "mark_it_down"), markitdown_error);
  EXPECT_EQ(ocr_runs(), fs::canonical(pdf).string() + "\n" + fs::canonical(pdf).string() + "\n");
}

TEST_F(DocumentConvertTest, TheOcrOutputContractIsChecked) {
  const auto png = file("scan.png");
  const std::string all_capabilities =
      R"(["general_ocr","multilingual_ocr","handwriting_and_rare_text","document_orientation",)"
      R"("document_unwarping","text_line_orientation","layout_analysis","markdown_export","json_export",)"
      R"("table_recognition","table_html_export","formula_recognition","seal_recognition","chart_parsing",)"
      R"("structure_v3","paddle_ocr_vl","document_question_answering","chat_ocr","document_translation",)"
      R"("docx_export","review_visualization","offline_model_bundle","model_fine_tuning",)"
      R"("acceleration_backend","browser_ocr","serving_integration"])";
  const std::string head = R"({"engine":"paddle_ocr","markdown":")";
  // Pads a valid document with trailing spaces, which JSON allows. The text stays readable at each
  // size, so only the size limit can refuse it: 2,048 times 1,024 is 2,097,152 bytes.
  auto sized = [&](std::size_t size) {
    std::string text = head + std::string(100, 'a') + "\"}";
    return text + std::string(size - text.size(), ' ');
  };
  // The expected error is compared as a prefix, so a case may leave out the position at the end of
  // a parser message.
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    int code;
    std::string error;  // empty: converted
  };
  // Beyond the syntax, a result needs content: text that is not blank, a json value other than
  // null (false counts), a block or a table, even an empty one. Asset paths must be relative and
  // free of ".." anywhere, while a leading "./" is accepted. The column in a message counts
  // characters: in {"markdown":"x"} the closing brace is the 16th. What a failed converter writes
  // to stderr is withheld from the answer; the wording tells only whether there was something.
  const std::vector<Case> cases = {
      {"exactly 2 MiB", sized(2'097'152), "", 0, ""},
      {"one byte more", sized(2'097'153), "", 0, "PaddleOCR 输出超过 2048KB"},
      {"engine replaced", R"({"engine":"mark_it_down","markdown":"x"})", "", 0, ""},
      {"every name read", R"({"engine":"paddle_ocr","markdown":"x","capabilities":)" + all_capabilities + "}", "", 0, ""},
      {"no engine", R"({"markdown":"x"})", "", 0, "PaddleOCR 输出不是合法 JSON: missing field `engine` at line 1 column 16"},
      {"unknown engine", R"({"engine":"tesseract","markdown":"x"})", "", 0,
       "PaddleOCR 输出不是合法 JSON: unknown variant `tesseract`, expected `mark_it_down` or `paddle_ocr` at line 1 column 21"},
      {"unknown capability", R"({"engine":"paddle_ocr","markdown":"x","capabilities":["general_ocr","telepathy"]})", "",
       0, "PaddleOCR 输出不是合法 JSON: unknown variant `telepathy`"},
      {"repeated key", R"({"engine":"paddle_ocr","markdown":"x","markdown":"y"})", "", 0,
       "PaddleOCR 输出不是合法 JSON: duplicate field `markdown`"},
      {"short bbox", R"({"engine":"paddle_ocr","blocks":[{"kind":"text","bbox":[1,2,3]}]})", "", 0,
       "PaddleOCR 输出不是合法 JSON: invalid length 3, expected an array of length 4"},
      {"trailing text", kOcrText + " x", "", 0, "PaddleOCR 输出不是合法 JSON: "},
      {"only spaces", R"({"engine":"paddle_ocr","markdown":"  \n "})", "", 0,
       "PaddleOCR 没有可审核内容，请检查输入文件或模型输出"},
      {"json null", R"({"engine":"paddle_ocr","markdown":" ","json":null})", "", 0,
       "PaddleOCR 没有可审核内容，请检查输入文件或模型输出"},
      {"json false", R"({"engine":"paddle_ocr","markdown":" ","json":false})", "", 0, ""},
      {"a block", R"({"engine":"paddle_ocr","blocks":[{"kind":"text"}]})", "", 0, ""},
      {"a table", R"({"engine":"paddle_ocr","tables":[{}]})", "", 0, ""},
      {"parent asset", kOcrText.substr(0, kOcrText.size() - 1) + R"(,"assets":[{"kind":"image","path":"../x"}]})", "", 0,
       "PaddleOCR 资源路径不安全: ../x"},
      {"absolute asset", kOcrText.substr(0, kOcrText.size() - 1) + R"(,"assets":[{"kind":"image","path":"/etc/x"}]})",
       "", 0, "PaddleOCR 资源路径不安全: /etc/x"},
      {"empty asset", kOcrText.substr(0, kOcrText.size() - 1) + R"(,"assets":[{"kind":"image","path":""}]})", "", 0,
       "PaddleOCR 资源路径不安全: "},
      {"inner parent asset", kOcrText.substr(0, kOcrText.size() - 1) + R"(,"assets":[{"kind":"i","path":"a/../../x"}]})",
       "", 0, "PaddleOCR 资源路径不安全: a/../../x"},
      {"relative assets", kOcrText.substr(0, kOcrText.size() - 1) +
                              R"(,"assets":[{"kind":"i","path":"./p/1.png"},{"kind":"i","path":"p/2.png"}]})",
       "", 0, ""},
      {"stderr and exit 1", kOcrText, "Traceback: secret", 1, "PaddleOCR 转换失败: 组件执行失败，错误详情已隐藏"},
      {"silent exit 1", kOcrText, "", 1, "PaddleOCR 转换失败: 组件未返回错误详情"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ocr_prints(c.out, c.err, c.code);
    auto answer = convert(png);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      // The engine is set by the command, so a converter that calls itself mark_it_down is still
      // reported as paddle_ocr.
      EXPECT_EQ(answer.value["engine"], "paddle_ocr");
      // Holds for the accepted cases alike, including those whose output names no capabilities: a
      // missing list is answered with the full one.
      EXPECT_EQ(answer.value["capabilities"].dump(), all_capabilities);
    } else {
      // Stops here if the answer was accepted, because reading an object as a string below would
      // throw.
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.value.get<std::string>().rfind(c.error, 0), 0u) << answer.value.get<std::string>();
    }
  }
}

TEST_F(DocumentConvertTest, TheOcrResultIsAnsweredWholeInItsOrder) {
  // The input has its keys out of order, two unknown keys and several missing. The answer drops
  // the unknown ones, writes missing values as null, turns whole box numbers into fractions such
  // as 0.0 and keeps the one capability that was named. It is compared as text because the order
  // of keys is part of the result.
  ocr_prints(R"({"extra":1,"capabilities":["chat_ocr"],"confidence":0.75,"engine":"paddle_ocr","json":{"pages":2},)"
             R"("blocks":[{"bbox":[0,1.5,2,3],"kind":"title","text":"T","confidence":0.9}],)"
             R"("tables":[{"html":"<table/>"}],"assets":[{"path":"img/1.png","kind":"image","x":0}]})");
  auto answer = convert(file("scan.tiff"));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(),
            R"({"engine":"paddle_ocr","markdown":null,"json":{"pages":2},)"
            R"("blocks":[{"kind":"title","text":"T","confidence":0.9,"bbox":[0.0,1.5,2.0,3.0]}],)"
            R"("tables":[{"html":"<table/>","markdown":null,"confidence":null,"bbox":null}],)"
            R"("assets":[{"kind":"image","path":"img/1.png"}],"confidence":0.75,"capabilities":["chat_ocr"]})");
}

TEST(DocumentConversionRecords, NumbersThatAreNotFiniteAreWrittenAsNull) {
  dc::DocumentConversionResult result;
  result.confidence = std::numeric_limits<double>::infinity();
  result.blocks.push_back({"text", std::nullopt, std::numeric_limits<double>::quiet_NaN(),
                           dc::BoundingBox{1, std::numeric_limits<double>::infinity(), 3, 4}});
  const auto written = dc::to_json(result);
  // Compares the value and not its text: the JSON library would print infinity as null anyway, but
  // a stored infinity is not equal to null.
  EXPECT_EQ(written["confidence"], nullptr);
  // Only the number that is not finite becomes null, so the box keeps its four places.
  EXPECT_EQ(written["blocks"].dump(), R"([{"kind":"text","text":null,"confidence":null,"bbox":[1.0,null,3.0,4.0]}])");
}

TEST_F(DocumentConvertTest, FileChecksComeBeforeTheOcrConverter) {
  ocr_prints(kOcrText);
  fs::create_directories(project / "folder.png");
  // The extension alone would send this folder to OCR.
  EXPECT_EQ(refused(project / "folder.png"), "非法输入: 请选择一个普通文件");
  // Only the prefix is compared, because the rest of the message may depend on the system.
  EXPECT_EQ(refused(project / "missing.png").rfind("IO 错误: ", 0), 0u);
  const auto big = file("big.png", "");
  // One byte above 50 times 1,048,576. Exactly that many bytes are accepted further down, so the
  // limit itself is still allowed.
  fs::resize_file(big, 52'428'801);  // sparse: no disk used
  EXPECT_EQ(refused(big), "非法输入: 文件超过 50MB，暂不进入 PaddleOCR 转换");
  EXPECT_EQ(ocr_runs(), "");
  fs::resize_file(big, 52'428'800);
  EXPECT_EQ(converted(big)["engine"], "paddle_ocr");
}

TEST_F(DocumentConvertTest, TheConverterVariableOrTheOcrComponentRuns) {
  const auto png = file("scan.png");
  {
    // An empty variable counts as set: the command tries to start it and fails, and does not turn
    // to the installed component.
    orvane::testing::ScopedEnv empty{"ORVANE_PADDLEOCR_CMD", ""};
    EXPECT_EQ(refused(png).rfind("PaddleOCR 启动失败: ", 0), 0u);
  }
  {
    const auto slow = dir.path() / "slow.sh";
    orvane::python_runtime::testing::write_executable(slow, "#!/bin/sh\nsleep 30\n");
    orvane::testing::ScopedEnv sleeping{"ORVANE_PADDLEOCR_CMD", slow.string()};
    // The limit applies to the whole process, so it is put back right after the call and before
    // the result is checked. One second against a script that sleeps for 30 leaves no doubt about
    // which ends first.
    orvane::document_markdown::set_converter_timeout_for_tests(std::chrono::milliseconds(1000));
    auto answer = refused(png);
    orvane::document_markdown::set_converter_timeout_for_tests(std::chrono::seconds(120));
    EXPECT_EQ(answer, "PaddleOCR 转换超时");
  }
  // An unset variable and one that is not valid UTF-8 both lead to the installed component. No
  // Python runtime exists yet at this point, so its absence is what gets reported; these checks
  // therefore have to come before install_markitdown.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("\xFF")}) {
    orvane::testing::ScopedEnv component{"ORVANE_PADDLEOCR_CMD", value};
    EXPECT_EQ(refused(png), "Orvane 专用 Python Runtime 未安装，请先在设置里启用运行环境");
  }
  orvane::testing::ScopedEnv unset{"ORVANE_PADDLEOCR_CMD", std::nullopt};
  // Brings the runtime and "doc-ai", which is not enough: OCR has a component of its own, and the
  // error now names it.
  install_markitdown();
  EXPECT_EQ(refused(png), "doc-ai-ocr 组件未安装，请先更新组件");
  auto installed = harness.call("plugin_update_paddleocr");
  ASSERT_TRUE(installed && installed->ok);
  // The stand-in's fixed answer is no result document: it ran.
  EXPECT_EQ(refused(png).rfind("PaddleOCR 输出不是合法 JSON: missing field `engine`", 0), 0u);
  std::ofstream(component_dir("doc-ai-ocr") / "python" / "orvane_doc_ai" / "paddleocr.exit") << "3";
  EXPECT_EQ(refused(png), "PaddleOCR 转换失败: 组件执行失败，错误详情已隐藏");
  // The fixture's script was replaced or bypassed in each step, so it must not have left a line.
  EXPECT_EQ(ocr_runs(), "");
}

TEST_F(DocumentConvertTest, AnUnreadableRequestIsRefusedBeforeTheCommandRuns) {
  ocr_prints(kOcrText);
  const auto png = file("scan.png");
  // An unknown engine name is refused outright and does not fall back to the choice by extension,
  // which would have picked OCR for this file.
  EXPECT_FALSE(convert(png, "tesseract").ok);
  auto no_path = harness.call("document_convert", {{"request", {{"forceEngine", "paddle_ocr"}}}});
  ASSERT_TRUE(no_path.has_value());
  EXPECT_FALSE(no_path->ok);
  auto no_request = harness.call("document_convert");
  ASSERT_TRUE(no_request.has_value());
  EXPECT_FALSE(no_request->ok);
  EXPECT_EQ(ocr_runs(), "");
}

}  // namespace
