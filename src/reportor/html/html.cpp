#include "reportor/html/html.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"

namespace zendry::reportor::html {
namespace {

// Names (keys, folders) reach the page in the form they take in the log:
// control bytes, C1 controls and bytes that are not UTF-8 escaped, so the
// page is valid UTF-8 whatever the names hold and shows an escape sequence
// as text instead of passing it on. The template escapes the result once
// more, for HTML.
std::string shownName(std::string_view name) { return log::Quote(name, log::QuoteMarks::kNone); }

// Messages and error texts usually come in that form already (the run
// escapes the names it puts into them), and escaping them again would
// double every backslash. Only a text with something the log would escape
// besides a backslash is escaped here.
std::string shownText(std::string_view text) {
  std::string probe(text);
  std::replace(probe.begin(), probe.end(), '\\', '/');
  return shownName(probe) == probe ? std::string(text) : shownName(text);
}

// The page is made of pieces, so that its rows can be streamed into it: the
// head (summary, times, counts and bytes per kind), then for each section its
// opening, its rows and its closing, then the tail. Each template starts
// with AUTOESCAPE, which makes ctemplate escape every inserted value for the
// HTML context it lands in (all of them are in text); bytes that need no
// escaping are kept as they are.
constexpr const char* kHeadName = "report_head.tmpl";
constexpr const char* kSectionName = "report_section.tmpl";
constexpr const char* kRowName = "report_row.tmpl";

// A section with more rows than this starts folded, so that a run of tens of
// thousands of items still opens quickly; every row stays in the page.
constexpr int64_t kOpenRows = 200;

// The summary first (source, destination, times, counts and bytes per
// kind); then the failures and every item by kind, in sections.
constexpr const char* kHead = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<title>同步报告</title>
<style>
body{font-family:sans-serif}
table{border-collapse:collapse;margin:4px 0}
th,td{border:1px solid #999;padding:4px 8px;text-align:left}
td.n{text-align:right}
td.ok{background-color:green}
td.fail{background-color:red}
summary{cursor:pointer;font-weight:bold;margin-top:12px}
</style>
</head>
<body>
<h1>同步报告</h1>
<table class="summary">
<tr><th>源</th><td>{{SOURCE}}</td></tr>
<tr><th>目标</th><td>{{DESTINATION}}</td></tr>
</table>
<ul>
<li>开始时间：{{START_TIME}}</li>
<li>结束时间：{{END_TIME}}</li>
<li>耗时：{{DURATION}}</li>
</ul>
<p><span style="color:green;">成功:{{SUCCESS_NUM}}</span>&nbsp;&nbsp;<span style="color:red;">失败:{{FAILED_NUM}}</span>&nbsp;&nbsp;</p>
<table class="kinds">
<tr><th></th><th>文件</th><th>字节</th><th>失败</th></tr>
{{#KIND}}<tr><td>{{NAME}}</td><td class="n">{{FILES}}</td><td class="n">{{BYTES}}</td><td class="n">{{FAILED}}</td></tr>
{{/KIND}}</table>
)";

constexpr const char* kSectionOpen = R"({{%AUTOESCAPE context="HTML"}}{{#OPEN}}<details open>{{/OPEN}}{{#FOLDED}}<details>{{/FOLDED}}<summary>{{TITLE}} ({{COUNT}})</summary>
<table cellpadding="8" border="1">
<thead><tr><th>文件Key</th><th>文件大小</th><th>上传时间</th><th>消息</th><th>错误</th><th>结论</th></tr></thead>
<tbody>
)";

constexpr const char* kRow = R"({{%AUTOESCAPE context="HTML"}}<tr><td>{{KEY}}</td><td class="n">{{SIZE}}</td><td>{{END_TIME}}</td><td>{{SYNC_MSG}}</td><td>{{ERR_STR}}</td>{{#FAILED}}<td class="fail">失败</td>{{/FAILED}}{{#SUCCEEDED}}<td class="ok">成功</td>{{/SUCCEEDED}}</tr>
)";

constexpr std::string_view kSectionClose = "</tbody>\n</table>\n</details>\n";
constexpr std::string_view kTail = "</body>\n</html>\n";

// The parsed pieces, in a cache of their own so that no other template of
// the process can take their names; null when one does not parse.
ctemplate::TemplateCache* templates() {
  static const std::unique_ptr<ctemplate::TemplateCache> cache = [] {
    auto c = std::make_unique<ctemplate::TemplateCache>();
    for (const auto& [name, text] : {std::pair{kHeadName, kHead}, std::pair{kSectionName, kSectionOpen},
                                     std::pair{kRowName, kRow}}) {
      if (!c->StringToTemplateCache(name, text, ctemplate::DO_NOT_STRIP)) {
        return std::unique_ptr<ctemplate::TemplateCache>();
      }
    }
    c->Freeze();
    return c;
  }();
  return cache.get();
}

const Error& errNoParse() {
  static const Error err = Error::New("reportor/html: the page's templates do not parse");
  return err;
}

// Expands the template `name` and appends it to `*out`.
Error expand(const char* name, const ctemplate::TemplateDictionary& dict, std::string* out) {
  ctemplate::TemplateCache* cache = templates();
  if (cache == nullptr) return errNoParse();
  if (!cache->ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, out)) {
    return Error::New(fmt::format("reportor/html: expanding {} failed", name));
  }
  return {};
}

void addKind(ctemplate::TemplateDictionary* dict, const char* name, const RunSummary::KindTotals& k) {
  ctemplate::TemplateDictionary* d = dict->AddSectionDictionary("KIND");
  d->SetValue("NAME", name);
  d->SetValue("FILES", std::to_string(k.Files));
  d->SetValue("BYTES", std::to_string(k.Bytes));
  d->SetValue("FAILED", std::to_string(k.Failed));
}

std::string duration(std::chrono::system_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return fmt::format("{:.3f} s", secs < 0 ? 0.0 : secs);
  const auto whole = static_cast<int64_t>(secs);
  return fmt::format("{} h {} min {} s", whole / 3600, whole / 60 % 60, whole % 60);
}

Error writeHead(const RunSummary& run, io::Writer* out) {
  ctemplate::TemplateDictionary dict("head");
  dict.SetValue("SOURCE", shownName(run.Source));
  dict.SetValue("DESTINATION", shownName(run.Destination));
  dict.SetValue("START_TIME", formatTime(run.StartTime));
  dict.SetValue("END_TIME", formatTime(run.EndTime));
  dict.SetValue("DURATION", duration(run.EndTime - run.StartTime));
  dict.SetIntValue("SUCCESS_NUM", run.SuccessNum);
  dict.SetIntValue("FAILED_NUM", run.FailedNum);
  addKind(&dict, "Put", run.Of(Kind::kPut));
  addKind(&dict, "Move", run.Of(Kind::kMove));
  addKind(&dict, "Delete", run.Of(Kind::kDelete));
  std::string text;
  if (Error err = expand(kHeadName, dict, &text)) return err;
  return out->Write(text);
}

Error writeSection(const char* title, Section s, const RunSummary& run, const RowCopier& rows,
                   io::Writer* out) {
  const int64_t count = run.Rows(s);
  ctemplate::TemplateDictionary dict("section");
  dict.SetValue("TITLE", title);
  dict.SetValue("COUNT", std::to_string(count));
  dict.ShowSection(count <= kOpenRows ? "OPEN" : "FOLDED");
  std::string text;
  if (Error err = expand(kSectionName, dict, &text)) return err;
  if (Error err = out->Write(text)) return err;
  if (Error err = rows(s, out)) return err;
  return out->Write(kSectionClose);
}

}  // namespace

