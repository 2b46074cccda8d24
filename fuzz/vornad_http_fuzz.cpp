// vornad as a client meets it: requests over loopback HTTP to a server in
// this process, built from the input with valid credentials (an upload
// token scoped to one key, management requests signed over what is sent)
// so that the parsing behind authorisation is reached: multipart form
// uploads, block paths (/mkblk/<size>, /bput/<ctx>/<offset>,
// /mkfile/<size>/<name>/<base64>...), entry URIs of stat, delete, move, copy
// and batch. What must hold for every reply:
// - it carries a request id, and a JSON body is a JSON object, with an
//   "error" text whenever the status is not a success;
// - no reply ever holds the account's secret key.
// The server's data folder is started afresh every few thousand inputs so
// that objects and blocks do not pile up.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/base64/base64.h"
#include "fuzz_util.h"
#include "vornad/auth.h"
#include "vornad/server.h"
#include "vornad/store.h"
#include "vornad/util.h"

using namespace zendry;
using namespace zendry::vornad;

namespace {

constexpr char kAccess[] = "AK";
constexpr char kSecret[] = "vornad-fuzz-secret-0123";
constexpr int kRestartEvery = 2000;

std::string Sign(std::string_view data) { return base64::UrlEncode(HmacSha1(kSecret, data)); }

// An upload token for bucket "b", key "k", valid for a day.
std::string UpToken() {
  const std::string policy = R"({"scope":"b:k","deadline":)" +
                             std::to_string(NowSeconds() + 86400) + "}";
  const std::string encoded = base64::UrlEncode(policy);
  return std::string(kAccess) + ":" + Sign(encoded) + ":" + encoded;
}

class Instance {
 public:
  Instance() {
    dir_ = fuzz::ScratchDir() + "/vornad-" + std::to_string(++generation_);
    FUZZ_CHECK(keys_.Add(kAccess, kSecret));
    FUZZ_CHECK(!Store::Open(dir_, true, &store_));
    ServerOptions opts;
    opts.quiet = true;
    server_ = std::make_unique<Server>(keys_, *store_, opts);
    FUZZ_CHECK(!server_->Bind(&port_));
    thread_ = std::thread([this] { (void)server_->Run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_url_encode(false);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);  // else each request waits on a delayed ACK
    client_->set_read_timeout(20);
  }
  ~Instance() {
    client_.reset();
    server_->Stop();
    thread_.join();
    server_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  httplib::Client& client() { return *client_; }

 private:
  static inline int generation_ = 0;
  std::string dir_;
  Keyring keys_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// `sent` is what the request itself carried: a reply may echo that (an
// object or a name the client sent), but never add the secret key.
void CheckReply(const httplib::Response& res, bool sentSecret) {
  FUZZ_CHECK(res.status >= 100 && res.status <= 999);
  FUZZ_CHECK(!res.get_header_value("X-Reqid").empty());
  FUZZ_CHECK(sentSecret || res.body.find(kSecret) == std::string::npos);
  if (res.get_header_value("Content-Type") != "application/json" || res.body.empty()) return;
  const auto j = nlohmann::json::parse(res.body, nullptr, false);
  FUZZ_CHECK(j.is_object() || (j.is_array() && res.status / 100 == 2));
  if (res.status / 100 != 2) FUZZ_CHECK(j.contains("error") && j["error"].is_string());
}

void Send(httplib::Client& cli, FuzzedDataProvider& fdp) {
  static constexpr const char* kManage[] = {"stat", "delete", "move", "copy", "batch"};
  static constexpr const char* kTypes[] = {"application/octet-stream",
                                           "application/x-www-form-urlencoded",
                                           "application/json", "text/plain"};
  const int kind = fdp.ConsumeIntegralInRange(0, 5);
  const std::string suffix = fdp.ConsumeRandomLengthString(200);
  std::string path, type = kTypes[fdp.ConsumeIntegralInRange(0, 3)];
  httplib::Headers headers;
  switch (kind) {
    case 0:
      path = "/" + suffix;
      type = "multipart/form-data; boundary=" + fdp.ConsumeRandomLengthString(70);
      break;
    case 1: path = "/mkblk/" + suffix; break;
    case 2: path = "/bput/" + suffix; break;
    case 3: path = "/mkfile/" + suffix; break;
    case 4: path = std::string("/") + kManage[fdp.ConsumeIntegralInRange(0, 4)] + "/" + suffix; break;
    default: path = suffix; break;
  }
  if (kind >= 1 && kind <= 3) headers.emplace("Authorization", "UpToken " + UpToken());
  // Form uploads carry the token in the body, which the input writes
  // with this marker in place of it.
  std::string body = fdp.ConsumeRemainingBytesAsString();
  if (kind == 0) {
    for (size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, UpToken());
  }
  if (kind >= 4) {
    std::string text;
    if (SignedText(path, type, body, &text)) {
      headers.emplace("Authorization", std::string("Pexo ") + kAccess + ":" + Sign(text));
    }
  }
  const bool sentSecret = path.find(kSecret) != std::string::npos ||
                          body.find(kSecret) != std::string::npos ||
                          type.find(kSecret) != std::string::npos;
  if (httplib::Result res = cli.Post(path.c_str(), headers, body, type.c_str())) {
    CheckReply(*res, sentSecret);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Instance> instance;
  static int served = 0;
  if (!instance || ++served % kRestartEvery == 0) {
    instance.reset();
    instance = std::make_unique<Instance>();
  }
  FuzzedDataProvider fdp(data, size);
  Send(instance->client(), fdp);
  return 0;
}
