/*
 * Tests the "html" report format end to end. Each test registers the format and drives an Instance
 * through StartReport, DescribeRun, Report and EndReport. It then reads the one page file written
 * into a temporary folder and splits it into sections and rows with parse. The checks cover
 * registration, the summary and the order of sections, folding of large sections, escaping of
 * every inserted value, and a byte-for-byte comparison with whole::Gen, which renders the same run
 * with one template from the recorded clock readings.
 */
#include "reportor/html/html.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "base/io/io.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::reportor::html {
namespace {

using testutil::TempDir;

// Builds a shared item from a message, key, new size and old size; err defaults to no error, so
// the item counts as a success.
proto::ItemRef item(std::string msg, std::string key, int64_t size, int64_t old,
                    Error err = Error()) {
  return std::make_shared<proto::Item>(proto::Item{err, std::move(key), std::move(msg), size, old});
}

// One item row of a section as parse reads it.
struct Row {
  // The text between each cell's opening tag and its </td>, in page order: key, size, time,
  // message, error, result.
  std::vector<std::string> cells;
  std::string resultStyle;  // style of the result cell
};

// The page's table body as sections: title -> rows.
struct Page {
  // The whole page, kept so that tests can also search it directly.
  std::string html;
  // Rows by section title; the map loses the page order, which `order` keeps.
  std::map<std::string, std::vector<Row>> sections;
  std::vector<std::string> order;
};

// Reads the sections ("<summary>TITLE (N)</summary>" up to "</details>")
// and their item rows. Plain string search: a regular expression over a
// page of 50,000 rows would recurse too deep.
Page parse(std::string html) {
  Page p;
  p.html = std::move(html);
  const std::string& h = p.html;
  const auto npos = std::string::npos;
  // Each "<summary>" opens one section, so each pass reads one section and its rows before moving
  // past its </details>.
  for (size_t pos = h.find("<summary>"); pos != npos; pos = h.find("<summary>", pos)) {
    const size_t close = h.find("</summary>", pos);
    // 9 is the length of "<summary>", so head is the text inside the tags.
    const std::string head = h.substr(pos + 9, close - pos - 9);
    // rfind takes the last " (", so a title holding " (" still splits correctly: for head "X (12)"
    // paren is 1 and count is substr(3, 2), "12".
    const size_t paren = head.rfind(" (");
    const std::string title = head.substr(0, paren);
    const std::string count = head.substr(paren + 2, head.size() - paren - 3);
    const size_t end = h.find("</details>", close);
    p.order.push_back(title);
    auto& rows = p.sections[title];
    // Item rows start "<tr><td", so header rows made of <th> cells are skipped. The kinds table
    // rows come before the first <summary> and are never scanned. The loop stops at this section's
    // </details>.
    for (size_t r = h.find("<tr><td", close); r < end; r = h.find("<tr><td", r)) {
      const size_t rowEnd = h.find("</tr>", r);
      Row row;
      // Cells are taken up to the row's </tr>, so a row holds exactly the cells the template put
      // in it.
      for (size_t c = h.find("<td", r); c < rowEnd; c = h.find("<td", c)) {
        const size_t gt = h.find('>', c);
        const size_t cellEnd = h.find("</td>", gt);
        // The 3 skips "<td". Every cell overwrites the style, so after the loop it holds the last
        // cell's attributes, those of the result cell, such as ` class="ok"`.
        row.resultStyle = h.substr(c + 3, gt - c - 3);
        row.cells.push_back(h.substr(gt + 1, cellEnd - gt - 1));
        c = cellEnd;
      }
      rows.push_back(row);
      r = rowEnd;
    }
    // Every section's header count must equal the rows found in it, which checks the count for
    // every test at once.
    EXPECT_EQ(std::to_string(rows.size()), count) << title;
    pos = end;
  }
  return p;
}

// Runs one report through the registered "html" format and returns the page.
Page report(const std::vector<proto::ItemRef>& items, const std::string& src = "",
            const std::string& dest = "") {
  TempDir dir;
  // Register is idempotent, so each call to report may register again.
  Register();
  NewResult r = New(dir.Sub("reportor"), "html");
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.err) return {};
  // Log output is captured so that, when no single page appears, the logged reason is printed with
  // the failure below.
  auto out = std::make_shared<io::StringWriter>();
  log::SetOutput(out);
  r.instance->StartReport();
  r.instance->DescribeRun(src, dest);
  for (const auto& it : items) r.instance->Report(it);
  r.instance->EndReport(0, Error());
  // Sends the log back to standard error (descriptor 2) for the rest of the test program.
  log::SetOutput(std::make_shared<io::FdWriter>(2));
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir.Sub("reportor"))) {
    files.push_back(f.path().string());
  }
  // A run must leave exactly one file in the folder: the page, with no scratch or spool files left
  // behind.
  EXPECT_EQ(files.size(), 1u) << out->str();
  if (files.size() != 1) return {};
  // The name holds the end time as ten digits of seconds and six of microseconds, as reportPath
  // formats it.
  EXPECT_TRUE(std::regex_search(files[0], std::regex(R"(/reportor/report_\d{10}_\d{6}\.html$)")))
      << files[0];
  return parse(testutil::ReadFile(files[0]));
}

