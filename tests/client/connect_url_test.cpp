#include "client/connect_url.hpp"

#include <gtest/gtest.h>

namespace gorv::client {
namespace {

TEST(ConnectURL, MapsServerAddressesToTheConnectEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:8443", "wss://localhost:8443/_connect"},
      {"tunnel.example.test", "wss://tunnel.example.test/_connect"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/_connect"},
      {"https://10.0.0.5/_connect", "wss://10.0.0.5/_connect"},
      {"wss://10.0.0.5/_connect", "wss://10.0.0.5/_connect"},
      {"ws://10.0.0.5", "ws://10.0.0.5/_connect"},
      {"https://10.0.0.5/", "wss://10.0.0.5/_connect"},
      {"https://10.0.0.5//", "wss://10.0.0.5//_connect"},
      {"https://10.0.0.5/edge", "wss://10.0.0.5/edge/_connect"},
      {"https://10.0.0.5/?region=eu", "wss://10.0.0.5/_connect?region=eu"},
      {"HTTPS://10.0.0.5", "wss://10.0.0.5/_connect"},
      {"https://user:pw@[::1]:9000/base/#frag", "wss://user:pw@[::1]:9000/base/_connect#frag"},
  };
  for (const auto& [in, want] : cases) {
    auto [url, err] = ConnectURL(in);
    ASSERT_FALSE(err) << in << ": " << err.message();
    EXPECT_EQ(url, want) << in;
  }
}

TEST(ConnectURL, RejectsWhatIsNotAServerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://10.0.0.5", "invalid server \"ftp://10.0.0.5\": unsupported scheme \"ftp\""},
      {"https://", "invalid server \"https://\": missing host"},
      {"ws://:8080/x", "invalid server \"ws://:8080/x\": missing host"},
      {"exa mple.test", "invalid server \"https://exa mple.test\": parse \"https://exa mple.test\": invalid character \" \" in host name"},
      {"localhost:http", "invalid server \"https://localhost:http\": parse \"https://localhost:http\": invalid port \":http\" after host"},
      // A password never reaches the message.
      {"ftp://u:secret@h", "invalid server \"ftp://u:xxxxx@h\": unsupported scheme \"ftp\""},
      {"u:secret@exa mple.test", "invalid server \"https://u:xxxxx@exa mple.test\": parse \"https://u:xxxxx@exa mple.test\": invalid character \" \" in host name"},
  };
  for (const auto& [in, want] : cases) {
    auto [url, err] = ConnectURL(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(url.empty());
  }
}

}  // namespace
}  // namespace gorv::client
