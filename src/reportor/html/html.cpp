#include "reportor/html/html.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <memory>
#include <string>
#include <utility>

namespace zendry::reportor::html {
namespace {

constexpr const char* kTemplateName = "report.tmpl";

// The page. AUTOESCAPE makes ctemplate escape every inserted value for the
// HTML context it lands in.
constexpr const char* reportTemplate = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<title>同步报告</title>
</head>
<body>
<h1>同步报告</h1>
<ul>
<li>开始时间：{{START_TIME}}</li>
<li>结束时间：{{END_TIME}}</li>
</ul>
<p><span style="color:green;">成功:{{SUCCESS_NUM}}</span>&nbsp;&nbsp;<span style="color:red;">失败:{{FAILED_NUM}}</span>&nbsp;&nbsp;</p>
<table cellpadding="8" border="1">
<thead>
<tr><th>文件Key</th><th>文件大小</th><th>上传时间</th><th>消息</th><th>错误</th><th>结论</th></tr>
</thead>
<tbody>
{{#SECTION}}<tr><td colspan="6">{{TITLE}}</td></tr>
{{#ROW}}<tr><td>{{KEY}}</td><td>{{SIZE}}</td><td>{{END_TIME}}</td><td>{{SYNC_MSG}}</td><td>{{ERR_STR}}</td>{{#FAILED}}<td style="background-color:red;">失败</td>{{/FAILED}}{{#SUCCEEDED}}<td style="background-color:green;">成功</td>{{/SUCCEEDED}}</tr>
{{/ROW}}{{/SECTION}}</tbody>
</table>
</body>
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

void addSection(ctemplate::TemplateDictionary* dict, const char* title,
                const std::vector<ItemEx>& rows, bool oldSize) {
  ctemplate::TemplateDictionary* section = dict->AddSectionDictionary("SECTION");
  section->SetValue("TITLE", title);
  for (const ItemEx& row : rows) {
    ctemplate::TemplateDictionary* r = section->AddSectionDictionary("ROW");
    r->SetValue("KEY", row->Key);
    r->SetValue("SIZE", std::to_string(oldSize ? row->FsizeOld : row->Fsize));
    r->SetValue("END_TIME", row.EndTime);
    r->SetValue("SYNC_MSG", row->SyncMsg);
    r->SetValue("ERR_STR", row.ErrStr);
    r->ShowSection(row.ErrStr.empty() ? "SUCCEEDED" : "FAILED");
  }
}

}  // namespace

GenResult Gen(const RunReport& data) {
  ctemplate::TemplateCache* cache = templates();
  if (cache == nullptr) {
    return {std::string(), Error::New("reportor/html: report.tmpl does not parse")};
  }
  ctemplate::TemplateDictionary dict("report");
  dict.SetValue("START_TIME", formatTime(data.StartTime));
  dict.SetValue("END_TIME", formatTime(data.EndTime));
  dict.SetIntValue("SUCCESS_NUM", data.SuccessNum);
  dict.SetIntValue("FAILED_NUM", data.FailedNum);
  addSection(&dict, "Put 列表", data.Puts, false);
  addSection(&dict, "Move 列表", data.Moves, false);
  addSection(&dict, "Delete 列表", data.Deletes, true);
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
