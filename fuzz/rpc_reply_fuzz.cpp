// The RPC reply reader: a reply of any status, headers and body handed to
// callRet with each of the result records the cloud client decodes (stat
// entry, batch items, block progress). What must hold:
// - success exactly for a 200 whose wanted body decoded, and no exception
//   ever leaves the reader;
// - any other reply is an ErrorInfo carrying the status, the first X-Reqid
//   and every X-Log, with an error text taken only from a JSON error body
//   (status 300 or more, content type application/json);
// - the error's detail is valid JSON whatever bytes the reply held;
// - the body is closed on every way out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/resumable/io/io.h"
#include "api/rpc/rpc.h"
#include "api/rs/rs.h"
#include "fuzz_util.h"

using namespace zendry;

namespace {

class Body final : public io::ReadCloser {
 public:
  Body(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  io::ReadResult Read(char* buf, size_t len) override {
    FUZZ_CHECK(!*closed_);
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    const size_t n = std::min({len, data_.size() - pos_, size_t{1000}});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool* closed_;
};

rpc::Ret PickRet(int which, rs::Entry* entry, std::vector<rs::BatchItemRet>* items,
                 std::vector<rs::BatchStatItemRet>* stats, api::resumable::io::BlkputRet* blk) {
  switch (which) {
    case 0: return rpc::Into(entry);
    case 1: return rpc::Into(items);
    case 2: return rpc::Into(stats);
    case 3: return rpc::Into(blk);
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  http::Response resp;
  resp.statusCode = fdp.ConsumeIntegralInRange<int>(0, 999);
  const bool jsonType = fdp.ConsumeBool();
  if (jsonType) resp.header.Add("Content-Type", "application/json");
  const std::string reqid = fdp.ConsumeRandomLengthString(64);
  if (!reqid.empty()) resp.header.Add("X-Reqid", reqid);
  std::vector<std::string> logs;
  for (int n = fdp.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    logs.push_back(fdp.ConsumeRandomLengthString(64));
    resp.header.Add("X-Log", logs.back());
  }
  const int which = fdp.ConsumeIntegralInRange<int>(0, 4);
  const int lengthKind = fdp.ConsumeIntegralInRange<int>(0, 2);
  std::string body = fdp.ConsumeRemainingBytesAsString();
  resp.contentLength = lengthKind == 0 ? -1 : lengthKind == 1 ? 0 : static_cast<int64_t>(body.size());
  bool closed = false;
  resp.body = std::make_unique<Body>(body, &closed);

  rs::Entry entry;
  std::vector<rs::BatchItemRet> items;
  std::vector<rs::BatchStatItemRet> stats;
  api::resumable::io::BlkputRet blk;
  const rpc::Ret ret = PickRet(which, &entry, &items, &stats, &blk);
  const Error err = rpc::callRet(nullptr, ret, resp);
  FUZZ_CHECK(closed);

  if (resp.statusCode == 200 && (!ret || resp.contentLength == 0)) FUZZ_CHECK(!err);
  const rpc::ErrorInfo* info = rpc::AsErrorInfo(err);
  if (resp.statusCode != 200 && resp.statusCode / 100 != 2) FUZZ_CHECK(info != nullptr);
  if (!info) return 0;
  FUZZ_CHECK(info->Code == resp.statusCode);
  FUZZ_CHECK(info->Reqid == reqid);
  FUZZ_CHECK(info->Details == logs);
  if (!info->Err.empty()) FUZZ_CHECK(resp.statusCode >= 300 && jsonType && resp.contentLength != 0);
  const auto detail = nlohmann::json::parse(info->ErrorDetail(), nullptr, false);
  FUZZ_CHECK(detail.is_object() && detail["code"] == resp.statusCode);
  return 0;
}
