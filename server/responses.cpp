/*
 * Builds the complete responses the server writes itself. page() formats a short plain-text body
 * and hands it to make_response, which adds the status line and fixed headers.
 */
#include "server/responses.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

namespace gorv::server {

std::string make_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers, bool head_only) {
  // obsolete_reason gives Beast's standard reason phrase for the code, e.g. "Not Found" for 404.
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n{}\r\n",
      status, std::string_view(reason.data(), reason.size()), content_type, body.size(), extra_headers);
  if (!head_only) out.append(body);
  return out;
}

std::string page(int status, std::string_view sentence, std::string_view extra_headers) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  const std::string body =
      fmt::format("{} {}\n\n{}\n", status, std::string_view(reason.data(), reason.size()), sentence);
  return make_response(status, "text/plain; charset=utf-8", body, extra_headers);
}

}  // namespace gorv::server
