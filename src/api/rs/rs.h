// Object operations of the resource-management host (stat, delete, move,
// copy and batches of them) and the upload policy whose signed form, the
// upload token, authorises an upload.
//
// Every request is a signed POST to conf::RS_HOST() + the operation's path;
// objects travel in the path as entry URIs (URL-safe base64 of
// "bucket:key"). Errors are those of module rpc, unchanged: a transport
// error, or an rpc::ErrorInfo whose Code is the reply's status (the service
// says 612 for "no such object" and 614 for "object exists").
// Every operation is sent again on a transient failure under the policy of
// module retry (a reset, a time-out, 5xx, 429), never on a final one; the
// error returned is that of the last try.
//
// A Client holds nothing but its HTTP client and may be shared by threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/digest/digest.h"
#include "api/rpc/rpc.h"
#include "base/errors/error.h"

namespace zendry::rs {

// The stat result of an object.
struct Entry {
  std::string Hash;      // "hash"
  int64_t Fsize = 0;     // "fsize"
  int64_t PutTime = 0;   // "putTime"
  std::string MimeType;  // "mimeType"
  std::string Customer;  // "customer"
};
void from_json(const nlohmann::json& j, Entry& e);

struct EntryPath {
  std::string Bucket;
  std::string Key;
};

struct EntryPathPair {
  EntryPath Src;
  EntryPath Dest;
};

// One result of a batch.
struct BatchItemRet {
  std::string Error;  // "error"
  int Code = 0;       // "code"
};
void from_json(const nlohmann::json& j, BatchItemRet& r);

// One result of a batch stat.
struct BatchStatItemRet {
  Entry Data;         // "data"
  std::string Error;  // "error"
  int Code = 0;       // "code"
};
void from_json(const nlohmann::json& j, BatchStatItemRet& r);

// The upload policy. Expires is a validity period in seconds here (0: 3600);
// the token carries the absolute deadline instead.
struct PutPolicy {
  std::string Scope;  // "bucket:key" the upload may write
  uint32_t Expires = 0;
  uint16_t InsertOnly = 0;
  uint16_t DetectMime = 0;
  int64_t FsizeLimit = 0;
  std::string SaveKey;
  std::string CallbackUrl;
  std::string CallbackBody;
  std::string ReturnUrl;
  std::string ReturnBody;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string AsyncOps;
  std::string EndUser;

  // The policy as compact JSON with "deadline" = `deadline`: members in field
  // order, those marked optional left out when 0 or "".
  std::string Json(uint32_t deadline) const;
  // The upload token: SignWithData(mac, Json(now + Expires)); a null mac uses
  // the default key pair. The policy itself is not changed. Never fails.
  std::string Token(const digest::Mac* mac) const;
};

std::string encodeURI(std::string_view s);
std::string URIStat(std::string_view bucket, std::string_view key);
std::string URIDelete(std::string_view bucket, std::string_view key);
std::string URIMove(std::string_view bucketSrc, std::string_view keySrc,
                    std::string_view bucketDest, std::string_view keyDest);
std::string URICopy(std::string_view bucketSrc, std::string_view keySrc,
                    std::string_view bucketDest, std::string_view keyDest);

struct StatResult {
  Entry entry;
  ::zendry::Error err;
};
struct BatchResult {
  std::vector<BatchItemRet> items;
  ::zendry::Error err;
};
struct BatchStatResult {
  std::vector<BatchStatItemRet> items;
  ::zendry::Error err;
};

class Client {
 public:
  explicit Client(rpc::Client conn) : Conn(std::move(conn)) {}

  StatResult Stat(rpc::Logger* l, std::string_view bucket, std::string_view key) const;
  ::zendry::Error Delete(rpc::Logger* l, std::string_view bucket, std::string_view key) const;
  ::zendry::Error Move(rpc::Logger* l, std::string_view bucketSrc, std::string_view keySrc,
                       std::string_view bucketDest, std::string_view keyDest) const;
  ::zendry::Error Copy(rpc::Logger* l, std::string_view bucketSrc, std::string_view keySrc,
                       std::string_view bucketDest, std::string_view keyDest) const;
  // Posts the operations as the form field "op" (one value each, in order) to
  // "/batch" and decodes the reply's array into ret. A 2xx other than 200
  // still fills ret before its error is returned. An empty list fails with
  // seekable::ErrNoBody and sends nothing.
  ::zendry::Error Batch(rpc::Logger* l, const rpc::Ret& ret, const std::vector<std::string>& ops) const;
  BatchStatResult BatchStat(rpc::Logger* l, const std::vector<EntryPath>& entries) const;
  BatchResult BatchDelete(rpc::Logger* l, const std::vector<EntryPath>& entries) const;
  BatchResult BatchMove(rpc::Logger* l, const std::vector<EntryPathPair>& pairs) const;
  BatchResult BatchCopy(rpc::Logger* l, const std::vector<EntryPathPair>& pairs) const;

  rpc::Client Conn;
};

// A client whose requests are signed with a copy of *mac (null: the default
// key pair) over the platform's default transport.
Client New(const digest::Mac* mac);

}  // namespace zendry::rs
