/*
 * Implements object operations on the resource host and the upload policy. Each operation builds a
 * path from entry URIs, which are URL-safe base64 of "bucket:key", and posts it through the held
 * rpc::Client inside retry::Do. Batches send a form of "op" values. Replies are decoded by
 * from_json functions that skip absent or null members and reject integers that do not fit their
 * field. PutPolicy serialises to ordered JSON with an absolute deadline, and Token signs that
 * JSON.
 */
#include "api/rs/rs.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

#include "api/conf/conf.h"
#include "api/retry/retry.h"
#include "base/base64/base64.h"

namespace zendry::rs {
namespace {

using json = nlohmann::json;

// Sets `out` from j[key] when the member is present (absent members keep the
// value they had, as a partial update).
template <typename T>
void Member(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A null member is treated as absent, so the field keeps its previous value.
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T>) {
    // A reply's number that the field cannot hold ("fsize": 1e120) is an
    // error, not a conversion out of range.
    const bool fits =
        it->is_number_unsigned() ? it->template get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max())
        : it->is_number_integer()
            ? it->template get<int64_t>() >= int64_t(std::numeric_limits<T>::min()) &&
                  (it->template get<int64_t>() < 0 ||
                   uint64_t(it->template get<int64_t>()) <= uint64_t(std::numeric_limits<T>::max()))
        : it->is_number_float()
            ? it->template get<double>() >= double(std::numeric_limits<T>::min()) &&
                  it->template get<double>() < double(std::numeric_limits<T>::max())
            : true;  // other kinds: get_to reports them
    // The throw becomes an error through Into's catch.
    if (!fits) throw json::type_error::create(302, std::string(key) + " out of range", &*it);
  }
  it->get_to(out);
}

std::string Entry2(std::string_view bucket, std::string_view key) {
  std::string s(bucket);
  s += ':';
  s += key;
  // Example: bucket "b" and key "k" give "b:k", which encodes to "Yjpr".
  return encodeURI(s);
}

}  // namespace

void from_json(const json& j, Entry& e) {
  // Only objects are accepted; members that are present but have the wrong type make get_to throw.
  if (!j.is_object()) throw json::type_error::create(302, "stat result is not an object", &j);
  Member(j, "hash", e.Hash);
  Member(j, "fsize", e.Fsize);
  Member(j, "putTime", e.PutTime);
  Member(j, "mimeType", e.MimeType);
  Member(j, "customer", e.Customer);
}

void from_json(const json& j, BatchItemRet& r) {
  if (!j.is_object()) throw json::type_error::create(302, "batch item is not an object", &j);
  Member(j, "error", r.Error);
  Member(j, "code", r.Code);
}

void from_json(const json& j, BatchStatItemRet& r) {
  if (!j.is_object()) throw json::type_error::create(302, "batch item is not an object", &j);
  // The data member goes through Entry's from_json only when present and not null; error items
  // often carry no data.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) from_json(*it, r.Data);
  Member(j, "error", r.Error);
  Member(j, "code", r.Code);
}

std::string PutPolicy::Json(uint32_t deadline) const {
  nlohmann::ordered_json j;
  // scope and deadline are always written; ordered_json keeps the members in the order set here.
  j["scope"] = Scope;
  j["deadline"] = deadline;
  // A generic lambda, so it serves both the uint16_t flags and the int64_t limit.
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  num("exclusive", InsertOnly);
  num("detectMime", DetectMime);
  num("fsizeLimit", FsizeLimit);
  text("saveKey", SaveKey);
  text("callbackUrl", CallbackUrl);
  text("callbackBody", CallbackBody);
  text("returnUrl", ReturnUrl);
  text("returnBody", ReturnBody);
  text("persistentOps", PersistentOps);
  text("persistentNotifyUrl", PersistentNotifyUrl);
  text("asyncOps", AsyncOps);
  text("endUser", EndUser);
  // Invalid UTF-8 becomes U+FFFD rather than failing: a token always results.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PutPolicy::Token(const digest::Mac* mac) const {
  // Example: Expires 0 at time 1000000 gives deadline 1003600.
  const uint32_t period = Expires == 0 ? 3600u : Expires;
  const uint32_t deadline = period + static_cast<uint32_t>(time(nullptr));
  return digest::SignWithData(mac, Json(deadline));
}

std::string encodeURI(std::string_view s) { return base64::UrlEncode(s); }

std::string URIStat(std::string_view bucket, std::string_view key) {
  return "/stat/" + Entry2(bucket, key);
}

