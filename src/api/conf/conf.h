// Endpoints and defaults of the cloud client, process-wide: the base URLs of
// the upload host (UP_HOST) and of the resource-management host (RS_HOST),
// read by the operations at the time of each request, and the default key
// pair used only when an operation is given none (empty unless configured).
//
// The setters are meant for start-up (the service sets the hosts from the
// "up_host" and "rs_host" keys of its configuration); every function is
// nevertheless safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zendry::conf {

// Built-in endpoints.
inline constexpr std::string_view kDefaultUpHost = "https://up.vorna.example";
inline constexpr std::string_view kDefaultRsHost = "https://rs.vorna.example";

// Scheme and host (and port), no trailing "/".
std::string UP_HOST();
std::string RS_HOST();
// The default key pair; "" unless set.
std::string ACCESS_KEY();
std::string SECRET_KEY();

// Sets a host; trailing "/" characters are dropped, and "" restores the
// built-in default.
void SetUpHost(std::string_view host);
void SetRsHost(std::string_view host);
void SetDefaultKeys(std::string_view accessKey, std::string_view secretKey);

}  // namespace zendry::conf
