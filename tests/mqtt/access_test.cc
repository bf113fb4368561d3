// Who may do what: no set subscription without --allow-set, only the
// groups --allow-set-group names, a password file only its owner can read,
// logins and TLS against brokers that demand them, and options refused
// before anything starts.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

// The topics the bridge's client subscribed to, as the broker logged them.
std::vector<std::string> Subscriptions(const Broker& broker, const std::string& clientPrefix) {
  std::vector<std::string> topics;
  // Reads the log as it stands at the call, so callers must first wait for something that proves
  // the subscriptions were made.
  std::istringstream log(broker.log());
  std::string line;
  while (std::getline(log, line)) {
    // "1766...: kelvo-n1-1234 1 kelvo/v1/n1/Plant/set/#"
    const std::size_t at = line.find(": " + clientPrefix);
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 2));
    std::string client, qos, topic, extra;
    // A subscription line has exactly three words after the time: client, QoS and topic. Other
    // lines about the same client are dropped because they have fewer or more words or no 0 or 1
    // in second place.
    if (words >> client >> qos >> topic && !(words >> extra) && (qos == "0" || qos == "1")) {
      topics.push_back(topic);
    }
  }
  return topics;
}

// live_ is the test's own opening of the file the bridge process serves. Through it the tests see
// what a request changed, without relying on the bridge's replies.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: live_ needs the path and root_ the name that MakePlant returns.
    plant_ = MakePlant(dir_, 2);
    live_.emplace(plant_.path);
    root_ = Root("n1", plant_.name);
  }

  // Declared first and so destroyed last, after the database opened from a file in it.
  testsupport::TempDir dir_;
  Plant plant_;
  std::optional<Database> live_;
  std::string root_;
};

// Runs the bridge with each set of flags and checks the permission twice: by the topics it
// subscribed to, and by whether requests to an allowed and to a forbidden group have any effect.
TEST_F(AccessTest, SetTopicsAreSubscribedOnlyAsAllowed) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> subscribed;  // under root_/set/
  };
  // No flag gives no set topic, --allow-set alone gives every group, and named groups give one
  // topic each, expected in the order of the flags.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--allow-set"}, {"#"}},
      {{"--allow-set", "--allow-set-group", "Storage", "--allow-set-group", "Odd"},
       {"Storage/+", "Odd/+"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags.size());
    Broker broker(dir_);
    ASSERT_TRUE(broker.ok());
    // A bridge and broker for each case, so that the subscriptions of one set of flags are not
    // counted for the next.
    Process bridge = Bridge(dir_, plant_.path, broker, "n1", k.flags);
    ASSERT_TRUE(WaitOnline(broker, root_)) << bridge.err();
    Client c(broker.port());
    ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
    ASSERT_TRUE(c.Subscribe(root_ + "/rec/#"));
    // The records come after the subscriptions on the bridge's connection.
    ASSERT_TRUE(c.WaitFor([](const std::vector<Message>& all) { return all.size() >= 6; }))
        << bridge.err() << c.messages().size();
    std::vector<std::string> sets;
    for (const std::string& topic : Subscriptions(broker, "kelvo-n1-")) {
      // Its own records and status, for the clearing of retained messages.
      if (topic == root_ + "/rec/#" || topic == root_ + "/status") continue;
      // Anything left after the bridge's own two topics must be a set topic; a subscription
      // elsewhere fails here.
      ASSERT_EQ(topic.rfind(root_ + "/set/", 0), 0u) << topic;
      // 5 is the length of "/set/", so root_/set/Storage/+ becomes "Storage/+".
      sets.push_back(topic.substr(root_.size() + 5));
    }
    EXPECT_EQ(sets, k.subscribed);
    // A request for a group not allowed reaches nothing.
    const uint64_t before = [&] {
      uint64_t v = 0;
      Kelvo_GetRecordVersion(live_->handle(), live_->at("P-1").handle(), &v, nullptr);
      return v;
    }();
    // The Intake request goes out before the Storage one. Where Storage is allowed, waiting for
    // its reply thus gives the earlier request time to show its effect, or the lack of one.
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": 5}})"));
    ASSERT_TRUE(c.Publish(root_ + "/set/Storage/t-1", R"({"fields": {"3": 5}})"));
    // Both cases that allow anything cover Storage, one through "#" and one by name, so a
    // non-empty list is test enough.
    const bool storageAllowed = !k.subscribed.empty();
    if (storageAllowed) {
      ASSERT_TRUE(c.WaitForMessage(root_ + "/reply/Storage/t-1",
                                   [](const Json& j) { return j["ok"] == true; }));
      EXPECT_EQ(live_->at("T-1").get<int32_t>(3), 5);
      // Back to 0, so that the 5 expected in the next case can come only from that case's request.
      live_->at("T-1").set(3, int32_t(0));
    }
    // Intake is reached through "#" alone; the list of named groups leaves it out.
    const bool intakeAllowed = k.subscribed == std::vector<std::string>{"#"};
    EXPECT_EQ(c.Count(root_ + "/reply/Intake/p-1"), intakeAllowed ? 1u : 0u);
    uint64_t after = 0;
    Kelvo_GetRecordVersion(live_->handle(), live_->at("P-1").handle(), &after, nullptr);
    // One accepted request is one write and raises the version by exactly one. An unchanged
    // version shows that a forbidden request did not write even the same value.
    EXPECT_EQ(after, before + (intakeAllowed ? 1 : 0));
    live_->at("P-1").set(3, int32_t(1001));
  }
}

