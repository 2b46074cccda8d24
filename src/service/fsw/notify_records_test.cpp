/*
 * Builds notification buffers byte by byte with le32, utf16le and record, then decodes them
 * through DecodeNotifications into a vector of events. The tests check the event order and the
 * separator swap. They check the UTF-8 conversion, including unpaired halves. They also check that
 * cut or overlong records stop the decoding after the records that fit.
 */
#include "service/fsw/notify_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zendry::fsw {
namespace {

std::string le32(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// One record as Windows writes it; `next` 0 marks the last, and the record
// is padded to a multiple of 4 bytes as the system aligns them.
std::string record(uint32_t action, const std::u16string& name, bool last) {
  const std::string n = utf16le(name);
  std::string body = le32(action) + le32(static_cast<uint32_t>(n.size())) + n;
  size_t size = 4 + body.size();
  // Rounds up to a multiple of 4. For example, "first" is 10 name bytes, so 4 + 18 = 22 becomes
  // 24.
  size = (size + 3) / 4 * 4;
  std::string r = le32(last ? 0 : static_cast<uint32_t>(size)) + body;
  r.resize(size, '\0');
  return r;
}

std::vector<Event> decode(const std::string& buf) {
  std::vector<Event> got;
  DecodeNotifications(buf.data(), buf.size(), [&](const Event& e) { got.push_back(e); });
  return got;
}

TEST(NotifyRecords, RecordsArriveInBufferOrderWithSlashes) {
  const std::string buf = record(1, u"a\\b.txt", false) + record(4, u"a\\b.txt", false) +
                          record(5, u"c.txt", true) + std::string(64, '\x7f');  // garbage after the last
  const std::vector<Event> got = decode(buf);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].String(), "FILE_ACTION_ADDED: a/b.txt");
  EXPECT_EQ(got[1].String(), "FILE_ACTION_RENAMED_OLD_NAME: a/b.txt");
  EXPECT_EQ(got[2].String(), "FILE_ACTION_RENAMED_NEW_NAME: c.txt");
}

TEST(NotifyRecords, NamesBecomeUtf8) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {"ascii", u"plain.txt", "plain.txt"},
      {"latin and cjk", u"\u00e9t\u00e9 \u6587", "\xC3\xA9t\xC3\xA9 \xE6\x96\x87"},
      {"outside the BMP", u"\U0001F600.txt", "\xF0\x9F\x98\x80.txt"},
      {"lone high half", std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx"},
      {"lone low half", std::u16string{u'x', 0xDE00}, "x\xEF\xBF\xBD"},
      {"high half last", std::u16string{u'x', 0xD83D}, "x\xEF\xBF\xBD"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16leToUtf8(utf16le(c.utf16)), c.utf8);
    const std::vector<Event> got = decode(record(3, c.utf16, true));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, c.utf8);
  }
  // Three bytes make one unit, 'a'; the lone 'b' is dropped.
  EXPECT_EQ(Utf16leToUtf8(std::string("a\0b", 3)), "a");  // an odd last byte is dropped
}

TEST(NotifyRecords, RecordsReachingPastTheEndAreNotRead) {
  const std::string first = record(1, u"first", false);
  const std::string second = record(2, u"second", true);
  struct Case {
    const char* name;
    std::string buf;
    size_t want;
  };
  const Case cases[] = {
      {"whole", first + second, 2},
      {"second's name cut", (first + second).substr(0, first.size() + 14), 1},
      {"second's head cut", (first + second).substr(0, first.size() + 8), 1},
      {"next beyond the end", first, 1},
      {"name longer than the buffer", le32(0) + le32(1) + le32(1000) + "ab", 0},
      {"short of a head", std::string(11, '\0'), 0},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.buf).size(), c.want);
  }
}

}  // namespace
}  // namespace zendry::fsw