Error Page::FormatRow(Kind kind, const ItemEx& row, std::string* out) const {
  ctemplate::TemplateDictionary dict("row");
  dict.SetValue("KEY", shownName(row->Key));
  dict.SetValue("SIZE", std::to_string(kind == Kind::kDelete ? row->FsizeOld : row->Fsize));
  dict.SetValue("END_TIME", row.EndTime);
  dict.SetValue("SYNC_MSG", shownText(row->SyncMsg));
  dict.SetValue("ERR_STR", shownText(row.ErrStr));
  dict.ShowSection(row.ErrStr.empty() ? "SUCCEEDED" : "FAILED");
  return expand(kRowName, dict, out);
}

Error Page::WritePage(const RunSummary& run, const RowCopier& rows, io::Writer* out) const {
  if (templates() == nullptr) return errNoParse();
  if (Error err = writeHead(run, out)) return err;
  // Failures come first; a run without any shows no failure section.
  if (run.Rows(Section::kFailures) > 0) {
    if (Error err = writeSection("失败列表", Section::kFailures, run, rows, out)) return err;
  }
  const std::pair<const char*, Section> kinds[] = {
      {"Put 列表", Section::kPuts}, {"Move 列表", Section::kMoves}, {"Delete 列表", Section::kDeletes}};
  for (const auto& [title, s] : kinds) {
    if (Error err = writeSection(title, s, run, rows, out)) return err;
  }
  return out->Write(kTail);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterGenerator("html", std::make_shared<Page>()); });
}

}  // namespace zendry::reportor::html