TEST_F(AccessTest, BadOptionsAreRefusedBeforeAnythingStarts) {
  const std::string password = dir_.File("password");
  // A password file with proper content and mode, so that the case using it can fail only for the
  // missing --username.
  WriteFile(password, "secret\n", 0600);
  struct Case {
    std::vector<std::string> args;
    int code;
    // A piece of the message expected on stderr, not the whole text.
    std::string error;
  };
  const std::string file = plant_.path;
  // The exit code is given per case, since some refusals end with 2 and others with 1. Apart from
  // the tested option each command line is valid.
  const std::vector<Case> cases = {
      {{"--allow-set-group", "Intake"}, 2, "requires --allow-set"},
      {{"--mirror"}, 2, "requires --from"},
      {{"--from", "n2"}, 2, "requires --mirror"},
      {{"--password-file", password}, 2, "requires --username"},
      {{"--qos", "2"}, 2, "--qos"},
      {{"--interval", "-1"}, 2, "--interval"},
      {{"--prefix", "a/+/b"}, 1, "wildcard"},
      {{"--prefix", ""}, 1, "must not be empty"},
      {{"--mirror", "--from", "n1"}, 1, "cannot mirror itself"},
      {{"--allow-set", "--allow-set-group", "Pumps"}, 1, "no group \"Pumps\""},
      // --types is the old name of --schema.
      {{"--types", dir_.File("missing.json")}, 1, "--schema " + dir_.File("missing.json")},
      {{"--schema", dir_.File("missing.json")}, 1, "--schema " + dir_.File("missing.json")},
      {{"--keys", "labels"}, 2, "--keys"},
      {{"--cert", dir_.File("c.pem"), "--key", dir_.File("k.pem")}, 1, "--cert needs --cafile"},
      {{"--cafile", dir_.File("missing.pem")}, 1, "--cafile"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    // The broker address is well formed, so it is not what gets refused. The node name n1 is what
    // makes "--mirror --from n1" a mirror of itself.
    std::vector<std::string> args{"mqtt", file, "--broker", "127.0.0.1:1", "--node", "n1"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Process p = Kelvo(args, dir_.File("bad"));
    // Waiting for the exit is part of the check: a bridge that accepted the options would go on
    // running instead of ending with this code.
    ASSERT_EQ(p.Wait(), k.code) << p.err();
    EXPECT_NE(p.err().find(k.error), std::string::npos) << p.err();
  }
  // In turn: nothing at all, no host, an empty port, port 0, a port above 65535, an IPv6 bracket
  // left open, and a port that is no number.
  for (const char* broker : {"", ":1883", "host:", "host:0", "host:65536", "[::1", "h:x"}) {
    Process p = Kelvo({"mqtt", file, "--broker", broker}, dir_.File("bad"));
    EXPECT_EQ(p.Wait(), 1) << broker;
    EXPECT_NE(p.err().find("is not HOST[:PORT]"), std::string::npos) << p.err();
  }
  // "h" is a valid broker because the port may be left out, so the database that does not exist is
  // the one thing wrong.
  Process missing = Kelvo({"mqtt", dir_.File("none.kelvo"), "--broker", "h"}, dir_.File("bad"));
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.err().find("cannot open"), std::string::npos) << missing.err();
}

TEST_F(AccessTest, LoginWithAPasswordFileOnlyItsOwnerCanRead) {
  const std::string users = dir_.File("users");
  // mosquitto_passwd without -c changes an existing file and does not create one, so an empty file
  // has to be there first.
  WriteFile(users, "");
  Process make({"mosquitto_passwd", "-b", users, "bridge", "s3cret"}, dir_.File("passwd"));
  ASSERT_EQ(make.Wait(), 0) << make.err();
  // With anonymous logins off, a connection proves that the name and password were accepted.
  Broker broker(dir_, "allow_anonymous false\npassword_file " + users);
  ASSERT_TRUE(broker.ok());
  // The test's own client logs in too.
  const std::string status = root_ + "/status";

  const std::string password = dir_.File("password");
  // Any right for group or others is refused, even one alone: 0640 lets the group read, 0604
  // others read, and 0602 lets others write without reading. The trace shows the mode in decimal,
  // 0644 as 420.
  for (int mode : {0644, 0640, 0604, 0660, 0602}) {
    SCOPED_TRACE(mode);
    WriteFile(password, "s3cret\n", mode);
    Process p = Bridge(dir_, plant_.path, broker, "n1",
                       {"--username", "bridge", "--password-file", password});
    // The password in the file is the right one here, so the mode is the sole reason for the exit.
    ASSERT_EQ(p.Wait(), 1) << p.err();
    EXPECT_NE(p.err().find("others may read or change it; chmod 600"), std::string::npos)
        << p.err();
  }
  WriteFile(password, "wrong\n", 0600);
  {
    Process p = Bridge(dir_, plant_.path, broker, "n1",
                       {"--username", "bridge", "--password-file", password});
    EXPECT_TRUE(p.WaitForErr("refused the connection")) << p.err();
    // A login the broker refuses does not end the bridge, unlike a password file it will not use,
    // which ends it with code 1.
    EXPECT_TRUE(p.Running());
  }
  // The file ends in a newline that the password given to mosquitto_passwd did not have. The login
  // must work all the same.
  WriteFile(password, "s3cret\n", 0600);
  Process p = Bridge(dir_, plant_.path, broker, "n1",
                     {"--username", "bridge", "--password-file", password});
  EXPECT_TRUE(p.WaitForErr("connected to")) << p.err();
  // A directory, another user's file: refused as well.
  Process dir = Bridge(dir_, plant_.path, broker, "n1",
                       {"--username", "bridge", "--password-file", dir_.path()});
  EXPECT_EQ(dir.Wait(), 1);
  EXPECT_NE(dir.err().find("not a regular file"), std::string::npos) << dir.err();
  // Giving a file away takes root, so this part is skipped for other users. Root could read the
  // file whoever owns it, which means the refusal has to come from a check of the owner and not
  // from a failed open.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(password.c_str(), 65534, 65534), 0);
    Process other = Bridge(dir_, plant_.path, broker, "n1",
                           {"--username", "bridge", "--password-file", password});
    EXPECT_EQ(other.Wait(), 1);
    EXPECT_NE(other.err().find("belongs to another user"), std::string::npos) << other.err();
  }
}

