// vornad's parsing of what a request carries: upload tokens, management
// signatures, escaped paths, base64 texts, decimal numbers and block
// contexts. The first byte picks the part; the rest is its input. What must
// hold:
// - no token or signature is accepted unless it was made with the secret:
//   raw input is always refused, a token the target signs itself over a
//   fuzzed policy is accepted only with a bucket, a deadline not passed and
//   a scope that admits exactly its own bucket;
// - a signature made over SignedText is accepted for that request and
//   refused once the signed form body changes;
// - unescaping and base64 decoding invert their encodings;
// - a number accepted is within its maximum and prints back to itself;
// - a block context that does not decode to one the server issued is
//   answered 701 or 400, never accepted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base64/base64.h"
#include "fuzz_util.h"
#include "vornad/auth.h"
#include "vornad/blocks.h"
#include "vornad/util.h"

using namespace zendry;
using namespace zendry::vornad;

namespace {

constexpr char kAccess[] = "AK";
constexpr char kSecret[] = "the-secret";
constexpr int64_t kNow = 1781524800;
constexpr char kFormType[] = "application/x-www-form-urlencoded";

const Keyring& Keys() {
  static const Keyring keys = [] {
    Keyring k;
    FUZZ_CHECK(k.Add(kAccess, kSecret));
    return k;
  }();
  return keys;
}

std::string Sign(std::string_view data) { return base64::UrlEncode(HmacSha1(kSecret, data)); }

void CheckToken(FuzzedDataProvider& fdp) {
  UpPolicy p;
  const std::string raw = fdp.ConsumeRandomLengthString(512);
  FUZZ_CHECK(!CheckUpToken(Keys(), raw, kNow, &p).ok());

  const std::string encoded = base64::UrlEncode(fdp.ConsumeRemainingBytesAsString());
  const std::string token = std::string(kAccess) + ":" + Sign(encoded) + ":" + encoded;
  if (!CheckUpToken(Keys(), token, kNow, &p).ok()) return;
  FUZZ_CHECK(p.access_key == kAccess);
  FUZZ_CHECK(!p.bucket.empty() && p.bucket.find(':') == std::string::npos);
  FUZZ_CHECK(p.deadline >= static_cast<uint64_t>(kNow));
  FUZZ_CHECK(p.fsize_limit >= 0);
  const std::string key = p.has_key ? p.key : "any/key";
  FUZZ_CHECK(CheckScope(p, p.bucket, key).ok());
  FUZZ_CHECK(!CheckScope(p, p.bucket + "x", key).ok());
  if (p.has_key) FUZZ_CHECK(!CheckScope(p, p.bucket, p.key + "x").ok());
  // The same token with a different signature is refused.
  FUZZ_CHECK(!CheckUpToken(Keys(), std::string(kAccess) + ":" + Sign(encoded + "x") + ":" + encoded, kNow, &p).ok());
}

void CheckSignature(FuzzedDataProvider& fdp) {
  const std::string target = fdp.ConsumeRandomLengthString(256);
  const bool form = fdp.ConsumeBool();
  const std::string auth = fdp.ConsumeRandomLengthString(128);
  const std::string body = fdp.ConsumeRemainingBytesAsString();
  const std::string_view type = form ? kFormType : "application/json";
  FUZZ_CHECK(!CheckRequestSign(Keys(), auth, target, type, body).ok());

  std::string text;
  if (!SignedText(target, type, body, &text)) {
    FUZZ_CHECK(!CheckRequestSign(Keys(), std::string("Pexo ") + kAccess + ":x", target, type, body).ok());
    return;
  }
  const std::string good = std::string("Pexo ") + kAccess + ":" + Sign(text);
  FUZZ_CHECK(CheckRequestSign(Keys(), good, target, type, body).ok());
  if (form) FUZZ_CHECK(!CheckRequestSign(Keys(), good, target, type, body + "&x=1").ok());
}

void CheckTexts(std::string_view in) {
  std::string out;
  if (UnescapePath(in, &out)) {
    FUZZ_CHECK(out.size() <= in.size());
    std::string escaped, back;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : out) escaped += std::string{'%', kHex[c >> 4], kHex[c & 15]};
    FUZZ_CHECK(UnescapePath(escaped, &back) && back == out);
  }
  std::string bytes, again;
  if (DecodeBase64Loose(in, &bytes)) {
    FUZZ_CHECK(DecodeBase64Loose(base64::UrlEncode(bytes), &again) && again == bytes);
  }
  uint64_t v = 0, w = 0;
  for (uint64_t max : {uint64_t{4194304}, ~uint64_t{0}}) {
    if (ParseDecimal(in, max, &v)) {
      FUZZ_CHECK(v <= max);
      FUZZ_CHECK(ParseDecimal(std::to_string(v), max, &w) && w == v);
    }
  }
}

void CheckBlockCtx(FuzzedDataProvider& fdp) {
  static Blocks* blocks = [] {
    FUZZ_CHECK(!env::Env::Default()->MkdirAll(fuzz::ScratchDir() + "/blocks", 0700));
    return new Blocks(fuzz::ScratchDir() + "/blocks");
  }();
  const auto chunk = [](std::string data) -> BodyReader {
    return [data](const std::function<bool(const char*, size_t)>& sink) { return sink(data.data(), data.size()); };
  };
  BlkputReply made;
  FUZZ_CHECK(blocks->Mkblk(8, chunk("abcd"), &made).ok());
  const std::string ctx = fdp.ConsumeRandomLengthString(256);
  const uint64_t offset = fdp.ConsumeIntegral<uint64_t>();
  BlkputReply rep;
  const Verdict v = blocks->Bput(ctx, offset, chunk(fdp.ConsumeRandomLengthString(8)), false, &rep);
  std::string given, issued;
  const bool same = DecodeBase64Loose(ctx, &given) && DecodeBase64Loose(made.ctx, &issued) && given == issued;
  if (!same) FUZZ_CHECK(v.code == kStatusInvalidCtx || v.code == 400);
  blocks->Release({made.ctx, rep.ctx});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider fdp(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: CheckToken(fdp); break;
    case 1: CheckSignature(fdp); break;
    case 2: CheckTexts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)); break;
    case 3: CheckBlockCtx(fdp); break;
  }
  return 0;
}