// The page as one template over every row of the run, as it was made before
// rows were streamed: a streamed page must equal it byte for byte.
namespace whole {

// One row with its error text (empty for a success) and its item time already formatted.
struct Row {
  proto::ItemRef item;
  std::string errStr, endTime;
};
// The whole run as one template needs it: rows split by kind, the totals and the summary fields.
struct Run {
  std::vector<Row> puts, moves, deletes;
  int successNum = 0, failedNum = 0;
  std::chrono::system_clock::time_point start, end;
  std::string source, destination;
};

// AUTOESCAPE with the HTML context makes ctemplate HTML-escape every variable, and expanding with
// DO_NOT_STRIP keeps every newline, so the output can be compared byte for byte.
constexpr const char* kWholePage = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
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

// Under a minute it gives three decimals, with a negative span shown as 0; otherwise whole hours,
// minutes and seconds: 3725.4 s gives "1 h 2 min 5 s".
std::string duration(std::chrono::system_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return fmt::format("{:.3f} s", secs < 0 ? 0.0 : secs);
  const auto whole = static_cast<int64_t>(secs);
  return fmt::format("{} h {} min {} s", whole / 3600, whole / 60 % 60, whole % 60);
}

// `old` picks FsizeOld for Delete rows. Key, message and error go through log::Quote with no
// marks, then through the template's HTML escaping.
void addRow(ctemplate::TemplateDictionary* section, const Row& row, bool old) {
  ctemplate::TemplateDictionary* r = section->AddSectionDictionary("ROW");
  r->SetValue("KEY", log::Quote(row.item->Key, log::QuoteMarks::kNone));
  r->SetValue("SIZE", std::to_string(old ? row.item->FsizeOld : row.item->Fsize));
  r->SetValue("END_TIME", row.endTime);
  r->SetValue("SYNC_MSG", log::Quote(row.item->SyncMsg, log::QuoteMarks::kNone));
  r->SetValue("ERR_STR", log::Quote(row.errStr, log::QuoteMarks::kNone));
  // A row counts as failed exactly when its error text is non-empty.
  r->ShowSection(row.errStr.empty() ? "SUCCEEDED" : "FAILED");
}

std::string Gen(const Run& run) {
  ctemplate::TemplateCache cache;
  // A cache of its own keeps this template apart from any the generator loads.
  EXPECT_TRUE(cache.StringToTemplateCache("whole.tmpl", kWholePage, ctemplate::DO_NOT_STRIP));
  ctemplate::TemplateDictionary dict("report");
  dict.SetValue("SOURCE", log::Quote(run.source, log::QuoteMarks::kNone));
  dict.SetValue("DESTINATION", log::Quote(run.destination, log::QuoteMarks::kNone));
  dict.SetValue("START_TIME", formatTime(run.start));
  dict.SetValue("END_TIME", formatTime(run.end));
  dict.SetValue("DURATION", duration(run.end - run.start));
  dict.SetIntValue("SUCCESS_NUM", run.successNum);
  dict.SetIntValue("FAILED_NUM", run.failedNum);
  struct Kind {
    const char* name;
    const char* title;
    const std::vector<Row>* rows;
    bool old;
  };
  // Only Delete shows the old size, the size of the file that was removed.
  const Kind kinds[] = {{"Put", "Put 列表", &run.puts, false},
                        {"Move", "Move 列表", &run.moves, false},
                        {"Delete", "Delete 列表", &run.deletes, true}};
  // Failed rows of all kinds in kind order, each with its kind's size flag, so that the failures
  // section shows the same size its kind section shows.
  std::vector<std::pair<const Row*, bool>> failures;
  for (const Kind& k : kinds) {
    int64_t files = 0, bytes = 0, failed = 0;
    // Failed rows count apart from files and bytes: Put sizes 10, 20 (failed) and 5 give 2 files,
    // 15 bytes and 1 failed.
    for (const Row& r : *k.rows) {
      if (!r.errStr.empty()) {
        ++failed;
        failures.emplace_back(&r, k.old);
        continue;
      }
      ++files;
      bytes += k.old ? r.item->FsizeOld : r.item->Fsize;
    }
    ctemplate::TemplateDictionary* d = dict.AddSectionDictionary("KIND");
    d->SetValue("NAME", k.name);
    d->SetValue("FILES", std::to_string(files));
    d->SetValue("BYTES", std::to_string(bytes));
    d->SetValue("FAILED", std::to_string(failed));
  }
  // Sections of up to 200 rows are open and larger ones are folded: 200 rows gives OPEN, 201 gives
  // FOLDED.
  auto section = [&](const char* title, size_t n) {
    ctemplate::TemplateDictionary* s = dict.AddSectionDictionary("SECTION");
    s->SetValue("TITLE", title);
    s->SetIntValue("COUNT", static_cast<long>(n));
    s->ShowSection(n <= 200 ? "OPEN" : "FOLDED");
    return s;
  };
  // The failures section exists only when some row failed, and it comes before every kind section.
  if (!failures.empty()) {
    auto* s = section("失败列表", failures.size());
    for (const auto& [row, old] : failures) addRow(s, *row, old);
  }
  for (const Kind& k : kinds) {
    auto* s = section(k.title, k.rows->size());
    for (const Row& r : *k.rows) addRow(s, r, k.old);
  }
  std::string out;
  EXPECT_TRUE(cache.ExpandWithData("whole.tmpl", ctemplate::DO_NOT_STRIP, &dict, nullptr, &out));
  return out;
}

}  // namespace whole

