/*
 * Exercises Registry::decide, which judges a register message against a token status, an owner and
 * a Policy. It returns a Decision carrying a code, a message, the chosen subdomain and any tunnel
 * it would replace. The tests register and drop tunnels themselves with add and remove, and read
 * the result back with find and count_of. Each test starts from the fixture: at most two tunnels
 * per owner, a minimum client version of v0.2.0, and one live tunnel "alice-app" owned by "alice".
 */
#include "server/registry.hpp"

#include "server/names.hpp"

#include <gtest/gtest.h>

namespace gorv::server {
namespace {

using Status = TokenStore::Status;

// The defaults describe a request that should pass: no subdomain (the server picks one), a client
// version equal to the policy minimum, and protocol 1.
protocol::Message reg(std::string subdomain = "", std::string version = "v0.2.0", std::int64_t proto = 1) {
  protocol::Message m;
  m.Type = "register";
  m.ProtocolVersion = proto;
  m.Subdomain = std::move(subdomain);
  m.ClientVersion = std::move(version);
  return m;
}

// Only subdomain and owner are set, which is all decide, find, count_of and remove are exercised
// with here.
TunnelPtr tunnel(const std::string& sub, const std::string& owner) {
  auto t = std::make_shared<Tunnel>();
  t->subdomain = sub;
  t->owner = owner;
  return t;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy.max_tunnels = 2;
    policy.min_client_version = "v0.2.0";
    r.add(tunnel("alice-app", "alice"));
  }
  Registry r;
  Policy policy;
};

// Every refusal must carry both its specific code and a non-empty message. The cases cover a
// disabled token, protocol 0 or 2 (only 1 passes), v0.1.9 below v0.2.0, malformed names, another
// owner's name and a non-register message.
TEST_F(RegistryTest, Refusals) {
  struct Case {
    const char* what;
    protocol::Message msg;
    Status status;
    std::string owner;
    std::string_view code;
  };
  protocol::Message ack;
  ack.Type = "ack";
  const Case cases[] = {
      {"disabled token", reg(), Status::kDisabled, "bob", code::kForbidden},
      {"protocol version 2", reg("", "v0.2.0", 2), Status::kEnabled, "bob", code::kUnsupportedVersion},
      {"protocol version 0", reg("", "v0.2.0", 0), Status::kEnabled, "bob", code::kUnsupportedVersion},
      {"old client", reg("", "v0.1.9"), Status::kEnabled, "bob", code::kClientDeprecated},
      {"upper case", reg("App"), Status::kEnabled, "bob", code::kInvalidSubdomain},
      {"trailing hyphen", reg("app-"), Status::kEnabled, "bob", code::kInvalidSubdomain},
      {"64 characters", reg(std::string(64, 'a')), Status::kEnabled, "bob", code::kInvalidSubdomain},
      {"someone else's", reg("alice-app"), Status::kEnabled, "bob", code::kSubdomainTaken},
      {"not a register", ack, Status::kEnabled, "bob", code::kBadRequest},
  };
  for (const auto& c : cases) {
    const Decision d = r.decide(c.msg, c.status, c.owner, policy);
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_FALSE(d.message.empty()) << c.what;
  }
}

// "v0.10.0" passing shows versions are compared part by part as numbers; as text it would sort
// below "v0.2.0". Empty, "dev" and a hash-like string also pass, so an unparsable version is not
// refused.
TEST_F(RegistryTest, VersionsThatPass) {
  for (const char* v : {"v0.2.0", "v0.10.0", "v1.0.0", "", "dev", "4f2a9c1"}) {
    EXPECT_TRUE(r.decide(reg("", v), Status::kEnabled, "bob", policy).granted()) << v;
  }
  Policy open = policy;
  // Clearing min_client_version turns the version check off, so even v0.0.1 is granted.
  open.min_client_version.clear();
  EXPECT_TRUE(r.decide(reg("", "v0.0.1"), Status::kEnabled, "bob", open).granted());
}

// The same owner asking for its own live subdomain is granted, with replaces pointing at the
// tunnel now registered.
TEST_F(RegistryTest, ReconnectReplacesOwnTunnel) {
  const Decision d = r.decide(reg("alice-app"), Status::kEnabled, "alice", policy);
  ASSERT_TRUE(d.granted()) << d.message;
  EXPECT_EQ(d.subdomain, "alice-app");
  ASSERT_NE(d.replaces, nullptr);
  EXPECT_EQ(d.replaces, r.find("alice-app"));

  auto fresh = tunnel("alice-app", "alice");
  r.add(fresh);
  EXPECT_EQ(r.find("alice-app"), fresh);
  // add under an existing name swaps the entry rather than adding one, so the owner still counts
  // one tunnel.
  EXPECT_EQ(r.count_of("alice"), 1u);
  // The old tunnel's own end must not take the new one out.
  EXPECT_FALSE(r.remove(d.replaces));
  EXPECT_EQ(r.find("alice-app"), fresh);
  // remove succeeds only for the tunnel currently registered under its name.
  EXPECT_TRUE(r.remove(fresh));
  EXPECT_EQ(r.find("alice-app"), nullptr);
  EXPECT_EQ(r.count_of("alice"), 0u);
}

// With two live tunnels and a limit of 2, both a random and a new named request hit kTunnelLimit.
TEST_F(RegistryTest, LimitCountsLiveTunnelsOfOneToken) {
  r.add(tunnel("alice-two", "alice"));
  EXPECT_EQ(r.decide(reg(), Status::kEnabled, "alice", policy).code, code::kTunnelLimit);
  EXPECT_EQ(r.decide(reg("alice-three"), Status::kEnabled, "alice", policy).code, code::kTunnelLimit);
  // Taking over one of its own does not add a tunnel; other tokens are not affected.
  EXPECT_TRUE(r.decide(reg("alice-two"), Status::kEnabled, "alice", policy).granted());
  EXPECT_TRUE(r.decide(reg(), Status::kEnabled, "bob", policy).granted());
  // Removing one tunnel frees a slot for alice again.
  r.remove(r.find("alice-two"));
  EXPECT_TRUE(r.decide(reg(), Status::kEnabled, "alice", policy).granted());
}

// A granted random name has kRandomSubdomainLength characters and replaces nothing. Two calls give
// different names.
TEST_F(RegistryTest, ServerChoosesAFreeRandomName) {
  const Decision d = r.decide(reg(), Status::kEnabled, "bob", policy);
  ASSERT_TRUE(d.granted());
  EXPECT_TRUE(valid_subdomain(d.subdomain));
  EXPECT_EQ(d.subdomain.size(), kRandomSubdomainLength);
  EXPECT_EQ(d.replaces, nullptr);
  EXPECT_NE(d.subdomain, r.decide(reg(), Status::kEnabled, "bob", policy).subdomain);
}

}  // namespace
}  // namespace gorv::server
