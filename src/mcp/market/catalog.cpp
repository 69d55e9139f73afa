/*
 * Holds the built-in table of market plugins with its Chinese and English texts, merges it with a
 * cached registry list, and keeps a ring of recent market events. The table is built on first use
 * and only read afterwards. A snapshot copies it and appends the cached entries whose ids are new,
 * so a built-in entry wins over a registry entry of the same id. The cached list and the ring are
 * shared by all threads, each behind its own mutex. The remaining functions turn enums and records
 * into JSON, and stored words back into enums.
 */
#include "mcp/market/catalog.hpp"

#include <chrono>
#include <set>

#include "util/json_record.hpp"

namespace orvane::mcp::market {

namespace {

using S = McpPluginStatus;
using R = McpRiskLevel;
using List = std::vector<std::string>;

// Arguments are positional and many neighbours are plain strings, so two swapped ones still
// compile. In the context7 entry, "R::Low, false, 2" is the risk, no approval required and two
// tools; the two optionals after them are the command and then the URL.
McpMarketPlugin curated(std::string id, std::string display_name, std::string category, std::string provider,
                        std::string official_status, std::string transport, std::string auth_type, R risk,
                        bool requires_approval, std::uint32_t tool_count, std::optional<std::string> command_preview,
                        std::optional<std::string> remote_url, List dependencies, List permissions, List sources,
                        std::string description, std::string install_notes) {
  // Designated initializers must follow the order in which the struct declares its members, which
  // is why the description stands third here though it is next to last among the parameters.
  return McpMarketPlugin{
      .id = std::move(id),
      .display_name = std::move(display_name),
      .description = std::move(description),
      .category = std::move(category),
      .provider = std::move(provider),
      .official_status = std::move(official_status),
      .transport = std::move(transport),
      .risk_level = risk,
      .auth_type = std::move(auth_type),
      .required_dependencies = std::move(dependencies),
      .permissions = std::move(permissions),
      .source_urls = std::move(sources),
      .command_preview = std::move(command_preview),
      .remote_url = std::move(remote_url),
      .install_notes = std::move(install_notes),
      .status = S::Market,
      .tool_count = tool_count,
      .requires_approval = requires_approval,
      .english = std::nullopt,
  };
}

// The empty optional for a command preview or remote URL. The "stdio" entries leave the URL empty
// and the "http" entries the command.
constexpr auto none = std::nullopt;
// These lists and the link below are built at program start, and the entries copy them. The table
// must therefore not be asked for from another file's static initialisation, where they might
// still be unbuilt.
const List kNode = {"node", "npx"};
const List kUvx = {"python", "uvx"};
// Shared by the Drive, Gmail and Calendar entries as their single source.
const std::string kWorkspaceMcpDocs = "https://developers.google.com/workspace/guides/configure-mcp-servers";

// The curated entries' texts for English pages, beside the Chinese ones of the
// table above: display name and provider only where the Chinese differ.
struct EnglishRow {
  // Has to equal a table id exactly; a row whose id matches no entry is passed over silently.
  std::string_view id;
  std::string_view display_name;  // empty: the table's
  std::string_view provider;      // empty: the table's
  std::string_view description;
  std::string_view install_notes;
};

// Rows are found by id, so their order has no effect, though it follows the table. Package
// versions quoted in these notes, such as 0.128.1 and 0.1.0, also stand in the table's commands
// and Chinese notes and must be changed together with them.
constexpr EnglishRow kEnglish[] = {
    {"context7", "", "", "Brings up-to-date developer documentation and code examples to Orvane, for writing code and looking up APIs.",
     "No key needed. npx downloads the MCP server on its first start."},
    {"microsoft-learn", "", "", "Searches the official documentation and samples of Microsoft Learn, Microsoft 365, Azure and more.",
     "Public Streamable HTTP MCP, no key needed. Good for official Office, Microsoft 365 and Azure material."},
    {"microsoft-365", "", "", "Connects Microsoft 365 data: Outlook, Calendar, OneDrive, Excel, OneNote, Planner and more.",
     "Reaches personal or organisation data through Microsoft Graph authorization. Pinned to 0.128.1, which is tested to start; write operations stay under manual confirmation."},
    {"google-drive", "", "", "Searches, reads and organises Google Drive files, for summaries and questions about documents.",
     "Needs the Google Workspace MCP OAuth setup. Reading private files and creating files ask for confirmation by default."},
    {"gmail", "", "", "Searches mail, reads threads and creates drafts, for mail summaries and follow-up drafts.",
     "Needs the Google Workspace MCP OAuth setup. Drafts help with writing, but the user still confirms before anything is sent."},
    {"google-calendar", "", "", "Reads calendars, looks at meetings and suggests times, for schedule questions and meeting preparation.",
     "Needs the Google Workspace MCP OAuth setup. Creating, updating or answering meeting invitations must be confirmed by hand."},
    {"notion", "", "", "Connects a Notion workspace: searches pages, organises the knowledge base, writes PRDs and project reports.",
     "Uses Notion's official hosted MCP with OAuth. Reading or changing workspace content asks for confirmation by default."},
    {"github", "", "", "Reads repositories, issues, pull requests and code context; it can also comment or change resources.",
     "Needs a GitHub token. Give it the smallest repository permissions; every write operation is confirmed."},
    {"filesystem", "", "", "Lets Orvane read and write files inside folders the user chooses.",
     "An allowed root folder must be chosen; the home folder is never read by default."},
    {"feishu-lark", "Feishu / Lark", "", "Connects Feishu documents, Base tables, calendars, group messages and the open platform API.",
     "Needs a Feishu open platform App ID and Secret. Personal documents, sending messages and calendar writes ask for confirmation by default."},
    {"dingtalk", "DingTalk", "", "Connects the DingTalk directory, calendar, to-dos, work notices and group bots.",
     "Needs the credentials of an internal DingTalk app. Notices, DING messages, schedule changes and reading organisation data must be confirmed by hand."},
    {"amap-maps", "AMap", "AMap", "Place search, geocoding, route planning, weather and travel services.",
     "Needs an AMap web service API key. Places, routes and home or office addresses can be private; sensitive queries are confirmed."},
    {"baidu-map", "Baidu Maps", "", "Points of interest, geocoding, route planning and location services in China.",
     "Needs a Baidu Maps server API key. Location and route queries can reveal personal trips; sensitive queries are confirmed."},
    {"china-railway-12306", "12306 train search", "", "Looks up seats left, fares, stations, stops and transfers of trains in China.",
     "Offered for queries only. It must never grab tickets, sign in, order or pay; any ticket purchase goes back to the user."},
    {"wecom-bot", "WeCom group bot", "", "Sends notices, Markdown, links and cards through a WeCom group bot.",
     "Meant for WeCom group bots only, not personal WeChat. The webhook and signing key go to the system keyring; group messages need strong approval."},
    {"weread", "WeRead", "", "Reads the WeRead bookshelf, highlights, notes and reading material, for a personal knowledge base.",
     "Community servers usually depend on a cookie. Read-only use is advised; long passages of books are not kept and the cookie is never shared."},
    {"baidu-search", "Baidu Search", "", "Adds Baidu search for the Chinese web and fetching of page contents.",
     "A supplement for public Chinese search. Search terms can carry private or business information; sensitive queries are confirmed."},
    {"wechat-personal", "WeChat (personal account)", "", "A community MCP that connects a personal WeChat account to send and receive messages.",
     "Needs the community MCP's connection set up. Sending messages, reading contacts and file operations ask for confirmation by default."},
    {"xiaohongshu", "Xiaohongshu (RED)", "", "A community MCP to search, browse, publish and interact with Xiaohongshu content.",
     "Needs browser automation, a cookie or a QR-code sign-in. Publishing, comments, likes and saves ask for confirmation by default."},
    {"douyin", "Douyin", "", "Reads Douyin share links and extracts their text; some community servers can also upload and publish.",
     "Reads public share links. Signing in, uploads, comments and direct messages ask for confirmation by default."},
    {"wechat-pay", "WeChat Pay", "", "Connects the WeChat Pay merchant interface to look up orders and reconcile merchant accounts.",
     "Supports queries and reconciliation; charges, refunds, transfers and order changes need a second confirmation by the user and are audited."},
    {"alipay", "Alipay", "", "Connects the Alipay open platform and merchant interface to look up orders and reconcile merchant accounts.",
     "Supports queries and reconciliation; refunds, transfers, payments and order changes need a second confirmation by the user and are audited."},
    {"postgres", "", "", "Connects a Postgres database to query structured data.",
     "The connection string must go to the local keyring; query results are masked before they enter the audit log."},
    {"playwright", "Chrome browser control", "", "Orvane opens a visible Chrome of its own to carry out web tasks live and keeps its sign-ins.",
     "No extension or token needed. Orvane opens a visible Chrome of its own and keeps the sign-ins inside it; your everyday Chrome is never read or taken over. Clicks, submissions and uploads still ask for confirmation by their kind."},
    {"fetch", "", "", "Fetches web pages and turns them into text an LLM reads well.",
     "What is fetched goes to the target site. Sensitive information needs the user's confirmation."},
    {"brave-search", "", "", "Searches public web results through Brave Search.",
     "Needs a Brave Search API key. Search terms can be sensitive."},
    {"memory", "", "", "A knowledge-graph memory that keeps reusable facts and relations.",
     "Must not keep personal data verbatim, keys or the full text of the user's documents."},
    {"supabase", "", "", "Reads and manages Supabase projects, databases and edge functions.",
     "Needs a Supabase access token. Every database write must be confirmed."},
    {"cloudflare", "", "", "Manages Cloudflare Workers, KV, R2, D1, DNS and other resources.",
     "Needs a Cloudflare API token. Deployments, DNS and storage changes all need strong approval."},
    {"linear", "", "", "Connects Linear to read and manage issues, projects, cycles and team progress.",
     "\"Connect\" runs the standard OAuth authorization; the token goes only to the system keyring and is refreshed automatically. Write operations still need manual confirmation."},
    {"kingdee", "", "", "Connects Kingdee Cloud Galaxy ERP to query and work on purchasing, sales, stock, finance and other business data in plain language.",
     "Needs 5 Kingdee Cloud Galaxy credentials (server address, account set ID, user name, AppID, AppSecret). Pinned to kingdee-mcp 0.1.0, with mcp<2 locked explicitly to fit its declared dependencies."},
};

// Kingdee's permissions are Chinese in the table.
const List kKingdeeEnglishPermissions = {"Kingdee Cloud Galaxy ERP data", "purchase orders", "sales orders", "stock",
                                         "master data", "SQL Server metadata"};

// Compares each entry with each row, which is cheap enough for a table built once. An entry
// without a row keeps its empty english value. The inner loop does not stop at a match, so of two
// rows with one id the later would win.
void add_english(std::vector<McpMarketPlugin>& table) {
  for (auto& p : table) {
    for (const auto& row : kEnglish) {
      if (row.id != p.id) continue;
      // Both arms of each choice are made string views so that the conditional has one type. For
      // wecom-bot the result is the row's name "WeCom group bot" with the table's provider
      // "Community / WeCom". Permissions are copied from the table, whose lists are English except
      // for kingdee.
      p.english = McpEnglishTexts{
          .display_name = std::string(row.display_name.empty() ? std::string_view(p.display_name) : row.display_name),
          .provider = std::string(row.provider.empty() ? std::string_view(p.provider) : row.provider),
          .description = std::string(row.description),
          .install_notes = std::string(row.install_notes),
          .permissions = p.id == "kingdee" ? kKingdeeEnglishPermissions : p.permissions,
      };
    }
  }
}

// The order of the entries here is the order in which a snapshot lists them, ahead of the
// registry's entries.
std::vector<McpMarketPlugin> build_curated() {
  std::vector<McpMarketPlugin> t;
  // kCuratedPluginCount must follow when entries are added or removed. The vector would grow past
  // a wrong count by itself, but cache_remote_plugins subtracts the same constant to find the room
  // left for registry entries.
  t.reserve(kCuratedPluginCount);
  // The quoted "none" is the authentication type, while the bare none further on is the missing
  // URL.
  t.push_back(curated("context7", "Context7", "code", "Upstash", "verified", "stdio", "none", R::Low, false, 2,
                      "npx -y @upstash/context7-mcp", none, kNode, {"public documentation"},
                      {"https://github.com/upstash/context7"},
                      "把最新开发文档和代码示例接给 Orvane，适合写代码和查 API。",
                      "无需密钥。首次启动会由 npx 下载 MCP server。"));
  // A hosted server: it is reached by its URL, so it has no command and its list of local
  // dependencies is empty.
  t.push_back(curated("microsoft-learn", "Microsoft Learn", "office", "Microsoft", "official", "http", "none", R::Low,
                      false, 3, none, "https://learn.microsoft.com/api/mcp", {},
                      {"public Microsoft documentation", "code samples"},
                      {"https://learn.microsoft.com/en-us/training/support/mcp"},
                      "查询 Microsoft Learn、Microsoft 365、Azure 等官方文档和示例。",
                      "公开 Streamable HTTP MCP，无需密钥。适合查 Office、Microsoft 365 和 Azure 官方资料。"));
  // The version stands in three places: this command, the note below and the English note.
  t.push_back(curated("microsoft-365", "Microsoft 365", "office", "Softeria / Microsoft Graph", "community", "stdio",
                      "manual", R::High, true, 183, "npx -y @softeria/ms-365-mcp-server@0.128.1 --toon", none, kNode,
                      {"mail", "calendar", "onedrive files", "excel workbooks", "contacts", "tasks"},
                      {"https://github.com/Softeria/ms-365-mcp-server"},
                      "连接 Outlook、Calendar、OneDrive、Excel、OneNote、Planner 等 Microsoft 365 数据。",
                      "通过 Microsoft Graph 授权访问个人或组织数据。当前固定到实测可启动的 0.128.1；写操作保持人工确认。"));
  // The three Google Workspace entries share transport, sign-in type, risk and approval and differ
  // in URL, permissions, tool count and texts.
  t.push_back(curated("google-drive", "Google Drive", "office", "Google Workspace", "official", "http", "oauth",
                      R::High, true, 8, none, "https://drivemcp.googleapis.com/mcp/v1", {},
                      {"drive files", "file metadata", "file content"}, {kWorkspaceMcpDocs},
                      "搜索、读取和整理 Google Drive 文件，适合资料汇总和文档问答。",
                      "需要 Google Workspace MCP OAuth 配置。读取私有文件和创建文件默认走人工确认。"));
  t.push_back(curated("gmail", "Gmail", "office", "Google Workspace", "official", "http", "oauth", R::High, true, 12,
                      none, "https://gmailmcp.googleapis.com/mcp/v1", {},
                      {"mail threads", "draft emails", "labels"}, {kWorkspaceMcpDocs},
                      "搜索邮件、读取线程、创建草稿，适合邮件总结和跟进草稿。",
                      "需要 Google Workspace MCP OAuth 配置。创建草稿可以辅助起草，但发送前仍应由用户确认。"));
  t.push_back(curated("google-calendar", "Google Calendar", "office", "Google Workspace", "official", "http", "oauth",
                      R::High, true, 8, none, "https://calendarmcp.googleapis.com/mcp/v1", {},
                      {"calendar lists", "events", "freebusy"}, {kWorkspaceMcpDocs},
                      "读取日历、查看会议、建议时间，适合日程查询和会议准备。",
                      "需要 Google Workspace MCP OAuth 配置。创建、更新或回复会议邀请必须人工确认。"));
  // A tool count of 0 does no harm here: the entry's status is set to Market directly, and the
  // rule that an enabled plugin needs tools is applied to stored rows by persisted_plugin_status.
  t.push_back(curated("notion", "Notion", "office", "Notion", "official", "http", "oauth", R::High, true, 0, none,
                      "https://mcp.notion.com/mcp", {}, {"workspace pages", "databases", "comments", "tasks"},
                      {"https://developers.notion.com/docs/mcp"},
                      "连接 Notion workspace，搜索页面、整理知识库、生成 PRD 和项目报告。",
                      "使用 Notion 官方 hosted MCP 和 OAuth。读取/改写 workspace 内容默认需要用户确认。"));
  // Dependencies are free text, not a list of programs to look up one by one: this single string
  // names two alternatives.
  t.push_back(curated("github", "GitHub", "code", "GitHub", "official", "stdio", "api_key", R::High, true, 40,
                      "github-mcp-server stdio", none, {"docker or local binary"},
                      {"repositories", "issues", "pull requests", "workflow metadata"},
                      {"https://github.com/github/github-mcp-server"},
                      "读取仓库、Issue、PR 和代码上下文，也可能创建评论或改资源。",
                      "需要 GitHub token。建议只给最小仓库权限，写操作每次确认。"));
  // The part in angle brackets stands for the folder the user has to choose, so the preview cannot
  // be run as it is written.
  t.push_back(curated("filesystem", "Filesystem", "office", "Model Context Protocol", "official", "stdio", "manual",
                      R::High, true, 11, "npx -y @modelcontextprotocol/server-filesystem <allowed-dir>", none, kNode,
                      {"local files", "selected folders"},
                      {"https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem"},
                      "让 Orvane 在用户指定目录内读取和写入文件。",
                      "必须选择允许访问的根目录，不允许默认读取用户主目录。"));
  t.push_back(curated("feishu-lark", "飞书 / Lark", "collaboration", "Lark / Feishu", "official", "stdio", "api_key",
                      R::High, true, 0, "npx -y @larksuiteoapi/lark-mcp mcp", none, kNode,
                      {"docs", "base records", "calendar", "messages", "contacts"},
                      {"https://github.com/larksuite/lark-openapi-mcp",
                       "https://open.feishu.cn/document/uAjLw4CM/ukTMukTMukTM/mcp_integration/mcp_introduction"},
                      "连接飞书文档、多维表格、日历、群消息和开放平台 API。",
                      "需要飞书开放平台 App ID/Secret。个人文档、发消息和日历写入默认需要确认。"));
  // The preview asks for @latest, so the package it names moves with the npm registry, whereas the
  // microsoft-365, playwright and kingdee previews name a fixed version.
  t.push_back(curated("dingtalk", "钉钉", "collaboration", "DingTalk", "official", "stdio", "api_key", R::High, true,
                      0, "npx -y dingtalk-mcp@latest", none, kNode,
                      {"contacts", "departments", "calendar", "notices", "group messages"},
                      {"https://github.com/open-dingtalk/dingtalk-mcp", "https://open.dingtalk.com/document/"},
                      "连接钉钉通讯录、日历、待办、工作通知和群机器人能力。",
                      "需要钉钉企业内部应用凭证。发通知、DING、改日程和组织数据读取必须人工确认。"));
  // The provider contains Chinese text, so this is the one entry whose English row replaces the
  // provider as well as the name.
  t.push_back(curated("amap-maps", "高德地图", "travel", "AMap / 高德地图", "official", "stdio", "api_key",
                      R::Medium, false, 12, "npx -y @amap/amap-maps-mcp-server", none, kNode,
                      {"location queries", "route planning", "weather", "third-party requests"},
                      {"https://lbs.amap.com/api/mcp-server/summary",
                       "https://unpkg.com/browse/@amap/amap-maps-mcp-server/"},
                      "提供地点搜索、地理编码、路线规划、天气和出行相关能力。",
                      "需要高德 Web 服务 API Key。位置、路线和家庭/公司地址可能是隐私信息，敏感查询需确认。"));
  t.push_back(curated("baidu-map", "百度地图", "travel", "Baidu Maps", "official", "stdio", "api_key", R::Medium,
                      false, 8, "npx -y @baidumap/mcp-server-baidu-map", none, kNode,
                      {"location queries", "route planning", "poi search", "third-party requests"},
                      {"https://github.com/baidu-maps/mcp", "https://lbsyun.baidu.com/faq/api?title=mcpserver/base"},
                      "提供国内 POI、地理编码、路线规划和位置服务查询。",
                      "需要百度地图服务端 API Key。位置和路线查询可能暴露个人行程，敏感查询需确认。"));
  // A Python server started through uvx, hence kUvx for the dependencies; the fetch and kingdee
  // entries do the same.
  t.push_back(curated("china-railway-12306", "12306 查询", "travel", "Community / 12306 data", "community", "stdio",
                      "none", R::Medium, false, 0, "uvx mcp-server-12306", none, kUvx,
                      {"train search queries", "station data", "third-party requests"},
                      {"https://github.com/Joooook/12306-mcp", "https://github.com/drfccv/mcp-server-12306"},
                      "查询国内火车票余票、票价、车站、经停站和中转换乘。",
                      "只作为查询类插件开放。不得自动抢票、登录、下单或支付；涉及购票动作必须回到用户本人确认。"));
  // From here to alipay, eight entries in a row have neither a command nor a URL. Code that reads
  // the table must be ready for both optionals to be empty, whatever the transport says.
  t.push_back(curated("wecom-bot", "企业微信机器人", "collaboration", "Community / WeCom", "community", "stdio",
                      "api_key", R::High, true, 0, none, none, {"python or node"},
                      {"group bot webhook", "message sending"},
                      {"https://github.com/loonghao/wecom-bot-mcp-server"},
                      "通过企业微信群机器人发送通知、Markdown、链接和卡片消息。",
                      "只建议用于企业微信群机器人，不接个人微信。Webhook 和签名密钥必须进系统密钥库，发群消息强审批。"));
  t.push_back(curated("weread", "微信读书", "reading", "Community / WeRead", "community", "stdio", "manual", R::High,
                      true, 0, none, none, {"node"}, {"bookshelf", "highlights", "notes", "reviews", "cookies"},
                      {"https://github.com/freestylefly/mcp-server-weread",
                       "https://github.com/ChenyqThu/mcp-server-weread"},
                      "读取微信读书书架、划线、笔记和阅读资料，适合个人知识库整理。",
                      "社区实现通常依赖 Cookie。默认只建议 read-only，不保存原文书摘大段内容，不分享 Cookie。"));
  t.push_back(curated("baidu-search", "百度搜索", "search", "Community / Baidu Search", "community", "stdio", "none",
                      R::Medium, false, 1, none, none, {"node or python"},
                      {"search queries", "public web pages", "third-party requests"},
                      {"https://github.com/Evilran/baidu-mcp-server"},
                      "用百度搜索补充中文互联网检索和网页内容获取。",
                      "中文公开搜索补充项。搜索词可能含隐私或商业信息，敏感查询需确认。"));
  // In this table each High or Critical entry requires approval and the Low ones do not. A new
  // entry should keep to that, since the two arguments are set independently and nothing derives
  // one from the other.
  t.push_back(curated("wechat-personal", "微信个人号", "social", "Community / WeChat", "community", "stdio", "manual",
                      R::Critical, true, 0, none, none, {"node or python", "wechat desktop or bot runtime"},
                      {"personal messages", "contacts", "files", "logged-in session"},
                      {"https://github.com/wechaty/wechaty", "https://github.com/wechaty/mcp-wechaty"},
                      "连接个人微信并收发消息的社区 MCP。",
                      "需要配置社区 MCP 连接方式。发消息、读取联系人和文件操作默认需要确认。"));
  t.push_back(curated("xiaohongshu", "小红书", "social", "Community / Xiaohongshu", "community", "stdio", "manual",
                      R::Critical, true, 0, none, none, {"node or python", "playwright"},
                      {"logged-in browser session", "feed", "publishing", "comments", "account data"},
                      {"https://github.com/xpzouying/xiaohongshu-mcp", "https://github.com/iFurySt/RedNote-MCP"},
                      "搜索、浏览、发布和互动小红书内容的社区 MCP。",
                      "需要浏览器自动化、Cookie 或扫码登录。发布、评论、点赞和收藏操作默认需要确认。"));
  t.push_back(curated("douyin", "抖音", "social", "Community / Douyin", "community", "stdio", "manual", R::Critical,
                      true, 0, none, none, {"node or python", "playwright optional"},
                      {"shared links", "media download", "logged-in browser session", "publishing"},
                      {"https://github.com/yzfly/douyin-mcp-server", "https://github.com/dreammis/social-auto-upload"},
                      "解析抖音分享内容、提取文案，部分社区 MCP 支持上传发布。",
                      "支持解析公开分享链接。账号登录、上传、评论和私信等操作默认需要确认。"));
  // This entry and alipay carry the official status "unknown", because they name a custom server
  // and not a published package.
  t.push_back(curated("wechat-pay", "微信支付", "payment", "WeChat Pay / Custom MCP", "unknown", "stdio", "manual",
                      R::Critical, true, 0, none, none, {"custom server", "merchant credentials"},
                      {"orders", "refunds", "merchant balance", "payment callbacks"},
                      {"https://pay.weixin.qq.com/doc/v3/merchant/4012062524"},
                      "连接微信支付商户接口，查询订单并处理对账等商户业务。",
                      "支持查询和对账；扣款、退款、转账和订单变更需要用户二次确认并记录审计。"));
  t.push_back(curated("alipay", "支付宝", "payment", "Alipay / Custom MCP", "unknown", "stdio", "manual", R::Critical,
                      true, 0, none, none, {"custom server", "merchant credentials"},
                      {"orders", "refunds", "merchant data", "payment callbacks"},
                      {"https://opendocs.alipay.com/open/0go80l"},
                      "连接支付宝开放平台和商户接口，查询订单并处理对账等商户业务。",
                      "支持查询和对账；退款、转账、支付和订单变更需要用户二次确认并记录审计。"));
  // A connection string usually contains a password, so the preview shows only a placeholder for
  // it and the note sends the real one to the keyring.
  t.push_back(curated("postgres", "Postgres", "database", "Model Context Protocol", "community", "stdio", "api_key",
                      R::High, true, 3, "npx -y @modelcontextprotocol/server-postgres <connection-url>", none,
                      {"node or uvx"}, {"database schema", "database rows"},
                      {"https://github.com/modelcontextprotocol/servers-archived/tree/main/src/postgres"},
                      "连接 Postgres 数据库，查询结构化数据。",
                      "数据库连接串必须存入本机密钥存储；查询结果需要脱敏后再进审计。"));
  // The id is the same text as kBrowserPluginId, and the two must change together. The command is
  // split over two literals that the compiler joins, so the blank at the end of the first one is
  // needed to keep "--codegen" apart from the profile path.
  t.push_back(curated("playwright", "浏览器Chrome 控制", "browser", "Microsoft Playwright", "official", "stdio",
                      "none", R::High, true, 25,
                      "npx -y @playwright/mcp@0.0.75 --browser chrome --user-data-dir <orvane-managed-profile> "
                      "--codegen none --image-responses omit",
                      none, kNode, {"Orvane managed Chrome profile", "DOM content", "logged-in web sessions"},
                      {"https://github.com/microsoft/playwright-mcp"},
                      "由 Orvane 自动打开一个可见的专属 Chrome，实时执行网页任务并长期保留登录状态。",
                      "无需扩展或 Token。Orvane 会打开一个可见的专属 Chrome 并持久保留其中的登录状态；不会读取或接管日常 "
                      "Chrome。点击、提交和上传仍按操作类型请求确认。"));
  t.push_back(curated("fetch", "Fetch", "browser", "Model Context Protocol", "official", "stdio", "none", R::Medium,
                      false, 1, "uvx mcp-server-fetch", none, kUvx, {"public web pages", "third-party requests"},
                      {"https://github.com/modelcontextprotocol/servers/tree/main/src/fetch"},
                      "抓取网页内容并转换成适合 LLM 阅读的文本。",
                      "查询内容会发往目标网站。包含敏感信息时需要用户确认。"));
  t.push_back(curated("brave-search", "Brave Search", "search", "Model Context Protocol", "community", "stdio",
                      "api_key", R::Medium, false, 2, "npx -y @modelcontextprotocol/server-brave-search", none, kNode,
                      {"search queries", "third-party requests"},
                      {"https://github.com/modelcontextprotocol/servers-archived/tree/main/src/brave-search"},
                      "通过 Brave Search 查询公开网页结果。", "需要 Brave Search API key。搜索词可能包含敏感信息。"));
  // The one Medium entry that requires approval; the other Medium entries are marked as not
  // needing it.
  t.push_back(curated("memory", "Memory", "knowledge", "Model Context Protocol", "official", "stdio", "manual",
                      R::Medium, true, 9, "npx -y @modelcontextprotocol/server-memory", none, kNode,
                      {"local memory store"},
                      {"https://github.com/modelcontextprotocol/servers/tree/main/src/memory"},
                      "提供知识图谱式记忆，保存可复用的事实和关系。", "不能保存 PII 原文、密钥或用户文档全文。"));
  t.push_back(curated("supabase", "Supabase", "database", "Supabase", "official", "stdio", "api_key", R::High, true,
                      18, "npx -y @supabase/mcp-server-supabase", none, kNode,
                      {"projects", "postgres data", "edge functions"},
                      {"https://github.com/supabase-community/supabase-mcp"},
                      "读取和管理 Supabase 项目、数据库和边缘函数。",
                      "需要 Supabase access token。数据库写操作必须每次确认。"));
  // Critical like the social and payment entries, although it has an ordinary API key and a
  // command: the risk is set by hand for each entry and does not follow from the authentication
  // type.
  t.push_back(curated("cloudflare", "Cloudflare", "cloud", "Cloudflare", "official", "stdio", "api_key", R::Critical,
                      true, 20, "npx -y @cloudflare/mcp-server-cloudflare", none, kNode,
                      {"workers", "r2", "d1", "dns", "account resources"},
                      {"https://github.com/cloudflare/mcp-server-cloudflare"},
                      "管理 Cloudflare Workers、KV、R2、D1、DNS 等资源。",
                      "需要 Cloudflare API token。部署、DNS、存储改动全部强审批。"));
  // Built like the notion entry: hosted, signed in by OAuth and with no local dependencies.
  t.push_back(curated("linear", "Linear", "collaboration", "Linear", "official", "http", "oauth", R::High, true, 0,
                      none, "https://mcp.linear.app/mcp", {}, {"issues", "projects", "cycles", "teams", "comments"},
                      {"https://linear.app/docs/mcp"}, "连接 Linear，读取和管理 issue、项目、周期与团队进度。",
                      "点「连接」走标准 OAuth 授权，token 只进系统密钥库并自动刷新。写操作仍需人工确认。"));
  // Its authentication type "kingdee_cloud" is used by no other entry, and the note lists the five
  // values it needs. The permissions are Chinese, so kKingdeeEnglishPermissions has to be kept in
  // step with them, item by item.
  t.push_back(curated("kingdee", "Kingdee MCP", "erp", "Kingdee / Ruvelko", "community", "stdio", "kingdee_cloud",
                      R::High, true, 24, "uvx --with mcp<2 --from kingdee-mcp==0.1.0 kingdee-mcp", none, kUvx,
                      {"金蝶云星空 ERP 数据", "采购订单", "销售订单", "库存", "基础资料", "SQL Server 元数据"},
                      {"https://github.com/ruvelko/kingdee-mcp"},
                      "连接金蝶云星空 ERP，用自然语言查询和操作采购、销售、库存、财务等业务数据。",
                      "需要 5 个金蝶云星空凭据（服务器地址、账套ID、用户名、AppID、AppSecret）。当前固定 kingdee-mcp 0.1.0 "
                      "版本并显式锁定 mcp<2 以兼容其依赖声明。"));
  // Has to come after the last entry, because it fills in only what is already in the table and
  // takes missing names and providers from there.
  add_english(t);
  return t;
}

// Process-wide registry cache; replaced whole by each successful sync.
std::mutex g_remote_mutex;
// Read and written only with the mutex above held. It is empty until cache_remote_plugins is first
// called, and a snapshot taken before that has the curated entries alone.
std::vector<McpMarketPlugin> g_remote_plugins;

}  // namespace

// These words reach the page as JSON. Four of them, "draft", "enabled", "needs_config" and
// "failed", are also understood by persisted_plugin_status; "unavailable" is not and would come
// back as Market.
std::string_view status_name(McpPluginStatus status) {
  switch (status) {
    case S::Market: return "market";
    case S::Draft: return "draft";
    case S::Enabled: return "enabled";
    case S::NeedsConfig: return "needs_config";
    case S::Failed: return "failed";
    case S::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enum. The switch has no default label, so a compiler can
  // warn when a new enumerator lacks its case.
  return "market";
}

std::string_view risk_name(McpRiskLevel level) {
  switch (level) {
    case R::Low: return "low";
    case R::Medium: return "medium";
    case R::High: return "high";
    case R::Critical: return "critical";
  }
  // An unknown level is reported as high, in agreement with risk_level_from_key, so that it does
  // not look harmless.
  return "high";
}

// Without these two overloads nlohmann would write the enums as their numbers, and the page would
// depend on the order of the enumerators.
void to_json(nlohmann::ordered_json& j, McpRiskLevel level) { j = risk_name(level); }
void to_json(nlohmann::ordered_json& j, McpPluginStatus status) { j = status_name(status); }

// Boost.Describe knows just the members listed here, and the record writers below work from that
// description. A member added to one of the structs has to be added to its list as well to appear
// in the JSON.
BOOST_DESCRIBE_STRUCT(McpEnglishTexts, (), (display_name, provider, description, install_notes, permissions))
BOOST_DESCRIBE_STRUCT(McpMarketPlugin, (),
                      (id, display_name, description, category, provider, official_status, transport, risk_level,
                       auth_type, required_dependencies, permissions, source_urls, command_preview, remote_url,
                       install_notes, status, tool_count, requires_approval, english))
BOOST_DESCRIBE_STRUCT(McpMarketEvent, (), (occurred_at_ms, action, status, plugin_id, message))

nlohmann::ordered_json to_json(const McpMarketPlugin& p) { return util::record_json(p); }
// The form nlohmann looks for when a plugin is converted as part of something larger; the overload
// returning a value is for direct calls.
void to_json(nlohmann::ordered_json& j, const McpMarketPlugin& p) { util::write_record(j, p); }

nlohmann::ordered_json to_json(const std::vector<McpMarketPlugin>& plugins) {
  // Begins as an explicit array so that an empty list is written as [] and not as null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : plugins) list.push_back(to_json(p));
  return list;
}

// The static is initialised on the first call, and the language makes concurrent first calls wait
// for it. Since the table is const afterwards, readers need no lock and may keep the reference for
// the life of the process.
const std::vector<McpMarketPlugin>& curated_market_plugins() {
  static const std::vector<McpMarketPlugin> table = build_curated();
  return table;
}

// Each call builds a new list that belongs to the caller. The result type allows an error, but no
// path here returns one.
Text<std::vector<McpMarketPlugin>> market_snapshot() {
  std::vector<McpMarketPlugin> remote;
  {
    // Only the copy is made under the lock; merging works on the private copy, so a sync is not
    // held up by it.
    std::lock_guard lock(g_remote_mutex);
    remote = g_remote_plugins;
  }
  std::vector<McpMarketPlugin> out;
  std::set<std::string, std::less<>> seen;
  // insert reports whether the id was new, and the curated table goes first. With a curated
  // "github" and registry entries "github", "foo", "foo", the result has the curated "github" and
  // the first "foo".
  for (const auto& p : curated_market_plugins())
    if (seen.insert(p.id).second) out.push_back(p);
  // Moving is fine here because remote is a private copy, and the set has already taken its own
  // copy of the id before the entry is moved from.
  for (auto& p : remote)
    if (seen.insert(p.id).second) out.push_back(std::move(p));
  return out;
}

// The limit is for the whole market, curated entries included, and the list given replaces the
// cached one completely; an empty list clears it.
Text<std::vector<McpMarketPlugin>> cache_remote_plugins(std::vector<McpMarketPlugin> plugins, std::uint32_t limit) {
  // With 31 curated entries a limit of 50 leaves room for 19 from the registry. A limit of 20
  // leaves 0; the comparison is needed because an unsigned subtraction would wrap to a huge
  // number.
  std::size_t keep = limit > kCuratedPluginCount ? limit - kCuratedPluginCount : 0;
  // Keeps the first entries in the order they arrived. The cut comes before duplicates are
  // dropped, so the snapshot can fall short of the limit: if 2 of those 19 repeat curated ids, it
  // has 48 entries and not 50.
  if (plugins.size() > keep) plugins.resize(keep);
  {
    std::lock_guard lock(g_remote_mutex);
    g_remote_plugins = std::move(plugins);
  }
  // Must stay outside the block above, because market_snapshot locks the same mutex and a
  // std::mutex cannot be locked twice by one thread. If another sync comes in between, the result
  // shows that newer list.
  return market_snapshot();
}

// Turns the status column of a stored row into the enum. The count matters for "enabled" only; the
// other words are taken as they are.
McpPluginStatus persisted_plugin_status(std::string_view status, std::uint32_t tool_count) {
  if (status == "draft") return S::Draft;
  if (status == "failed") return S::Failed;
  if (status == "needs_config") return S::NeedsConfig;
  // An enabled server without tools is of no use to the model, so ("enabled", 5) gives Enabled
  // while ("enabled", 0) gives Failed.
  if (status == "enabled") return tool_count > 0 ? S::Enabled : S::Failed;
  // An unknown or empty word makes the plugin look as if it had not been set up.
  return S::Market;
}

// The match is exact, so "Low" with a capital is not low. "high" needs no line of its own, as it
// shares the fallback with unknown and empty keys.
McpRiskLevel risk_level_from_key(std::string_view key) {
  if (key == "low") return R::Low;
  if (key == "medium") return R::Medium;
  if (key == "critical") return R::Critical;
  return R::High;
}

nlohmann::ordered_json to_json(const McpMarketEvent& e) { return util::record_json(e); }

// The time is set here, and a value given by the caller is overwritten.
void MarketEventRing::push(McpMarketEvent event) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which would become an enormous number when
  // made unsigned; it is stored as 0.
  event.occurred_at_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  // The lock is taken after the time was read, so two threads may enter their events in the other
  // order than their time stamps say.
  std::lock_guard lock(mutex_);
  // The oldest event makes room before the new one is added, so the ring does not grow beyond
  // kCapacity.
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

// Returns copies made under the lock, so the caller can use them while other threads go on
// pushing.
std::vector<McpMarketEvent> MarketEventRing::recent(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<McpMarketEvent> out;
  // Walks from the newest event back: after a, b, c a limit of 2 gives c, b. A limit of 0 gives an
  // empty list, and one above the number of events gives them all.
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

// The one ring of the process, created on first use. It lives in memory only, so events are gone
// when the process ends.
MarketEventRing& market_events() {
  static MarketEventRing ring;
  return ring;
}

// The plugin id comes before the status here but after it in the struct, and string literals would
// be accepted in either place, so calls need care with the order. Pass nullopt for an event that
// concerns no single plugin.
void push_market_event(std::string action, std::optional<std::string> plugin_id, std::string status,
                       std::string message) {
  // occurred_at_ms is left out on purpose, since push fills it in.
  market_events().push({.action = std::move(action), .status = std::move(status),
                        .plugin_id = std::move(plugin_id), .message = std::move(message)});
}

}  // namespace orvane::mcp::market