// Lookup is by the exact name, so "HTML" in capitals, "xml" and the empty name all get
// ErrNoGenerator.
TEST(Html, OnlyTheHtmlFormatIsRegistered) {
  TempDir dir;
  Register();
  EXPECT_FALSE(New(dir.Sub("r"), "html").err);
  for (const char* format : {"xml", "HTML", ""}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(New(dir.Sub("r"), format).err, ErrNoGenerator);
  }
}

TEST(Html, SummaryFirstThenFailuresThenEveryItemByKind) {
  // Of five items only b.txt fails, so Put has 2 files (a and f, 10 + 5 = 15 bytes) and 1 failure,
  // and the success count is 4.
  Page p = report(
      {
          item("Put a.txt", "a.txt", 10, 0),
          item("Put b.txt failed", "b.txt", 20, 7, Error::New("upload refused")),
          item("Move c.txt => d.txt", "d.txt", 30, 30),
          item("Delete e.txt", "e.txt", 0, 40),
          item("Put f.txt", "f.txt", 5, 0),
      },
      "/home/me/docs", ShownAddress("vorna:bucket=b&secret_key=S3CRET;ftp://u:pw@h/d"));
  // ShownAddress drops secret_key from the query and the password from the ftp part before the
  // page sees them.
  EXPECT_EQ(p.html.find("S3CRET"), std::string::npos);
  EXPECT_EQ(p.html.find("pw"), std::string::npos);
  EXPECT_NE(p.html.find("<tr><th>源</th><td>/home/me/docs</td></tr>"), std::string::npos);
  EXPECT_NE(p.html.find("<tr><th>目标</th><td>vorna:bucket=b;ftp://u@h/d</td></tr>"), std::string::npos);
  // The test run takes well under a minute, so the duration has the seconds form with three
  // decimals.
  EXPECT_TRUE(std::regex_search(p.html, std::regex(R"(<li>耗时：\d+\.\d{3} s</li>)")));
  // Files and bytes per kind, failures apart.
  for (const char* kind : {"<tr><td>Put</td><td class=\"n\">2</td><td class=\"n\">15</td><td class=\"n\">1</td></tr>",
                           "<tr><td>Move</td><td class=\"n\">1</td><td class=\"n\">30</td><td class=\"n\">0</td></tr>",
                           "<tr><td>Delete</td><td class=\"n\">1</td><td class=\"n\">40</td><td class=\"n\">0</td></tr>"}) {
    EXPECT_NE(p.html.find(kind), std::string::npos) << kind;
  }
  // ASSERT so that the indexing below never runs on a missing section.
  ASSERT_EQ(p.order.front(), "失败列表");
  ASSERT_EQ(p.sections["失败列表"].size(), 1u);
  EXPECT_EQ(p.sections["失败列表"][0].cells[0], "b.txt");
  EXPECT_LT(p.html.find("失败列表"), p.html.find("Put 列表"));
  EXPECT_NE(p.html.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(p.html.find("<title>同步报告</title>"), std::string::npos);
  EXPECT_NE(p.html.find("<h1>同步报告</h1>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      p.html,
      std::regex(R"(<li>开始时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+</li>)")));
  EXPECT_TRUE(
      std::regex_search(p.html, std::regex(R"(<li>结束时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_NE(p.html.find(R"(<span style="color:green;">成功:4</span>&nbsp;&nbsp;)"),
            std::string::npos);
  EXPECT_NE(p.html.find(R"(<span style="color:red;">失败:1</span>&nbsp;&nbsp;)"),
            std::string::npos);
  EXPECT_NE(p.html.find("<th>文件Key</th><th>文件大小</th><th>上传时间</th><th>消息</th><th>错误</"
                        "th><th>结论</th>"),
            std::string::npos);

  EXPECT_EQ(p.order, (std::vector<std::string>{"失败列表", "Put 列表", "Move 列表", "Delete 列表"}));
  const auto& puts = p.sections["Put 列表"];
  ASSERT_EQ(puts.size(), 3u);
  ASSERT_EQ(puts[1].cells.size(), 6u);
  EXPECT_EQ(puts[0].cells[0], "a.txt");
  EXPECT_EQ(puts[0].cells[5], "成功");
  EXPECT_EQ(puts[0].resultStyle, R"( class="ok")");
  EXPECT_EQ(puts[1].cells[1], "20");
  EXPECT_EQ(puts[1].cells[3], "Put b.txt failed");
  EXPECT_EQ(puts[1].cells[4], "upload refused");
  EXPECT_EQ(puts[1].cells[5], "失败");
  EXPECT_EQ(puts[1].resultStyle, R"( class="fail")");
  // Item times use formatItemTime: a 'T' separator and no fraction or zone.
  EXPECT_TRUE(std::regex_match(puts[1].cells[2], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

  const auto& moves = p.sections["Move 列表"];
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].cells[0], "d.txt");
  EXPECT_EQ(moves[0].cells[1], "30");
  // HTML escaping turns the ">" of "=>" into "&gt;".
  EXPECT_EQ(moves[0].cells[3], "Move c.txt =&gt; d.txt");
  EXPECT_EQ(moves[0].cells[4], "");

  const auto& deletes = p.sections["Delete 列表"];
  ASSERT_EQ(deletes.size(), 1u);
  // The Delete row shows FsizeOld, not Fsize (0).
  EXPECT_EQ(deletes[0].cells[1], "40");  // the old size
}

TEST(Html, EmptyRunShowsOnlyTheSectionRows) {
  // With nothing failed there is no failures section, only the three kind sections, all empty.
  Page p = report({});
  EXPECT_EQ(p.order.size(), 3u);
  for (const auto& [title, rows] : p.sections) EXPECT_TRUE(rows.empty()) << title;
  EXPECT_NE(p.html.find("成功:0"), std::string::npos);
}

// Tens of thousands of items: every row stays in the page, in sections that
// start folded, while the failures stay open at the top.
TEST(Html, ALargeRunIsFoldedButComplete) {
  std::vector<proto::ItemRef> items;
  for (int i = 0; i < 50000; ++i) {
    const std::string key = "dir/file" + std::to_string(i) + ".txt";
    // i % 10000 == 7 fails i = 7, 10007, 20007, 30007 and 40007: five failures, which stay open.
    Error err = i % 10000 == 7 ? Error::New("disk full") : Error();
    items.push_back(item("Put " + key, key, i, 0, err));
  }
  items.push_back(item("Delete gone.txt", "gone.txt", 0, 3));
  Page p = report(items);
  EXPECT_EQ(p.sections["Put 列表"].size(), 50000u);
  EXPECT_EQ(p.sections["失败列表"].size(), 5u);
  EXPECT_NE(p.html.find("<details><summary>Put 列表 (50000)</summary>"), std::string::npos);
  EXPECT_NE(p.html.find("<details open><summary>失败列表 (5)</summary>"), std::string::npos);
  EXPECT_NE(p.html.find("<details open><summary>Delete 列表 (1)</summary>"), std::string::npos);
}

// Whether `s` is valid UTF-8 holding no control byte but the line feed.
bool cleanUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // A two-byte lead below 0xc2 would encode an ASCII value, and i + n past the end means a cut
    // sequence.
    if (n == 0 || (n == 2 && c < 0xc2) || i + n > s.size()) return false;
    // ASCII controls other than the line feed, and DEL, are rejected.
    if (n == 1 && ((c < 0x20 && c != '\n') || c == 0x7f)) return false;
    // U+0080 to U+009F encode as 0xc2 followed by 0x80 to 0x9f.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;  // C1
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Names reach every column as they reach the log: escaped where a byte
// would steer a terminal or is not UTF-8, unchanged otherwise; a message
// that the run already escaped is not escaped twice.
TEST(Html, EveryColumnIsEscapedAsInTheLog) {
  struct Case {
    const char* name;
    std::string raw;    // key, source, destination and error text
    std::string shown;  // as the page shows them (before HTML escaping)
    // A raw message or error text with nothing but a backslash to escape is
    // shown as it is: it may be in the log's form already.
    std::string textShown = "";
  };
  const Case cases[] = {
      {"escape byte", "a\x1b[31mred", "a\\x1b[31mred"},
      {"not UTF-8", "caf\xff\xfe.txt", "caf\\xff\\xfe.txt"},
      {"cut sequence", "x\xe4\xb8", "x\\xe4\\xb8"},
      {"C1 control", "n\xc2\x85l", "n\\u0085l"},
      {"line breaks and tab", "a\nb\r\tc\x7f", "a\\nb\\r\\tc\\x7f"},
      {"backslash", "dir\\name", "dir\\\\name", "dir\\name"},
      {"valid UTF-8", "caf\xc3\xa9 \xe4\xb8\xad.txt", "caf\xc3\xa9 \xe4\xb8\xad.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = log::Quote(c.raw, log::QuoteMarks::kNone);
    // The second item's key "k" needs no escaping; only its message matters.
    Page p = report({item("Put " + c.raw, c.raw, 1, 0, Error::New("open " + c.raw + ": denied")),
                     item("Put " + quoted, "k", 1, 0)},  // as the run makes its messages
                    c.raw, c.raw);
    // The whole page must pass, summary included, not only the parsed cells.
    EXPECT_TRUE(cleanUtf8(p.html));
    const auto& puts = p.sections["Put 列表"];
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].cells[0], c.shown);
    // Only the backslash case has a textShown, because a lone backslash in a message or error
    // stays as it is.
    const std::string text = c.textShown.empty() ? c.shown : c.textShown;
    EXPECT_EQ(puts[0].cells[3], "Put " + text) << "a raw message is escaped";
    EXPECT_EQ(puts[0].cells[4], "open " + text + ": denied");
    EXPECT_EQ(puts[1].cells[3], "Put " + c.shown) << "an escaped message is kept";
    EXPECT_NE(p.html.find("<tr><th>源</th><td>" + c.shown + "</td></tr>"), std::string::npos);
    EXPECT_NE(p.html.find("<tr><th>目标</th><td>" + c.shown + "</td></tr>"), std::string::npos);
  }
}

TEST(Html, EveryInsertedValueIsEscaped) {
  // Covers every character that HTML escaping changes: < > ' & and the double quote.
  const std::string evil = "<script>alert('x')</script>&\"";
  Page p = report({item("Put " + evil, evil, 1, 0, Error::New("bad <b>" + evil))}, evil, evil);
  EXPECT_EQ(p.html.find("<script>"), std::string::npos);
  EXPECT_EQ(p.html.find("<b>"), std::string::npos);
  const auto& puts = p.sections["Put 列表"];
  ASSERT_EQ(puts.size(), 1u);
  // The apostrophe becomes &#39; and the double quote &quot;.
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
  EXPECT_EQ(puts[0].cells[0], escaped);
  EXPECT_EQ(puts[0].cells[3], "Put " + escaped);
  EXPECT_EQ(puts[0].cells[4], "bad &lt;b&gt;" + escaped);
}

// The streamed page against the whole-page template, for runs with and
// without failures, small and folded sections, names and texts that need
// escaping or carry control and non-UTF-8 bytes, a row longer than a spool's
// buffer, and items that are counted but listed nowhere.
TEST(Html, AStreamedPageEqualsTheWholePage) {
  struct Case {
    const char* name;
    int items;
    int failEvery;  // 0: none fails
  };
  // Cover an empty run, a small run with no failure section, a small run with failures, and 20,000
  // rows with folded sections.
  const Case cases[] = {{"empty", 0, 0}, {"small, no failure", 9, 0}, {"small", 12, 5}, {"large", 20000, 37}};
  // Carries HTML markup, an entity, control bytes, DEL, bytes that are not UTF-8 and valid UTF-8,
  // so both escapes are exercised together.
  const std::string odd = "<a href=\"x\">&amp;'\x01\x1f\t\r\n\x7f\xff\xfe caf\xc3\xa9 ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<proto::ItemRef> items;
    for (int i = 0; i < c.items; ++i) {
      // Every seventh key starts with `odd`. Key 5 gets 40,000 extra bytes, making one row longer
      // than a spool's buffer.
      const std::string key = (i % 7 == 0 ? odd : std::string("dir/")) + std::to_string(i) +
                              (i == 5 ? std::string(40000, 'L') : std::string());
      // With failEvery 5 over 12 items, i = 1, 6 and 11 fail.
      Error err = c.failEvery && i % c.failEvery == 1 ? Error::New("refused <" + odd + std::to_string(i) + ">")
                                                      : Error();
      // The verbs cycle by i % 5. "Mkdir " matches no kind, so those items count toward success or
      // failure but appear in no section.
      const char* verbs[] = {"Put ", "Move old => ", "Delete ", "Put ", "Mkdir "};
      items.push_back(item(verbs[i % 5] + key, key, i * 3, i * 5, err));
    }
    // Every reading of the clock, in order: the start, each item, the end.
    auto readings = std::make_shared<std::vector<std::chrono::system_clock::time_point>>();
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000)) +
                    std::chrono::nanoseconds(123'456'789);
    // Each call records its reading; reading k is t0 plus k × 1.5 s. For 12 items the run spans 13
    // × 1.5 = 19.5 s, and the nanoseconds in t0 put a fraction into the start time.
    TimeSource clock = [readings, t0] {
      readings->push_back(t0 + std::chrono::milliseconds(1500) * readings->size());
      return readings->back();
    };

    TempDir dir;
    Register();
    NewResult r = New(dir.Sub("reportor"), "html", env::Env::Default(), clock);
    ASSERT_FALSE(r.err) << r.err.Text();
    r.instance->StartReport();
    r.instance->DescribeRun(odd + "src", odd + "dst");
    for (const auto& it : items) r.instance->Report(it);
    r.instance->EndReport(0, Error());
    // One reading from StartReport, one per item and one from EndReport; the reference rows rely
    // on this order.
    ASSERT_EQ(readings->size(), items.size() + 2);

    whole::Run run;
    run.start = readings->front();
    run.end = readings->back();
    run.source = odd + "src";
    run.destination = odd + "dst";
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      // Item i was stamped with reading i + 1, the one taken when it was reported.
      whole::Row row{it, it->Err ? it->Err.Text() : "", formatItemTime((*readings)[i + 1])};
      (it->Err ? run.failedNum : run.successNum)++;
      const std::string& msg = it->SyncMsg;
      // The same prefixes as the page's kinds, so each row lands in at most one list.
      if (msg.starts_with("Move")) run.moves.push_back(row);
      if (msg.starts_with("Put")) run.puts.push_back(row);
      if (msg.starts_with("Delete")) run.deletes.push_back(row);
    }
    // The first name namePage tries, made from the end reading.
    const std::string path = r.instance->reportPath(run.end);
    const std::string streamed = testutil::ReadFile(path);
    const std::string want = whole::Gen(run);
    // Comparing sizes first keeps the mismatch call below within the streamed string.
    ASSERT_EQ(streamed.size(), want.size());
    EXPECT_TRUE(streamed == want) << "first difference at byte "
                                  << std::mismatch(want.begin(), want.end(), streamed.begin()).first - want.begin();
  }
}

}  // namespace
}  // namespace zendry::reportor::html
