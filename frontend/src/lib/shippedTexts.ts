// The texts the app itself ships through the back end or its resources (the
// official skill catalogue, the Office skills, the plugin market's notes, the
// titles of automatic reports, the provider catalogue's words), each kept as
// it is stored and read in the page's language through its text key. Any
// other text came from outside and is shown as it came.
import { t } from '../i18n';

const SHIPPED: Record<string, string> = {
  "生成专业文档、PDF、HTML 和 Markdown，并可结合公开搜索补充资料。": "skills.skywork-doc",
  "从主题生成 PPT、模仿已有 PPT 风格，或按自然语言编辑演示文稿。": "skills.skywork-ppt",
  "创建 Excel 文件、公式、图表，分析已有表格并生成 HTML 分析报告。": "skills.skywork-excel",
  "面向研究、事实核查和内容生成的实时公开搜索 Skill。": "skills.skywork-search",
  "整理会议纪要、行动项和后续跟进。": "skills.meeting-notes",
  "汇总周报、进展、风险和下周计划。": "skills.weekly-report",
  "按需求生成结构化工作报告和业务报告。": "skills.report-generator",
  "分析上传数据，提炼结论并生成可读解释。": "skills.data-analysis",
  "对复杂问题做多来源调研并输出研究报告。": "skills.deep-research",
  "自动化 Excel 清洗、处理、汇总和报表任务。": "skills.excel-automation",
  "读取、修改和生成 XLSX 工作簿。": "skills.xlsx-manipulation",
  "创建、编辑和整理 PowerPoint 文件。": "skills.pptx-manipulation",
  "创建、编辑和整理 Word 文档。": "skills.docx-manipulation",
  "从 PDF 提取文本、表格和关键内容。": "skills.pdf-extraction",
  "处理扫描件和图片型 PDF 的文字识别。": "skills.pdf-ocr",
  "将 Office/PDF 内容转换为 Markdown 供后续处理。": "skills.office-to-md",
  "将 Markdown 内容整理成 Office 文档或演示材料。": "skills.md-to-office",
  "批量转换文档格式。": "skills.batch-convert",
  "批量整理、分类和重命名文件。": "skills.file-organizer",
  "Anthropic 官方 Word 文档处理 Skill。": "skills.anthropic-docx",
  "Anthropic 官方 PowerPoint 处理 Skill。": "skills.anthropic-pptx",
  "Anthropic 官方 Excel 处理 Skill。": "skills.anthropic-xlsx",
  "Anthropic 官方 PDF 处理 Skill。": "skills.anthropic-pdf",
  "Read, create and edit Word documents (.docx) with OfficeCLI.": "officeSkills.docx",
  "Read PDF files, extract their text and tables, and export Office documents to PDF.": "officeSkills.pdf",
  "Read, create and edit PowerPoint presentations (.pptx) with OfficeCLI.": "officeSkills.pptx",
  "Read, create and edit Excel workbooks (.xlsx) with OfficeCLI.": "officeSkills.xlsx",
  "Codex manifest 已验证，可安装固定 Git commit。": "market.verified",
  "上游 manifest 未声明许可证；来源和固定 Git commit 已保留供安装前核对。": "market.noLicense",
  "此包依赖 OpenAI 托管 App；Orvane 尚未接入该 App 的授权与工具运行时，已阻止安装。": "market.hostedApp",
  "MCP 认证将进入现有 OAuth/Keychain 状态机；未配置完成前状态为 needs_config。": "market.mcpAuth",
  "此包要求安装时认证，但当前 Bundle 安装器没有可验证的认证桥，已阻止安装。": "market.noAuthBridge",
  "桌面结构化故障": "reportTitles.desktopFault",
  "前端未处理异常": "reportTitles.unhandledError",
  "桌面自动更新失败": "reportTitles.updaterError",
  "React 页面渲染失败": "reportTitles.renderError",
  "桌面主窗口显示失败": "reportTitles.windowShowError",
  "OpenAI Compatible": "providers.openaiCompatible",
  "Amazon Bedrock (AWS credential chain)": "providers.bedrockChain",
  "Base URL": "providers.baseUrl",
  "Azure Endpoint": "providers.azureEndpoint",
  "Deployment": "providers.deployment",
  "API Version": "providers.apiVersion",
  "Project ID": "providers.projectId",
  "Location": "providers.location",
  "Google Cloud API Key（可选，留空则使用 ADC）": "providers.googleKey",
  "Service Account JSON 路径（可选）": "providers.serviceAccountPath",
  "AWS Region": "providers.awsRegion",
  "AWS Profile（可选）": "providers.awsProfile",
  "AWS Access Key ID（可选）": "providers.awsAccessKeyId",
  "AWS Secret Access Key（可选）": "providers.awsSecretAccessKey",
  "AWS Session Token（可选）": "providers.awsSessionToken",
};

// The text in the page's language when the app shipped it, else null.
export function shippedText(text: string | null | undefined): string | null {
  return text && Object.hasOwn(SHIPPED, text) ? t(`shipped.${SHIPPED[text]}`) : null;
}
