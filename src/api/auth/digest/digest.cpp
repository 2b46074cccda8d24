/*
 * Signs requests for the cloud service: a Mac turns data, a text, or a request's path, query and
 * possibly form body into an access-key-prefixed URL-safe base64 HMAC-SHA1. Transport puts that
 * token into each request's Authorization header before handing the request to the next transport.
 * With no Mac given, NewTransport copies the conf default pair when it is built, while
 * SignWithData reads that pair anew at each call.
 */
#include "api/auth/digest/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "api/conf/conf.h"
#include "api/seekable/seekable.h"
#include "base/base64/base64.h"

namespace zendry::digest {
namespace {

std::string HmacSha1(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest size, which is 20 bytes for SHA-1, so only those bytes of out are
  // returned.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

Mac DefaultMac() { return Mac{conf::ACCESS_KEY(), conf::SECRET_KEY()}; }

// Used when signing fails, so a request that is not sent leaves no open body behind.
void CloseBody(http::Request& req) {
  if (req.body) {
    (void)req.body->Close();
    req.body.reset();
  }
}

}  // namespace

std::string Mac::Sign(std::string_view data) const {
  std::string sign = base64::UrlEncode(HmacSha1(SecretKey, data));
  // Twenty digest bytes encode to 28 characters ending in one '=' pad, so keeping 27 drops exactly
  // the pad.
  return AccessKey + ":" + sign.substr(0, 27);
}

std::string Mac::SignWithData(std::string_view data) const {
  const std::string encoded = base64::UrlEncode(data);
  // The HMAC is over the encoded text, so a verifier can check the third field byte for byte as it
  // was received.
  const std::string sign = base64::UrlEncode(HmacSha1(SecretKey, encoded));
  return AccessKey + ":" + sign + ":" + encoded;
}

Mac::SignResult Mac::SignRequest(http::Request& req, bool incbody) const {
  // parsed.path has its escapes decoded, while the query is appended raw; the line feed is added
  // even when nothing follows it.
  std::string text = req.parsed.path;
  if (!req.parsed.rawQuery.empty()) {
    text += '?';
    text += req.parsed.rawQuery;
  }
  text += '\n';
  if (incbody) {
    // seekable::New swaps in an in-memory copy of the body, so it is read here and still sent in
    // full; its error, such as no body, aborts signing.
    auto s = seekable::New(req);
    if (s.err) return {{}, s.err};
    text += s.body->Bytes();
  }
  return {AccessKey + ":" + base64::UrlEncode(HmacSha1(SecretKey, text)), {}};
}

std::string SignWithData(const Mac* mac, std::string_view data) {
  if (mac) return mac->SignWithData(data);
  return DefaultMac().SignWithData(data);
}

// Only an exact match counts, so a value like "...; charset=utf-8" leaves the body out of the
// signature.
bool incBody(const http::Request& req) {
  return req.body != nullptr && req.header.Has("Content-Type") &&
         req.header.Get("Content-Type") == "application/x-www-form-urlencoded";
}

http::RoundTripResult Transport::RoundTrip(http::Request& req) {
  auto s = mac_.SignRequest(req, incBody(req));
  if (s.err) {
    CloseBody(req);
    return {nullptr, s.err};
  }
  req.header.Set("Authorization", "Pexo " + s.token);
  return transport_->RoundTrip(req);
}

std::shared_ptr<Transport> NewTransport(const Mac* mac, std::shared_ptr<http::Transport> next) {
  if (!next) next = http::DefaultTransport();
  return std::make_shared<Transport>(mac ? *mac : DefaultMac(), std::move(next));
}

}  // namespace zendry::digest
