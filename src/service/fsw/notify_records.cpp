/*
 * Walks the buffer one record at a time, reading each record's three head fields with le32. Its
 * name goes through Utf16leToUtf8, which emits code points through appendUtf8, and backslashes
 * become slashes before the event goes to the callback. The offset moves on by each record's own
 * next field, and both bounds checks run before any byte of a record is read. Nothing is kept
 * between calls.
 */
#include "service/fsw/notify_records.h"

#include <cstdint>

namespace zendry::fsw {
namespace {

// Three 4-byte fields come before the name, and every bounds check leaves room for them.
constexpr size_t kHead = 12;

uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf16leToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Integer division drops an odd last byte, so no unit ever reads past the view.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  constexpr uint32_t kReplacement = 0xFFFD;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    // The i + 1 check keeps a high half in the last unit from pairing with bytes beyond the view.
    // Such a half falls through to U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

size_t DecodeNotifications(const char* buf, size_t n, const EventFunc& onEvent) {
  size_t at = 0;
  size_t delivered = 0;
  for (;;) {
    // The n < kHead test comes first so that n - kHead cannot wrap. at can pass n after a large
    // next, which this check also catches.
    if (n < kHead || at > n - kHead) break;
    const uint32_t next = le32(buf + at);
    const uint32_t action = le32(buf + at + 4);
    const size_t nameLen = le32(buf + at + 8);
    // Compared against the bytes left after the head, so no sum is formed that could overflow.
    if (nameLen > n - at - kHead) break;
    std::string name = Utf16leToUtf8(std::string_view(buf + at + kHead, nameLen));
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    onEvent(Event{static_cast<int32_t>(action), std::move(name)});
    ++delivered;
    if (next == 0) break;
    at += next;
  }
  return delivered;
}

}  // namespace zendry::fsw