// A CA, and a server and a client certificate it signed, made with openssl.
struct Certificates {
  // Paths of the files. otherCa is a second CA that signed neither certificate, for the case where
  // the broker must not be accepted.
  std::string ca, serverCert, serverKey, clientCert, clientKey, otherCa;
};

// Runs one shell script in dir and fills c only if it succeeded; on false, c is as it was.
bool MakeCertificates(const testsupport::TempDir& dir, Certificates* c) {
  const std::string d = dir.path();
  // "set -e" ends the script at the first command that fails, which Wait then reports. The
  // subjectAltName entry is needed because a TLS client that connects to an IP address checks it
  // against that list.
  const std::string script =
      "set -e; cd " + d +
      "\n"
      "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1 2>/dev/null; "
      "}\n"
      "for ca in ca other; do key $ca.key; openssl req -x509 -new -key $ca.key -days 2 "
      "-subj /CN=test-$ca -out $ca.crt; done\n"
      "for who in server client; do key $who.key; openssl req -new -key $who.key "
      "-subj /CN=127.0.0.1 -out $who.csr; done\n"
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
      "for who in server client; do openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key "
      "-CAcreateserial -days 2 -extfile san.ext -out $who.crt 2>/dev/null; done\n";
  Process p({"/bin/sh", "-c", script}, dir.File("openssl"));
  if (p.Wait() != 0) return false;
  *c = {d + "/ca.crt",     d + "/server.crt", d + "/server.key",
        d + "/client.crt", d + "/client.key", d + "/other.crt"};
  return true;
}

TEST_F(AccessTest, TlsWithTheBrokersCaAndAClientCertificate) {
  Certificates certs;
  ASSERT_TRUE(MakeCertificates(dir_, &certs));
  // require_certificate makes the broker turn away clients without a certificate from its CA,
  // which the last case depends on.
  Broker broker(dir_, "cafile " + certs.ca + "\ncertfile " + certs.serverCert + "\nkeyfile " +
                          certs.serverKey + "\nrequire_certificate true");
  ASSERT_TRUE(broker.ok()) << broker.log();
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool connects;
  };
  // Each failing case differs from the first in one point, the CA or the missing client
  // certificate, so the failure can be put down to that.
  const std::vector<Case> cases = {
      {"the right CA and a certificate",
       {"--cafile", certs.ca, "--cert", certs.clientCert, "--key", certs.clientKey},
       true},
      {"another CA",
       {"--cafile", certs.otherCa, "--cert", certs.clientCert, "--key", certs.clientKey},
       false},
      {"no client certificate", {"--cafile", certs.ca}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Process p = Bridge(dir_, plant_.path, broker, "n1", k.flags);
    if (k.connects) {
      EXPECT_TRUE(p.WaitForErr("connected to")) << p.err();
    } else {
      // The warning is waited for first; looking for "connected to" at once would prove nothing,
      // as the bridge might not have tried yet.
      EXPECT_TRUE(p.WaitForErr("warning: ")) << p.err();
      EXPECT_EQ(p.err().find("connected to"), std::string::npos) << p.err();
      // A failed TLS connection is no reason to exit: the bridge stays up, as it does after a
      // refused login.
      EXPECT_TRUE(p.Running());
    }
  }
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
