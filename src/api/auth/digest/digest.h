// Signing for the cloud service. A request to the resource-management host
// carries "Authorization: Pexo <access key>:<signature>", the signature being
// the URL-safe base64 HMAC-SHA1, under the secret key, of the URL path (its
// escapes decoded), "?" and the raw query when there is one, a line feed, and
// for a form body (content type exactly "application/x-www-form-urlencoded")
// the body's bytes. Uploads carry instead a token that signs a JSON policy
// (SignWithData). Nothing else of a request is signed.
//
// The secret key never leaves a Mac except into the HMAC: no text produced
// here (tokens, errors) contains it. A Mac and a Transport are read-only once
// built and may serve any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/errors/error.h"

namespace zendry::digest {

// The account's key pair.
struct Mac {
  std::string AccessKey;  // public key id, sent in clear
  std::string SecretKey;  // HMAC key: never sent, never logged

  // AccessKey ":" first 27 characters of the URL-safe base64 HMAC of data.
  std::string Sign(std::string_view data) const;
  // AccessKey ":" base64url(HMAC(base64url(data))) ":" base64url(data), with
  // "=" padding; the HMAC is over the encoded text.
  std::string SignWithData(std::string_view data) const;

  struct SignResult {
    std::string token;
    Error err;
  };
  // AccessKey ":" base64url(HMAC(path [ "?" rawQuery ] "\n" [body])). With
  // `incbody` the body is made re-readable (seekable::New) and included; its
  // read error (or "no body") fails the signing. Cannot fail otherwise.
  SignResult SignRequest(http::Request& req, bool incbody) const;
};

// mac->SignWithData(data), or with the default key pair of module conf when
// mac is null.
std::string SignWithData(const Mac* mac, std::string_view data);

// Whether the body takes part in the signature: the request has a body and
// its first "Content-Type" is exactly "application/x-www-form-urlencoded".
bool incBody(const http::Request& req);

// The signing transport: signs each request and passes it on.
class Transport final : public http::Transport {
 public:
  Transport(Mac mac, std::shared_ptr<http::Transport> next)
      : mac_(std::move(mac)), transport_(std::move(next)) {}
  // Sets "Authorization" to "Pexo " + token; a signing failure is returned
  // and the request is not sent.
  http::RoundTripResult RoundTrip(http::Request& req) override;

 private:
  const Mac mac_;
  const std::shared_ptr<http::Transport> transport_;
};

// A signing transport over `next` (null: the platform's default transport)
// with a copy of *mac (null: the default key pair of module conf).
std::shared_ptr<Transport> NewTransport(const Mac* mac, std::shared_ptr<http::Transport> next);

}  // namespace zendry::digest
