#include "reportor/html/html.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace zendry::reportor::html {
namespace {

constexpr const char* kTemplateName = "report.tmpl";

// A section with more rows than this starts folded, so that a run of tens of
// thousands of items still opens quickly; every row stays in the page.
constexpr size_t kOpenRows = 200;

// The page: a summary first (source, destination, times, counts and bytes
// per kind), then the failures, then every item by kind. AUTOESCAPE makes
// ctemplate escape every inserted value for the HTML context it lands in;
// bytes that need no escaping are kept as they are.
constexpr const char* reportTemplate = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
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
{{#SECTION}}{{#OPEN}}<details open>{{/OPEN}}{{#FOLDED}}<details>{{/FOLDED}}<summary>{{TITLE}} ({{COUNT}})</summary>
<table cellpadding="8" border="1">
<thead><tr><th>文件Key</th><th>文件大小</th><th>上传时间</th><th>消息</th><th>错误</th><th>结论</th></tr></thead>
<tbody>
{{#ROW}}<tr><td>{{KEY}}</td><td class="n">{{SIZE}}</td><td>{{END_TIME}}</td><td>{{SYNC_MSG}}</td><td>{{ERR_STR}}</td>{{#FAILED}}<td class="fail">失败</td>{{/FAILED}}{{#SUCCEEDED}}<td class="ok">成功</td>{{/SUCCEEDED}}</tr>
{{/ROW}}</tbody>
</table>
</details>
{{/SECTION}}</body>
</html>
)";

// The parsed page, in a cache of its own so that no other template of the
// process can take its name; null when the template does not parse.
ctemplate::TemplateCache* templates() {
  static const std::unique_ptr<ctemplate::TemplateCache> cache = [] {
    auto c = std::make_unique<ctemplate::TemplateCache>();
    if (!c->StringToTemplateCache(kTemplateName, reportTemplate, ctemplate::DO_NOT_STRIP)) {
      return std::unique_ptr<ctemplate::TemplateCache>();
    }
    c->Freeze();
    return c;
  }();
  return cache.get();
}

// Which size a row shows: the old one for deletes.
enum class SizeOf { kNew, kOld };

struct Section {
  const char* title;
  std::vector<std::pair<const ItemEx*, SizeOf>> rows;
};

void addRow(ctemplate::TemplateDictionary* section, const ItemEx& row, SizeOf size) {
  ctemplate::TemplateDictionary* r = section->AddSectionDictionary("ROW");
  r->SetValue("KEY", row->Key);
  r->SetValue("SIZE", std::to_string(size == SizeOf::kOld ? row->FsizeOld : row->Fsize));
  r->SetValue("END_TIME", row.EndTime);
  r->SetValue("SYNC_MSG", row->SyncMsg);
  r->SetValue("ERR_STR", row.ErrStr);
  r->ShowSection(row.ErrStr.empty() ? "SUCCEEDED" : "FAILED");
}

void addSection(ctemplate::TemplateDictionary* dict, const Section& s) {
  ctemplate::TemplateDictionary* section = dict->AddSectionDictionary("SECTION");
  section->SetValue("TITLE", s.title);
  section->SetIntValue("COUNT", static_cast<long>(s.rows.size()));
  section->ShowSection(s.rows.size() <= kOpenRows ? "OPEN" : "FOLDED");
  for (const auto& [row, size] : s.rows) addRow(section, *row, size);
}

void addKind(ctemplate::TemplateDictionary* dict, const char* name, const std::vector<ItemEx>& rows,
             SizeOf size) {
  int64_t files = 0, bytes = 0, failed = 0;
  for (const ItemEx& row : rows) {
    if (!row.ErrStr.empty()) {
      ++failed;
      continue;
    }
    ++files;
    bytes += size == SizeOf::kOld ? row->FsizeOld : row->Fsize;
  }
  ctemplate::TemplateDictionary* k = dict->AddSectionDictionary("KIND");
  k->SetValue("NAME", name);
  k->SetValue("FILES", std::to_string(files));
  k->SetValue("BYTES", std::to_string(bytes));
  k->SetValue("FAILED", std::to_string(failed));
}

std::string duration(std::chrono::system_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return fmt::format("{:.3f} s", secs < 0 ? 0.0 : secs);
  const auto whole = static_cast<int64_t>(secs);
  return fmt::format("{} h {} min {} s", whole / 3600, whole / 60 % 60, whole % 60);
}

}  // namespace

GenResult Gen(const RunReport& data) {
  ctemplate::TemplateCache* cache = templates();
  if (cache == nullptr) {
    return {std::string(), Error::New("reportor/html: report.tmpl does not parse")};
  }
  ctemplate::TemplateDictionary dict("report");
  dict.SetValue("SOURCE", data.Source);
  dict.SetValue("DESTINATION", data.Destination);
  dict.SetValue("START_TIME", formatTime(data.StartTime));
  dict.SetValue("END_TIME", formatTime(data.EndTime));
  dict.SetValue("DURATION", duration(data.EndTime - data.StartTime));
  dict.SetIntValue("SUCCESS_NUM", data.SuccessNum);
  dict.SetIntValue("FAILED_NUM", data.FailedNum);
  addKind(&dict, "Put", data.Puts, SizeOf::kNew);
  addKind(&dict, "Move", data.Moves, SizeOf::kNew);
  addKind(&dict, "Delete", data.Deletes, SizeOf::kOld);

  Section failures{"失败列表", {}};
  Section puts{"Put 列表", {}}, moves{"Move 列表", {}}, deletes{"Delete 列表", {}};
  struct Kind {
    const std::vector<ItemEx>* list;
    Section* section;
    SizeOf size;
  };
  for (const Kind& k : {Kind{&data.Puts, &puts, SizeOf::kNew}, Kind{&data.Moves, &moves, SizeOf::kNew},
                        Kind{&data.Deletes, &deletes, SizeOf::kOld}}) {
    for (const ItemEx& row : *k.list) {
      k.section->rows.emplace_back(&row, k.size);
      if (!row.ErrStr.empty()) failures.rows.emplace_back(&row, k.size);
    }
  }
  // Failures come first; a run without any shows no failure section.
  if (!failures.rows.empty()) addSection(&dict, failures);
  for (const Section* s : {&puts, &moves, &deletes}) addSection(&dict, *s);

  std::string out;
  if (!cache->ExpandWithData(kTemplateName, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return {std::string(), Error::New("reportor/html: expanding report.tmpl failed")};
  }
  return {std::move(out), {}};
}

namespace {
const bool registered = (RegisterGenerator("html", Gen), true);
}  // namespace

}  // namespace zendry::reportor::html

// Referenced by the link option of zendry_reportor_html, so that every
// program linking the library keeps this file and its registration.
extern "C" {
extern const int zendry_reportor_html_anchor;
const int zendry_reportor_html_anchor = 1;
}
