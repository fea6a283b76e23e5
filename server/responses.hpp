// The responses the server writes itself. Every one closes the connection.
#pragma once

#include <string>
#include <string_view>

namespace gorv::server {

// A complete HTTP/1.1 response: status line, Content-Type, Content-Length, Connection: close,
// any extra header lines (each ending in CRLF), and the body unless head_only.
std::string make_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {}, bool head_only = false);

// A short text page: the status text as title and one sentence.
std::string page(int status, std::string_view sentence, std::string_view extra_headers = {});

}  // namespace gorv::server