std::string URIDelete(std::string_view bucket, std::string_view key) {
  return "/delete/" + Entry2(bucket, key);
}

std::string URIMove(std::string_view bucketSrc, std::string_view keySrc,
                    std::string_view bucketDest, std::string_view keyDest) {
  return "/move/" + Entry2(bucketSrc, keySrc) + "/" + Entry2(bucketDest, keyDest);
}

std::string URICopy(std::string_view bucketSrc, std::string_view keySrc,
                    std::string_view bucketDest, std::string_view keyDest) {
  return "/copy/" + Entry2(bucketSrc, keySrc) + "/" + Entry2(bucketDest, keyDest);
}

StatResult Client::Stat(rpc::Logger* l, std::string_view bucket, std::string_view key) const {
  StatResult r;
  const std::string url = conf::RS_HOST() + URIStat(bucket, key);
  // The URL is built once, outside the retries.
  r.err = retry::Do("rs.Stat", [&] {
    // Resetting the entry on each try keeps members decoded by a failed try out of the next one.
    r.entry = Entry{};
    return Conn.Call(l, rpc::Into(&r.entry), url);
  });
  return r;
}

::zendry::Error Client::Delete(rpc::Logger* l, std::string_view bucket, std::string_view key) const {
  const std::string url = conf::RS_HOST() + URIDelete(bucket, key);
  // A null Ret means the reply body is not decoded; only the status decides.
  return retry::Do("rs.Delete", [&] { return Conn.Call(l, nullptr, url); });
}

::zendry::Error Client::Move(rpc::Logger* l, std::string_view bucketSrc, std::string_view keySrc,
                             std::string_view bucketDest, std::string_view keyDest) const {
  const std::string url = conf::RS_HOST() + URIMove(bucketSrc, keySrc, bucketDest, keyDest);
  return retry::Do("rs.Move", [&] { return Conn.Call(l, nullptr, url); });
}

::zendry::Error Client::Copy(rpc::Logger* l, std::string_view bucketSrc, std::string_view keySrc,
                             std::string_view bucketDest, std::string_view keyDest) const {
  const std::string url = conf::RS_HOST() + URICopy(bucketSrc, keySrc, bucketDest, keyDest);
  return retry::Do("rs.Copy", [&] { return Conn.Call(l, nullptr, url); });
}

::zendry::Error Client::Batch(rpc::Logger* l, const rpc::Ret& ret,
                              const std::vector<std::string>& ops) const {
  const std::string url = conf::RS_HOST() + "/batch";
  // One "op" key holding every operation, so the form encodes one "op=" pair per operation, in
  // list order.
  const rpc::Values form{{"op", ops}};
  // The same form and ret are reused on every try.
  return retry::Do("rs.Batch", [&] { return Conn.CallWithForm(l, ret, url, form); });
}

BatchStatResult Client::BatchStat(rpc::Logger* l, const std::vector<EntryPath>& entries) const {
  std::vector<std::string> ops;
  // Items come back in the order of entries, one per operation.
  for (const auto& e : entries) ops.push_back(URIStat(e.Bucket, e.Key));
  BatchStatResult r;
  r.err = Batch(l, rpc::Into(&r.items), ops);
  return r;
}

BatchResult Client::BatchDelete(rpc::Logger* l, const std::vector<EntryPath>& entries) const {
  std::vector<std::string> ops;
  for (const auto& e : entries) ops.push_back(URIDelete(e.Bucket, e.Key));
  BatchResult r;
  r.err = Batch(l, rpc::Into(&r.items), ops);
  return r;
}

BatchResult Client::BatchMove(rpc::Logger* l, const std::vector<EntryPathPair>& pairs) const {
  std::vector<std::string> ops;
  for (const auto& p : pairs) ops.push_back(URIMove(p.Src.Bucket, p.Src.Key, p.Dest.Bucket, p.Dest.Key));
  BatchResult r;
  r.err = Batch(l, rpc::Into(&r.items), ops);
  return r;
}

BatchResult Client::BatchCopy(rpc::Logger* l, const std::vector<EntryPathPair>& pairs) const {
  std::vector<std::string> ops;
  for (const auto& p : pairs) ops.push_back(URICopy(p.Src.Bucket, p.Src.Key, p.Dest.Bucket, p.Dest.Key));
  BatchResult r;
  r.err = Batch(l, rpc::Into(&r.items), ops);
  return r;
}

// Signing happens in the transport; the client sends the default User-Agent.
Client New(const digest::Mac* mac) { return Client(rpc::Client(digest::NewTransport(mac, nullptr))); }

}  // namespace zendry::rs
