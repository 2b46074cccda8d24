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

Page parse(std::string html) {
  Page p;
  p.html = std::move(html);
  const size_t body = p.html.find("<tbody>");
  const size_t end = p.html.find("</tbody>");
  EXPECT_NE(body, std::string::npos);
  const std::string tbody = p.html.substr(body, end - body);
  static const std::regex tr(R"(<tr>(.*?)</tr>)");
  static const std::regex td(R"re(<td( [^>]*)?>(.*?)</td>)re");
  static const std::regex title(R"(<td colspan="6">(.*?)</td>)");
  std::string section;
  for (std::sregex_iterator it(tbody.begin(), tbody.end(), tr), e; it != e; ++it) {
    const std::string row = (*it)[1];
    std::smatch m;
    if (std::regex_match(row, m, title)) {
      section = m[1];
      p.order.push_back(section);
      p.sections[section];
      continue;
    }
    Row r;
    for (std::sregex_iterator c(row.begin(), row.end(), td); c != e; ++c) {
      r.cells.push_back((*c)[2]);
      r.resultStyle = (*c)[1];
    }
    p.sections[section].push_back(r);
  }
  return p;
}

// Runs one report through the registered "html" format and returns the page.
Page report(const std::vector<proto::ItemRef>& items) {
  TempDir dir;
  NewResult r = New(dir.Sub("reportor"), "html");
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.err) return {};
  auto out = std::make_shared<io::StringWriter>();
  log::SetOutput(out);
  r.instance->StartReport();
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

TEST(Html, RunGivesCountersAndThreeSections) {
  Page p = report({
      item("Put a.txt", "a.txt", 10, 0),
      item("Put b.txt failed", "b.txt", 20, 7, Error::New("upload refused")),
      item("Move c.txt => d.txt", "d.txt", 30, 30),
      item("Delete e.txt", "e.txt", 0, 40),
  });
  EXPECT_NE(p.html.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(p.html.find("<title>同步报告</title>"), std::string::npos);
  EXPECT_NE(p.html.find("<h1>同步报告</h1>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      p.html,
      std::regex(R"(<li>开始时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+</li>)")));
  EXPECT_TRUE(
      std::regex_search(p.html, std::regex(R"(<li>结束时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_NE(p.html.find(R"(<span style="color:green;">成功:3</span>&nbsp;&nbsp;)"),
            std::string::npos);
  EXPECT_NE(p.html.find(R"(<span style="color:red;">失败:1</span>&nbsp;&nbsp;)"),
            std::string::npos);
  EXPECT_NE(p.html.find("<th>文件Key</th><th>文件大小</th><th>上传时间</th><th>消息</th><th>错误</"
                        "th><th>结论</th>"),
            std::string::npos);

  EXPECT_EQ(p.order, (std::vector<std::string>{"Put 列表", "Move 列表", "Delete 列表"}));
  const auto& puts = p.sections["Put 列表"];
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_EQ(puts[1].cells.size(), 6u);
  EXPECT_EQ(puts[0].cells[0], "a.txt");
  EXPECT_EQ(puts[0].cells[5], "成功");
  EXPECT_EQ(puts[0].resultStyle, R"( style="background-color:green;")");
  EXPECT_EQ(puts[1].cells[1], "20");
  EXPECT_EQ(puts[1].cells[3], "Put b.txt failed");
  EXPECT_EQ(puts[1].cells[4], "upload refused");
  EXPECT_EQ(puts[1].cells[5], "失败");
  EXPECT_EQ(puts[1].resultStyle, R"( style="background-color:red;")");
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

TEST(Html, EveryInsertedValueIsEscaped) {
  const std::string evil = "<script>alert('x')</script>&\"";
  Page p = report({item("Put " + evil, evil, 1, 0, Error::New("bad <b>" + evil))});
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
