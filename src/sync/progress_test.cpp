/*
 * Tests the byte formatter, the progress meter's status line, the throttled terminal drawing and
 * the byte-counting reader wrapper. Each clock lambda returns the test's local `now` by reference,
 * so rates and drawing periods advance only when a test adds to it, and a Recorder observer
 * collects the bytes a wrapped reader reports.
 */
#include "sync/progress.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zendry::sync {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
constexpr int64_t kMiB = 1 << 20;

TEST(HumanBytes, Units) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {10 * kMiB, "10.0 MiB"},   {5 * kMiB * 1024 / 2, "2.5 GiB"},
      {int64_t{1} << 62, "4096.0 PiB"},
  };
  // 1 << 62 bytes is 4 × 1024 PiB, so the expected text shows PiB as the largest unit, with the
  // count going past 1024 in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanBytes(c.n), c.text);
  }
}

TEST(ProgressMeter, CountsRateAndTimeLeft) {
  TimePoint now{};
  ProgressMeter m([&] { return now; });
  m.Start(3, 4 * kMiB);
  EXPECT_EQ(m.Line(), "0/3 files, 0 B/4.0 MiB, -- B/s, -- left");
  now += 2s;
  m.Read(2 * kMiB);
  m.FileDone();
  // 2 MiB read in 2 s gives 1.0 MiB/s, and the 2 MiB left at that rate take 2 s, shown as 0:02.
  EXPECT_EQ(m.Line(), "1/3 files, 2.0 MiB/4.0 MiB, 1.0 MiB/s, 0:02 left");
  // Reads beyond the plan (an upload in place of a rename) raise the total.
  m.Read(3 * kMiB);
  m.FileDone();
  m.FileDone();
  // The meter has now seen 5 MiB against 4 MiB planned, so the total shows 5.0 MiB; 5 MiB over the
  // same 2 s is 2.5 MiB/s.
  EXPECT_EQ(m.Line(), "3/3 files, 5.0 MiB/5.0 MiB, 2.5 MiB/s, 0:00 left");

  // Long waits show hours.
  m.Start(1, 100 * kMiB);
  now += 10s;
  m.Read(kMiB / 10);
  // Start begins a new count and a new time: 104857 bytes in 10 s is 10.2 KiB/s, and the rest of
  // 100 MiB at that rate takes about 9990 s, shown as 2:46:30.
  EXPECT_EQ(m.Line(), "0/1 files, 102.4 KiB/100.0 MiB, 10.2 KiB/s, 2:46:30 left");
}

TEST(TerminalLine, DrawsInPlaceAtMostOncePerPeriodAndErasesAtTheEnd) {
  TimePoint now{};
  io::StringWriter out;
  TerminalLine line(&out, [&] { return now; }, 100ms);
  line.Read(5);  // before Start: nothing to show
  EXPECT_EQ(out.str(), "");

  line.Start(2, 2048);
  EXPECT_EQ(out.str(), "\r0/2 files, 0 B/2.0 KiB, -- B/s, -- left\x1b[K");
  out.clear();
  now += 50ms;
  line.Read(1024);
  EXPECT_EQ(out.str(), "") << "drawn again within the period";
  now += 50ms;
  line.Read(24);
  // The earlier read is counted in this line: 1048 bytes in 100 ms is 10.2 KiB/s, and the 1000
  // bytes left take under a second.
  EXPECT_EQ(out.str(), "\r0/2 files, 1.0 KiB/2.0 KiB, 10.2 KiB/s, 0:00 left\x1b[K");
  out.clear();

  // Other output takes the line away; the next event brings it back at once.
  line.Clear();
  EXPECT_EQ(out.str(), "\r\x1b[K");
  out.clear();
  line.FileDone();
  EXPECT_EQ(out.str(), "\r1/2 files, 1.0 KiB/2.0 KiB, 10.2 KiB/s, 0:00 left\x1b[K");
  out.clear();

  line.End();
  EXPECT_EQ(out.str(), "\r\x1b[K");
  out.clear();
  now += 1s;
  line.FileDone();
  line.Clear();
  line.End();
  EXPECT_EQ(out.str(), "") << "nothing after the end";
}

// Records what a progress observer is told.
class Recorder final : public Progress {
 public:
  void Start(int64_t, int64_t) override {}
  void Read(int64_t n) override { read += n; }
  void FileDone() override {}
  void End() override {}
  int64_t read = 0;
};

// Reads by offset from a fixed text.
class TextAt final : public io::Reader, public io::ReaderAt {
 public:
  io::ReadResult Read(char*, size_t) override { return {0, io::ErrEOF}; }
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    const std::string_view text = "0123456789";
    if (off >= static_cast<int64_t>(text.size())) return {0, io::ErrEOF};
    const size_t n = std::min(len, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return {n, {}};
  }
};

TEST(CountingReader, CountsEveryReadAndKeepsTheWayToRead) {
  Recorder rec;
  io::StringReader plain("hello, world");
  auto counted = CountingReader(&plain, &rec);
  EXPECT_EQ(dynamic_cast<io::ReaderAt*>(counted.get()), nullptr);
  char buf[5];
  std::string got;
  for (;;) {
    auto r = counted->Read(buf, sizeof buf);
    got.append(buf, r.n);
    // Bytes are appended before the error is checked, so data returned together with an error is
    // kept.
    if (r.err) break;
  }
  EXPECT_EQ(got, "hello, world");
  EXPECT_EQ(rec.read, 12);

  Recorder recAt;
  TextAt text;
  auto countedAt = CountingReader(&text, &recAt);
  auto* at = dynamic_cast<io::ReaderAt*>(countedAt.get());
  ASSERT_NE(at, nullptr) << "a destination would lose its read-by-offset upload";
  // Offset 8 leaves two of the ten bytes, so four are asked for and two come back; the recorder
  // then totals 2 + 4 = 6.
  EXPECT_EQ(at->ReadAt(buf, 4, 8).n, 2u);
  EXPECT_EQ(at->ReadAt(buf, 4, 0).n, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(recAt.read, 6);
}

}  // namespace
}  // namespace zendry::sync
