#include "reportor/html/html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/io/io.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::reportor::html {
namespace {

using testutil::TempDir;

proto::ItemRef item(std::string msg, std::string key, int64_t size, int64_t old,
                    Error err = Error()) {
  return std::make_shared<proto::Item>(proto::Item{err, std::move(key), std::move(msg), size, old});
}

struct Row {
  std::vector<std::string> cells;
  std::string resultStyle;  // style of the result cell
};

// The page's table body as sections: title -> rows.
struct Page {
  std::string html;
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
  for (size_t pos = h.find("<summary>"); pos != npos; pos = h.find("<summary>", pos)) {
    const size_t close = h.find("</summary>", pos);
    const std::string head = h.substr(pos + 9, close - pos - 9);
    const size_t paren = head.rfind(" (");
    const std::string title = head.substr(0, paren);
    const std::string count = head.substr(paren + 2, head.size() - paren - 3);
    const size_t end = h.find("</details>", close);
    p.order.push_back(title);
    auto& rows = p.sections[title];
    for (size_t r = h.find("<tr><td", close); r < end; r = h.find("<tr><td", r)) {
      const size_t rowEnd = h.find("</tr>", r);
      Row row;
      for (size_t c = h.find("<td", r); c < rowEnd; c = h.find("<td", c)) {
        const size_t gt = h.find('>', c);
        const size_t cellEnd = h.find("</td>", gt);
        row.resultStyle = h.substr(c + 3, gt - c - 3);
        row.cells.push_back(h.substr(gt + 1, cellEnd - gt - 1));
        c = cellEnd;
      }
      rows.push_back(row);
      r = rowEnd;
    }
    EXPECT_EQ(std::to_string(rows.size()), count) << title;
    pos = end;
  }
  return p;
}

// Runs one report through the registered "html" format and returns the page.
Page report(const std::vector<proto::ItemRef>& items, const std::string& src = "",
            const std::string& dest = "") {
  TempDir dir;
  NewResult r = New(dir.Sub("reportor"), "html");
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.err) return {};
  auto out = std::make_shared<io::StringWriter>();
  log::SetOutput(out);
  r.instance->StartReport();
  r.instance->DescribeRun(src, dest);
  for (const auto& it : items) r.instance->Report(it);
  r.instance->EndReport(0, Error());
  log::SetOutput(std::make_shared<io::FdWriter>(2));
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir.Sub("reportor"))) {
    files.push_back(f.path().string());
  }
  EXPECT_EQ(files.size(), 1u) << out->str();
  if (files.size() != 1) return {};
  EXPECT_TRUE(std::regex_search(files[0], std::regex(R"(/reportor/report_\d{10}\.html$)")))
      << files[0];
  return parse(testutil::ReadFile(files[0]));
}

TEST(Html, OnlyTheHtmlFormatIsRegistered) {
  TempDir dir;
  EXPECT_FALSE(New(dir.Sub("r"), "html").err);
  for (const char* format : {"xml", "HTML", ""}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(New(dir.Sub("r"), format).err, ErrNoGenerator);
  }
}

TEST(Html, SummaryFirstThenFailuresThenEveryItemByKind) {
  Page p = report(
      {
          item("Put a.txt", "a.txt", 10, 0),
          item("Put b.txt failed", "b.txt", 20, 7, Error::New("upload refused")),
          item("Move c.txt => d.txt", "d.txt", 30, 30),
          item("Delete e.txt", "e.txt", 0, 40),
          item("Put f.txt", "f.txt", 5, 0),
      },
      "/home/me/docs", ShownAddress("vorna:bucket=b&secret_key=S3CRET;ftp://u:pw@h/d"));
  EXPECT_EQ(p.html.find("S3CRET"), std::string::npos);
  EXPECT_EQ(p.html.find("pw"), std::string::npos);
  EXPECT_NE(p.html.find("<tr><th>源</th><td>/home/me/docs</td></tr>"), std::string::npos);
  EXPECT_NE(p.html.find("<tr><th>目标</th><td>vorna:bucket=b;ftp://u@h/d</td></tr>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(p.html, std::regex(R"(<li>耗时：\d+\.\d{3} s</li>)")));
  // Files and bytes per kind, failures apart.
  for (const char* kind : {"<tr><td>Put</td><td class=\"n\">2</td><td class=\"n\">15</td><td class=\"n\">1</td></tr>",
                           "<tr><td>Move</td><td class=\"n\">1</td><td class=\"n\">30</td><td class=\"n\">0</td></tr>",
                           "<tr><td>Delete</td><td class=\"n\">1</td><td class=\"n\">40</td><td class=\"n\">0</td></tr>"}) {
    EXPECT_NE(p.html.find(kind), std::string::npos) << kind;
  }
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
  EXPECT_TRUE(std::regex_match(puts[1].cells[2], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

  const auto& moves = p.sections["Move 列表"];
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].cells[0], "d.txt");
  EXPECT_EQ(moves[0].cells[1], "30");
  EXPECT_EQ(moves[0].cells[3], "Move c.txt =&gt; d.txt");
  EXPECT_EQ(moves[0].cells[4], "");

  const auto& deletes = p.sections["Delete 列表"];
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].cells[1], "40");  // the old size
}

TEST(Html, EmptyRunShowsOnlyTheSectionRows) {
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

TEST(Html, NamesKeepTheirBytes) {
  const std::string name = "caf\xc3\xa9 \xff\xfe \xe4\xb8\xad.txt";
  Page p = report({item("Put " + name, name, 1, 0)});
  ASSERT_EQ(p.sections["Put 列表"].size(), 1u);
  EXPECT_EQ(p.sections["Put 列表"][0].cells[0], name);
}

TEST(Html, EveryInsertedValueIsEscaped) {
  const std::string evil = "<script>alert('x')</script>&\"";
  Page p = report({item("Put " + evil, evil, 1, 0, Error::New("bad <b>" + evil))}, evil, evil);
  EXPECT_EQ(p.html.find("<script>"), std::string::npos);
  EXPECT_EQ(p.html.find("<b>"), std::string::npos);
  const auto& puts = p.sections["Put 列表"];
  ASSERT_EQ(puts.size(), 1u);
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
  EXPECT_EQ(puts[0].cells[0], escaped);
  EXPECT_EQ(puts[0].cells[3], "Put " + escaped);
  EXPECT_EQ(puts[0].cells[4], "bad &lt;b&gt;" + escaped);
}

}  // namespace
}  // namespace zendry::reportor::html
